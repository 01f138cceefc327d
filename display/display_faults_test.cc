// The settings job under injected registry faults: every call failing in
// turn, once and from then on, keys vanishing under the walk, and single
// writes whose open fails. After each run: the job said whether every value
// was written, no key is left open, and nothing outside the found key
// changed.
#include <cstdio>
#include <map>

#include "display/class_key_search.h"
#include "display/display_settings.h"
#include "host_control.h"
#include "log/checkpoint_log.h"
#include "tests/expected_settings.h"
#include "tests/test_support.h"

namespace {

const char kAdapter[] = "{4D36E968-E325-11CE-BFC1-08002BE10318}";
const char kDecoy[] = "{4D36E96C-E325-11CE-BFC1-08002BE10318}";
const char kOgl[] = "{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}";

class DisplayFaultsTest : public ClassRootLogTest {
 protected:
  void TearDown() override {
    host::ClearFaults();
    host::SetCallHook(nullptr);
    ClassRootLogTest::TearDown();
  }

  // A tree that takes every path of the walks: a class without "0000", a
  // decoy, a value whose data needs a second read and one whose name needs
  // a third, and the "_oglapp_brink.exe" value in a later class.
  void BuildTree() {
    CreateKey(ClassRootPath() + "\\{0000-no-instance}");
    SetDwordValue(InstancePath(kDecoy), "Decoy", 3);
    SetValue(InstancePath(kAdapter), "BigData", REG_BINARY, Repeat(0x5A, 400));
    SetValue(InstancePath(kAdapter), std::string(150, 'L'), REG_BINARY, Repeat(0x5A, 4));
    SetValue(InstancePath(kAdapter), "OSGammaRamp", REG_BINARY, Repeat(0x7F, 300));
    SetValue(InstancePath(kOgl), "_oglapp_brink.exe", REG_BINARY, Repeat(1, 8));
    SetValue(InstancePath(kOgl), "Other", REG_BINARY, Repeat(2, 8));
    baseline_ = Snapshot();
  }

  // Every key's dump, by path, with the adapter key's written values left out.
  std::map<std::string, std::string> Snapshot() {
    std::map<std::string, std::string> keys;
    for (const char* cls : {kAdapter, kDecoy, kOgl, "{0000-no-instance}"}) {
      std::string path = ClassRootPath() + "\\" + cls;
      keys[path] = DumpTree(path);
    }
    std::string adapter;
    for (const auto& name : ValueNames(InstancePath(kAdapter))) {
      bool written = false;
      for (const char* w : kSevenValueNames) written |= name == w;
      if (!written) adapter += name + "=" + Hex(ReadValue(InstancePath(kAdapter), name).data) + "\n";
    }
    keys[InstancePath(kAdapter)] = adapter;
    return keys;
  }

  // What a run may leave: the baseline, plus some of the seven values, each
  // with its exact type and data, the four colour values from one set.
  void ExpectSaneResult() {
    std::map<std::string, std::string> now = Snapshot();
    for (const auto& entry : baseline_) {
      if (entry.first == InstancePath(kAdapter)) {
        EXPECT_EQ(entry.second, now[entry.first]) << "other values of the adapter key changed";
      }
    }
    for (const char* cls : {kDecoy, kOgl, "{0000-no-instance}"}) {
      std::string path = ClassRootPath() + "\\" + cls;
      EXPECT_EQ(baseline_[path], now[path]) << path << " changed";
    }
    const std::string dwords[] = {"00000000", "01000000", "00000000"};
    for (int i = 0; i < 3; ++i) {
      StoredValue value = ReadValue(InstancePath(kAdapter), kSevenValueNames[i]);
      if (value.exists) {
        EXPECT_EQ(static_cast<DWORD>(REG_DWORD), value.type);
        EXPECT_EQ(dwords[i], Hex(value.data)) << kSevenValueNames[i];
      }
    }
    // The colour values written all come from one set.
    const std::string setP[] = {kColorExSetP, kHueSatSetP}, setA[] = {kColorExSetA, kHueSatSetA};
    int fromP = 0, fromA = 0;
    for (int i = 3; i < 7; ++i) {
      StoredValue value = ReadValue(InstancePath(kAdapter), kSevenValueNames[i]);
      if (!value.exists) continue;
      EXPECT_EQ(static_cast<DWORD>(REG_BINARY), value.type);
      std::string hex = Hex(value.data);
      fromP += hex == setP[(i - 3) % 2];
      fromA += hex == setA[(i - 3) % 2];
      EXPECT_TRUE(hex == setP[(i - 3) % 2] || hex == setA[(i - 3) % 2]) << kSevenValueNames[i] << " " << hex;
    }
    EXPECT_TRUE(fromP == 0 || fromA == 0) << "colour values from both sets";
  }

