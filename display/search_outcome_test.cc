// How each search ends, told apart: found, finished and found nothing, or
// kept from looking at every class (which step failed first, and its code).
// What the events and the check say rests on this.
#include <functional>

#include "display/class_key_search.h"
#include "host_control.h"
#include "tests/test_support.h"

namespace {

const char kDecoy[] = "{0A-decoy}";
const char kAdapter[] = "{4D36E968-E325-11CE-BFC1-08002BE10318}";
const char kLast[] = "{ZZ-last}";

struct Expected {
  SearchOutcome outcome;
  SearchStep step;
  LONG error;
  bool gaveUp;
  std::string failedKey;  // "" for none, "root" for the class root, else a class
};

class SearchOutcomeTest : public ClassRootTest {
 protected:
  void TearDown() override {
    host::ClearFaults();
    ClassRootTest::TearDown();
  }
};

void ExpectResult(const Expected& want, const SearchResult& got, const char* search) {
  SCOPED_TRACE(search);
  EXPECT_EQ(want.outcome, got.outcome);
  EXPECT_EQ(want.step, got.step);
  EXPECT_EQ(want.error, got.error);
  EXPECT_EQ(want.gaveUp, got.gaveUp);
  std::string key = want.failedKey == "" ? "" : want.failedKey == "root" ? ClassRootPath() : InstancePath(want.failedKey);
  EXPECT_EQ(key, got.failedKey);
}

TEST_F(SearchOutcomeTest, EachWayASearchEnds) {
  const Expected found{kSearchFound, kStepNone, 0, false, ""};
  const Expected none{kSearchNotFound, kStepNone, 0, false, ""};
  auto adapter = [] { SetValue(InstancePath(kAdapter), "OSGammaRamp", REG_BINARY, Repeat(1, 4)); };
  auto brink = [] { SetValue(InstancePath(kLast), "_oglapp_brink.exe", REG_BINARY, Repeat(2, 4)); };
  struct Case {
    const char* what;
    std::function<void()> build;
    std::function<void()> fault;  // armed before each search
    Expected adapterSearch, brinkSearch;
  };
  const Case cases[] = {
      {"an empty class root", [] {}, [] {}, none, none},
      {"the adapter and the brink value", [=] { adapter(); brink(); }, [] {}, found, found},
      {"a brink value of another type is an answer, not a failure",
       [=] { adapter(); SetStringValue(InstancePath(kLast), "_oglapp_brink.exe", "x"); }, [] {}, found, none},
      {"classes without 0000 keys are no failure",
       [] { CreateKey(ClassRootPath() + "\\" + kDecoy); CreateKey(InstancePath(kLast, "0001")); }, [] {}, none,
       none},
      {"no class root", [] { DeleteTree(ClassRootPath()); }, [] {},
       {kSearchIncomplete, kStepOpenClassRoot, ERROR_FILE_NOT_FOUND, false, "root"},
       {kSearchIncomplete, kStepOpenClassRoot, ERROR_FILE_NOT_FOUND, false, "root"}},
      {"a class root that may not be enumerated",
       [=] { adapter(); brink(); RefuseRights(ClassRootPath(), KEY_ENUMERATE_SUB_KEYS); }, [] {},
       {kSearchIncomplete, kStepOpenClassRoot, ERROR_ACCESS_DENIED, false, "root"},
       {kSearchIncomplete, kStepOpenClassRoot, ERROR_ACCESS_DENIED, false, "root"}},
      {"enumeration failing at every index: the walk gives up",
       [=] { adapter(); brink(); }, [] { host::FailCall("RegEnumKeyExA", 1, true, ERROR_KEY_DELETED); },
       {kSearchIncomplete, kStepEnumerateClasses, ERROR_KEY_DELETED, true, "root"},
       {kSearchIncomplete, kStepEnumerateClasses, ERROR_KEY_DELETED, true, "root"}},
      // The skipped class may have been the adapter's: a match after it is
      // no match. The brink value is there whatever the skipped class holds.
      {"one failing index skips a class; a later match is no match, a later brink value counts",
       [=] { SetDwordValue(InstancePath(kDecoy), "Decoy", 1); adapter(); brink(); },
       [] { host::FailCall("RegEnumKeyExA", 1, false, ERROR_ACCESS_DENIED); },
       {kSearchIncomplete, kStepEnumerateClasses, ERROR_ACCESS_DENIED, false, "root"},
       {kSearchFound, kStepEnumerateClasses, ERROR_ACCESS_DENIED, false, "root"}},
      {"the one failing index was the only class that passes",
       [=] { adapter(); brink(); }, [] { host::FailCall("RegEnumKeyExA", 1, false, ERROR_ACCESS_DENIED); },
       {kSearchIncomplete, kStepEnumerateClasses, ERROR_ACCESS_DENIED, false, "root"},
       {kSearchFound, kStepEnumerateClasses, ERROR_ACCESS_DENIED, false, "root"}},
      {"a 0000 key that may not be read",
       [=] { SetDwordValue(InstancePath(kDecoy), "Decoy", 1); RefuseRights(InstancePath(kDecoy), KEY_QUERY_VALUE); },
       [] {}, {kSearchIncomplete, kStepOpenInstance, ERROR_ACCESS_DENIED, false, kDecoy},
       {kSearchIncomplete, kStepOpenInstance, ERROR_ACCESS_DENIED, false, kDecoy}},
      {"a 0000 key that may not be read, before the one that passes",
       [=] { SetDwordValue(InstancePath(kDecoy), "Decoy", 1); RefuseRights(InstancePath(kDecoy), KEY_QUERY_VALUE);
             adapter(); brink(); },
       [] {}, {kSearchIncomplete, kStepOpenInstance, ERROR_ACCESS_DENIED, false, kDecoy},
       {kSearchFound, kStepOpenInstance, ERROR_ACCESS_DENIED, false, kDecoy}},
      {"values that cannot be read", [=] { SetDwordValue(InstancePath(kDecoy), "Decoy", 1); },
       [] {
         host::FailCall("RegEnumValueA", 1, true, ERROR_KEY_DELETED);
         host::FailCall("RegGetValueA", 1, true, ERROR_KEY_DELETED);
       },
       {kSearchIncomplete, kStepReadValues, ERROR_KEY_DELETED, false, kDecoy},
       {kSearchIncomplete, kStepReadValues, ERROR_KEY_DELETED, false, kDecoy}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RestoreRefusedRights();
    DeleteTree(ClassRootPath());
    CreateKey(ClassRootPath());
    c.build();
    SearchResult result;
    c.fault();
    SearchAdapterKey(ClassRootPath().c_str(), &result);
    host::ClearFaults();
    ExpectResult(c.adapterSearch, result, "adapter");
    EXPECT_EQ(c.adapterSearch.outcome == kSearchFound ? InstancePath(kAdapter) : "", result.path);
    c.fault();
    SearchOglAppValue(ClassRootPath().c_str(), &result);
    host::ClearFaults();
    ExpectResult(c.brinkSearch, result, "brink");
    EXPECT_EQ(c.brinkSearch.outcome == kSearchFound ? InstancePath(kLast) : "", result.path);
    EXPECT_EQ(0, host::OpenKeyCount());
  }
}

TEST(ControlSetNameTest, TheSecondPartOfTheClassRoot) {
  char name[kControlSetNameSize];
  ControlSetName("SYSTEM\\ControlSet001\\Control\\Class", name);
  EXPECT_STREQ("ControlSet001", name);
  ControlSetName("SYSTEM\\ControlSet999\\Control\\Class", name);
  EXPECT_STREQ("ControlSet999", name);
}

}  // namespace
