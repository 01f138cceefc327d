#include "display/class_key_search.h"

#include <cstring>
#include <functional>

#include "tests/test_support.h"

namespace {

// Class names are GUID-like or plain letters and digits: their order is the
// same on every registry.
const char kFirst[] = "{4D36E968-E325-11CE-BFC1-08002BE10318}";
const char kSecond[] = "{4D36E96C-E325-11CE-BFC1-08002BE10318}";
const char kThird[] = "{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}";

class FindDisplaySettingsKeyTest : public ClassRootTest {};

struct FindCase {
  const char* what;
  std::function<void()> build;
  const char* expectedClass;  // null: nothing found
};

std::vector<FindCase> FindCases() {
  auto gamma = [](const char* cls, const std::string& name, size_t dataSize = 4) {
    SetValue(InstancePath(cls), name, REG_BINARY, Repeat(0x11, dataSize));
  };
  return {
      {"empty class root", [] {}, nullptr},
      {"plain OSGamma", [=] { gamma(kFirst, "OSGamma"); }, kFirst},
      {"plain CUIGamma", [=] { gamma(kSecond, "CUIGamma"); }, kSecond},
      {"OSGamma inside a longer name", [=] { gamma(kSecond, "Display1_OSGammaRamp_0"); }, kSecond},
      {"CUIGamma at the end", [=] { gamma(kFirst, "DAL2_DATA__2_0_CUIGamma"); }, kFirst},
      {"lower case does not match",
       [=] {
         gamma(kFirst, "osgamma");
         gamma(kSecond, "cuigamma");
         gamma(kThird, "OSGAMMA");
       },
       nullptr},
      {"almost the word does not match", [=] { gamma(kFirst, "OSGamm"); gamma(kSecond, "CUIGam ma"); }, nullptr},
      {"only under 0001", [=] { SetValue(InstancePath(kFirst, "0001"), "OSGamma", REG_BINARY, Repeat(1, 4)); }, nullptr},
      {"only on the class key itself", [=] { SetValue(ClassRootPath() + "\\" + kFirst, "OSGamma", REG_DWORD, Repeat(1, 4)); }, nullptr},
      {"first in enumeration order wins",
       [=] {
         gamma(kThird, "OSGamma");
         gamma(kSecond, "CUIGamma");
       },
       kSecond},
      {"data over 128 bytes is still name-tested", [=] { gamma(kSecond, "OSGammaTable", 300); }, kSecond},
      {"data of exactly 128 and 129 bytes",
       [=] {
         gamma(kSecond, "Big128_OSGamma", 128);
         gamma(kThird, "Big129_OSGamma", 129);
       },
       kSecond},
      {"a key without values fails and the walk goes on",
       [=] {
         CreateKey(InstancePath(kFirst));
         gamma(kThird, "OSGamma");
       },
       kThird},
      {"a class without 0000 is skipped",
       [=] {
         CreateKey(ClassRootPath() + "\\" + kFirst);
         gamma(kSecond, "OSGamma");
       },
       kSecond},
      {"other values before and after the match",
       [=] {
         SetStringValue(InstancePath(kSecond), "DriverDesc", "Adapter");
         SetDwordValue(InstancePath(kSecond), "ZZZ", 7);
         gamma(kSecond, "MOSGammaX");
       },
       kSecond},
      {"a name of 127 characters ending in the word",
       [=] { gamma(kFirst, std::string(127 - 7, 'n') + "OSGamma"); },
       kFirst},
      {"a name longer than 128 characters ending in the word",
       [=] { gamma(kFirst, std::string(200, 'n') + "CUIGamma"); },
       kFirst},
      {"a long name and large data", [=] { gamma(kFirst, std::string(300, 'n') + "OSGamma", 5000); }, kFirst},
      {"a long name without the word fails",
       [=] {
         gamma(kFirst, std::string(200, 'n'), 300);
         gamma(kSecond, "OSGamma");
       },
       kSecond},
  };
}

TEST_F(FindDisplaySettingsKeyTest, Cases) {
  for (const FindCase& c : FindCases()) {
    SCOPED_TRACE(c.what);
    DeleteTree(ClassRootPath());
    CreateKey(ClassRootPath());
    c.build();

    char path[kAdapterKeyPathSize];
    std::memset(path, 'X', sizeof path);
    bool found = FindDisplaySettingsKey(path);
    if (c.expectedClass) {
      ASSERT_TRUE(found);
      EXPECT_STREQ(InstancePath(c.expectedClass).c_str(), path);
    } else {
      EXPECT_FALSE(found);
      for (char ch : path) ASSERT_EQ('X', ch) << "buffer touched on failure";
    }
    if (OnHostLayer()) {
      EXPECT_EQ(0, OpenRegistryKeys());
    }
  }
}

TEST_F(FindDisplaySettingsKeyTest, MissingClassRootFindsNothing) {
  DeleteTree("SYSTEM\\ControlSet001");
  char path[kAdapterKeyPathSize] = "untouched";
  EXPECT_FALSE(FindDisplaySettingsKey(path));
  EXPECT_STREQ("untouched", path);
  EXPECT_FALSE(HasOglAppValue());
}

TEST_F(FindDisplaySettingsKeyTest, PathKeepsTheStoredCaseOfTheClassName) {
  SetValue(InstancePath("DisplayClass"), "OSGamma", REG_BINARY, Repeat(0, 4));
  char path[kAdapterKeyPathSize];
  ASSERT_TRUE(FindDisplaySettingsKey(path));
  EXPECT_STREQ("SYSTEM\\ControlSet001\\Control\\Class\\DisplayClass\\0000", path);
}

TEST_F(FindDisplaySettingsKeyTest, SearchesAgainFromScratchEachCall) {
  char path[kAdapterKeyPathSize];
  EXPECT_FALSE(FindDisplaySettingsKey(path));
  SetValue(InstancePath(kThird), "CUIGamma", REG_BINARY, Repeat(0, 4));
  ASSERT_TRUE(FindDisplaySettingsKey(path));
  EXPECT_STREQ(InstancePath(kThird).c_str(), path);
  SetValue(InstancePath(kFirst), "OSGamma", REG_BINARY, Repeat(0, 4));
  ASSERT_TRUE(FindDisplaySettingsKey(path));
  EXPECT_STREQ(InstancePath(kFirst).c_str(), path);
}

class HasOglAppValueTest : public ClassRootTest {};

TEST_F(HasOglAppValueTest, BinaryValueOfAnySizeCountsAndOtherTypesDoNot) {
  struct Case {
    const char* what;
    DWORD type;
    size_t size;
    bool present;
  };
  const Case cases[] = {
      {"empty binary", REG_BINARY, 0, true},
      {"a few bytes", REG_BINARY, 5, true},
      {"1023 bytes", REG_BINARY, 1023, true},
      {"exactly 1024 bytes", REG_BINARY, 1024, true},
      {"1025 bytes", REG_BINARY, 1025, true},
      {"5000 bytes", REG_BINARY, 5000, true},
      {"a string", REG_SZ, 4, false},
      {"a DWORD", REG_DWORD, 4, false},
      {"REG_NONE", REG_NONE, 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DeleteTree(ClassRootPath());
    SetDwordValue(InstancePath(kFirst), "Other", 1);
    Bytes data = Repeat('a', c.size);
    if (c.type == REG_SZ) data.back() = 0;
    SetValue(InstancePath(kSecond), "_oglapp_brink.exe", c.type, data);
    EXPECT_EQ(c.present, HasOglAppValue());
  }
}

TEST_F(HasOglAppValueTest, OnlyTheFirstInstanceOfAClassCounts) {
  EXPECT_FALSE(HasOglAppValue());
  SetValue(InstancePath(kFirst, "0001"), "_oglapp_brink.exe", REG_BINARY, Repeat(1, 4));
  SetValue(ClassRootPath() + "\\" + kSecond, "_oglapp_brink.exe", REG_BINARY, Repeat(1, 4));
  SetValue(InstancePath(kThird), "_oglapp_brink.exe2", REG_BINARY, Repeat(1, 4));
  EXPECT_FALSE(HasOglAppValue());
  // Any class's first instance, adapter or not, and in any letter case.
  SetValue(InstancePath(kThird), "_OGLAPP_BRINK.EXE", REG_BINARY, Repeat(1, 4));
  EXPECT_TRUE(HasOglAppValue());
}

class ControlSetSearchTest : public ControlSetTest {};

// As the platform's registry holds Select: Current = 1 in a new Wine prefix
// (a REG_DWORD), no Select key at all on the host layer; both search set 001.
TEST_F(ControlSetSearchTest, ThePlatformsOwnSelectKeyNamesSet001) {
  StoredValue current = ReadValue("SYSTEM\\Select", "Current");
  if (OnHostLayer()) {
    EXPECT_FALSE(current.exists);
  } else {
    ASSERT_TRUE(current.exists);
    EXPECT_EQ(static_cast<DWORD>(REG_DWORD), current.type);
    EXPECT_EQ("01000000", Hex(current.data));
  }
  SetValue(InstancePath(kSecond), "OSGamma", REG_BINARY, Repeat(0, 4));
  SetValue(InstancePath(kThird), "_oglapp_brink.exe", REG_BINARY, Repeat(0, 4));
  char path[kAdapterKeyPathSize];
  ASSERT_TRUE(FindDisplaySettingsKey(path));
  EXPECT_EQ("SYSTEM\\ControlSet001\\Control\\Class\\" + std::string(kSecond) + "\\0000", path);
  EXPECT_TRUE(HasOglAppValue());
}

TEST_F(ControlSetSearchTest, AnAdapterOnlyInControlSet002IsFoundWhenItIsCurrent) {
  MakeControlSet(2);
  SetValue(SetInstancePath(2, kFirst), "OSGamma", REG_BINARY, Repeat(0, 4));
  SetValue(SetInstancePath(2, kThird), "_oglapp_brink.exe", REG_BINARY, Repeat(0, 4));
  SetDwordValue("SYSTEM\\Select", "Current", 2);
  char path[kAdapterKeyPathSize];
  ASSERT_TRUE(FindDisplaySettingsKey(path));
  EXPECT_EQ("SYSTEM\\ControlSet002\\Control\\Class\\" + std::string(kFirst) + "\\0000", path);
  EXPECT_TRUE(HasOglAppValue());

  SetDwordValue("SYSTEM\\Select", "Current", 1);
  std::strcpy(path, "untouched");
  EXPECT_FALSE(FindDisplaySettingsKey(path));
  EXPECT_STREQ("untouched", path);
  EXPECT_FALSE(HasOglAppValue());
}

}  // namespace