  // Every one of the seven values is in the adapter's key (ExpectSaneResult
  // says with what): what ApplyDisplaySettings must answer true for.
  bool AllSevenStored() {
    for (const char* name : kSevenValueNames)
      if (!ReadValue(InstancePath(kAdapter), name).exists) return false;
    return true;
  }

  std::map<std::string, std::string> baseline_;
};

TEST_F(DisplayFaultsTest, EveryRegistryCallFailingInTurn) {
  const DWORD codes[] = {ERROR_ACCESS_DENIED, ERROR_KEY_DELETED, ERROR_MORE_DATA, ERROR_NO_MORE_ITEMS};
  int runs = 0;
  for (DWORD code : codes) {
    for (bool persistent : {false, true}) {
      for (int nth = 1;; ++nth) {
        SCOPED_TRACE(::testing::Message() << "code " << code << (persistent ? " from" : " at") << " call " << nth);
        DeleteTree(ClassRootPath());
        BuildTree();
        host::ResetCallCounts();
        host::FailCall("Reg*", nth, persistent, code);
        bool written = ApplyDisplaySettings();
        int fired = host::FaultsFired();
        host::ClearFaults();
        ++runs;
        ASSERT_EQ(0, host::OpenKeyCount()) << "a key was left open";
        ExpectSaneResult();
        EXPECT_EQ(AllSevenStored(), written);
        if (HasFailure()) return;
        if (fired == 0) break;
      }
    }
  }
  std::printf("fault sweep: %d runs\n", runs);
}

TEST_F(DisplayFaultsTest, WalksEndWhenKeysVanishUnderThem) {
  struct Case {
    const char* what;
    const char* call;
    std::string victim;
  };
  const Case cases[] = {
      {"class root, during a value walk", "RegEnumValueA", "SYSTEM\\ControlSet001"},
      {"the instance key, during its value walk", "RegEnumValueA", InstancePath(kAdapter)},
      {"class root, during the class walk", "RegEnumKeyExA", "SYSTEM\\ControlSet001"},
      {"class root, during the brink query", "RegGetValueA", "SYSTEM\\ControlSet001"},
  };
  for (const Case& c : cases) {
    for (int at = 0; at < 12; ++at) {
      SCOPED_TRACE(::testing::Message() << c.what << ", at call " << at);
      DeleteTree(ClassRootPath());
      BuildTree();
      std::string call = c.call, victim = c.victim;
      bool deleted = false;
      host::SetCallHook([&](const char* name, int before) {
        if (!deleted && call == name && before == at) {
          deleted = true;
          RegDeleteTreeA(HKEY_LOCAL_MACHINE, victim.c_str());
        }
      });
      host::ResetCallCounts();
      bool written = ApplyDisplaySettings();
      host::SetCallHook(nullptr);
      EXPECT_EQ(0, host::OpenKeyCount());
      EXPECT_EQ(AllSevenStored(), written);
      // A deleted key fails at every index: the walk must give up, not spin.
      EXPECT_LT(host::CallCount("RegEnum*"), 200);
    }
  }
}

// Enumeration failures in both walks, on a tree where the position of each
// read is known: 32 classes without a "0000" key, then two classes whose
// "0000" keys match (the first after 40 other values, the second at once),
// then the "_oglapp_brink.exe" class. The value names sort in the order
// they are created, so either of the registry's value orders gives the
// same reads. Without faults the job reads 68 class names (33 for the
// adapter, 35 for the brink value) and 41 values.
const int kFillers = 32;
const int kValuesBeforeGamma = 40;
const char kGamma1[] = "{gamma1}";
const char kGamma2[] = "{gamma2}";
const char kBrink[] = "{oglapp}";

void BuildWalkTree() {
  for (int i = 0; i < kFillers; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "{filler%02d}", i);
    CreateKey(ClassRootPath() + "\\" + name);
  }
  for (int i = 1; i <= kValuesBeforeGamma; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "A%02d", i);
    SetDwordValue(InstancePath(kGamma1), name, i);
  }
  SetValue(InstancePath(kGamma1), "OSGammaRamp", REG_BINARY, Repeat(0x7F, 16));
  SetValue(InstancePath(kGamma2), "CUIGammaTable", REG_BINARY, Repeat(0x3C, 16));
  SetValue(InstancePath(kBrink), "_oglapp_brink.exe", REG_BINARY, Repeat(1, 8));
}

// Call numbers, from 1, among the calls of one kind in one job.
std::vector<int> Calls(int first, int last, int step = 1) {
  std::vector<int> calls;
  for (int n = first; n <= last; n += step) calls.push_back(n);
  return calls;
}

std::vector<int> Joined(std::vector<int> a, const std::vector<int>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct WalkCase {
  std::string what;
  const char* call;          // the failing kind: RegEnumKeyExA or RegEnumValueA
  std::vector<int> failing;  // calls that fail once
  int failingFrom;           // from this call on every one fails (0: none)
  DWORD code;
  int vanishAt;              // before this value read, the first match's key is deleted (0: never)
  const char* adapter;       // the class whose key gets the seven values, or nullptr
  int classReads;            // RegEnumKeyExA calls of the job
  int valueReads;            // RegEnumValueA calls of the job
};

TEST_F(DisplayFaultsTest, EnumerationFailuresAreSkippedUntilSixteenInARow) {
  const char kKey[] = "RegEnumKeyExA";
  const char kValue[] = "RegEnumValueA";
  std::vector<WalkCase> cases;
  for (DWORD code : {ERROR_ACCESS_DENIED, ERROR_KEY_DELETED}) {
    // One failing index: the first, a middle and the last before the match.
    // A class skipped before the match may have been the adapter's: no match,
    // nothing written, and the brink walk never runs.
    for (int nth : {1, 17, 32}) cases.push_back({"adapter's class walk", kKey, {nth}, 0, code, 0, nullptr, 33, 41});
    for (int nth : {34, 50, 67}) cases.push_back({"brink's class walk", kKey, {nth}, 0, code, 0, kGamma1, 68, 41});
    for (int nth : {1, 21, 40}) cases.push_back({"value walk", kValue, {nth}, 0, code, 0, kGamma1, 68, 41});
  }
  const DWORD deleted = ERROR_KEY_DELETED;
  // Fifteen failing reads, the 17th succeeds, fifteen more fail.
  const std::vector<int> twoRuns = Joined(Calls(2, 16), Calls(18, 32));
  const WalkCase giveUps[] = {
      {"class walk: 15 in a row after a success", kKey, Calls(2, 16), 0, deleted, 0, nullptr, 33, 41},
      {"class walk: 16 in a row after a success", kKey, Calls(2, 17), 0, deleted, 0, nullptr, 17, 0},
      {"class walk: 16 in a row from the start", kKey, Calls(1, 16), 0, deleted, 0, nullptr, 16, 0},
      {"class walk: 15, a success, 15 more", kKey, twoRuns, 0, deleted, 0, nullptr, 33, 41},
      {"class walk: every other read, 16 in all", kKey, Calls(2, 32, 2), 0, deleted, 0, nullptr, 33, 41},
      {"class walk: the root failing for good", kKey, {}, 2, deleted, 0, nullptr, 17, 0},
      {"value walk: 15 in a row after a success", kValue, Calls(2, 16), 0, deleted, 0, kGamma1, 68, 41},
      // The first match's values given up on: the second match is no match.
      {"value walk: 16 in a row after a success", kValue, Calls(2, 17), 0, deleted, 0, nullptr, 34, 18},
      {"value walk: 16 in a row from the start", kValue, Calls(1, 16), 0, deleted, 0, nullptr, 34, 17},
      {"value walk: 15, a success, 15 more", kValue, twoRuns, 0, deleted, 0, kGamma1, 68, 41},
      {"value walk: every other read, 20 in all", kValue, Calls(1, 39, 2), 0, deleted, 0, kGamma1, 68, 41},
      // The first match's key is given up after 1 + 16 reads, the second's and
      // the brink's after 16 each; nothing found, every class name is read.
      {"value walk: every read failing for good", kValue, {}, 2, deleted, 0, nullptr, 36, 49},
      {"value walk: the first match's key deleted under it", kValue, {}, 0, 0, 2, nullptr, 34, 18},
  };
  for (const WalkCase& c : giveUps) cases.push_back(c);

  for (const WalkCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.what << ", code " << c.code << ", first failing call "
                                      << (c.failing.empty() ? c.failingFrom : c.failing[0]));
    DeleteTree(ClassRootPath());
    BuildWalkTree();
    std::remove(kLogFileName);
    for (int nth : c.failing) host::FailCall(c.call, nth, false, c.code);
    if (c.failingFrom) host::FailCall(c.call, c.failingFrom, true, c.code);
    std::string vanishing = InstancePath(kGamma1);
    host::SetCallHook([&](const char* call, int before) {
      if (c.vanishAt && std::string(kValue) == call && before + 1 == c.vanishAt)
        RegDeleteTreeA(HKEY_LOCAL_MACHINE, vanishing.c_str());
    });
    host::ResetCallCounts();
    EXPECT_EQ(c.adapter != nullptr, ApplyDisplaySettings());
    host::SetCallHook(nullptr);
    host::ClearFaults();
    EXPECT_EQ(c.classReads, host::CallCount(kKey)) << "class names read";
    EXPECT_EQ(c.valueReads, host::CallCount(kValue)) << "values read";
    EXPECT_EQ(0, host::OpenKeyCount());
    for (const char* cls : {kGamma1, kGamma2}) {
      bool target = c.adapter && std::string(c.adapter) == cls;
      for (const ExpectedValue& v : SevenValues(true)) {
        StoredValue stored = ReadValue(InstancePath(cls), v.name);
        EXPECT_EQ(target, stored.exists) << cls << " " << v.name;
        if (target && stored.exists) {
          EXPECT_EQ(v.type, stored.type) << v.name;
          EXPECT_EQ(v.hex, Hex(stored.data)) << v.name;
        }
      }
    }
    EXPECT_EQ(c.adapter ? std::vector<std::string>{"Chpoint Find RegKey"} : std::vector<std::string>{},
              ReadLogLines());
    if (HasFailure()) return;
  }
}

TEST_F(DisplayFaultsTest, AWriteWhoseOpenFailsIsSkippedAndTheOthersGoOn) {
  for (int write = 0; write < 7; ++write) {
    SCOPED_TRACE(kSevenValueNames[write]);
    DeleteTree(ClassRootPath());
    BuildTree();
    // A write's open is the only one that asks to set values; the writes
    // come in the table's order, so this write's is the one after the
    // previous writes' opens, wherever the searches' opens fall.
    const std::string adapter = InstancePath(kAdapter);
    int writeOpens = 0;
    host::FailCallWhere("RegOpenKeyExA",
                        [=](const host::CallInfo& call) mutable {
                          return call.keyPath == adapter && call.rights == KEY_SET_VALUE && writeOpens++ == write;
                        },
                        false, ERROR_ACCESS_DENIED);
    EXPECT_FALSE(ApplyDisplaySettings());
    EXPECT_EQ(1, host::FaultsFired());
    host::ClearFaults();
    for (int other = 0; other < 7; ++other)
      EXPECT_EQ(other != write, ReadValue(InstancePath(kAdapter), kSevenValueNames[other]).exists)
          << kSevenValueNames[other];
    // The brink value was still found: set P, whose slot 9 holds 18.
    const char* colorEx = kSevenValueNames[write == 3 ? 5 : 3];
    EXPECT_EQ("12000000", Hex(ReadValue(InstancePath(kAdapter), colorEx).data).substr(72, 8));
  }
}

TEST_F(DisplayFaultsTest, FailedWritesAreIgnoredAndTheKeyIsStillLogged) {
  BuildTree();
  host::FailCall("RegSetValueExA", 1, true, ERROR_ACCESS_DENIED);
  EXPECT_FALSE(ApplyDisplaySettings());
  EXPECT_EQ(7, host::FaultsFired());
  host::ClearFaults();
  for (const char* name : kSevenValueNames) EXPECT_FALSE(ReadValue(InstancePath(kAdapter), name).exists) << name;
  EXPECT_EQ(std::vector<std::string>{"Chpoint Find RegKey"}, ReadLogLines());
}

}  // namespace
