#include "display/display_settings.h"

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>

#include "display/class_key_search.h"
#include "log/checkpoint_log.h"
#include "tests/expected_settings.h"
#include "tests/test_support.h"

namespace {

const char kAdapter[] = "{4D36E968-E325-11CE-BFC1-08002BE10318}";
const char kDecoy[] = "{4D36E96C-E325-11CE-BFC1-08002BE10318}";
const char kOther[] = "{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}";

void ExpectSevenValues(const std::string& key, bool setP) {
  for (const ExpectedValue& e : SevenValues(setP)) {
    StoredValue value = ReadValue(key, e.name);
    ASSERT_TRUE(value.exists) << e.name;
    EXPECT_EQ(e.type, value.type) << e.name;
    EXPECT_EQ(e.hex, Hex(value.data)) << e.name;
  }
}

int CountLines(const std::string& wanted) {
  int count = 0;
  for (const auto& line : ReadLogLines()) count += line == wanted;
  return count;
}

class ApplyDisplaySettingsTest : public ClassRootLogTest {
 protected:
  void MakeAdapter() {
    SetStringValue(InstancePath(kAdapter), "DriverDesc", "Display adapter");
    SetValue(InstancePath(kAdapter), "OSGammaRamp", REG_BINARY, Repeat(0x7F, 300));
    SetDwordValue(InstancePath(kDecoy), "Decoy", 3);
    SetValue(InstancePath(kAdapter, "0001"), "_oglapp_brink.exe", REG_BINARY, Repeat(1, 8));
  }
};

TEST_F(ApplyDisplaySettingsTest, WithoutOglAppValueWritesSetA) {
  MakeAdapter();
  EXPECT_TRUE(ApplyDisplaySettings());
  ExpectSevenValues(InstancePath(kAdapter), false);
  EXPECT_EQ(std::vector<std::string>{"Chpoint Find RegKey"}, ReadLogLines());
}

TEST_F(ApplyDisplaySettingsTest, OglAppValueInAnyClassSelectsSetP) {
  for (const char* holder : {kAdapter, kDecoy, kOther}) {
    SCOPED_TRACE(holder);
    DeleteTree(ClassRootPath());
    MakeAdapter();
    SetValue(InstancePath(holder), "_oglapp_brink.exe", REG_BINARY, Repeat(0xAB, 16));
    EXPECT_TRUE(ApplyDisplaySettings());
    ExpectSevenValues(InstancePath(kAdapter), true);
  }
}

TEST_F(ApplyDisplaySettingsTest, NonBinaryOglAppValueKeepsSetA) {
  MakeAdapter();
  SetStringValue(InstancePath(kDecoy), "_oglapp_brink.exe", "C:\\brink.exe");
  EXPECT_TRUE(ApplyDisplaySettings());
  ExpectSevenValues(InstancePath(kAdapter), false);
}

TEST_F(ApplyDisplaySettingsTest, ExistingValuesOfAnyTypeAreOverwritten) {
  MakeAdapter();
  const std::string key = InstancePath(kAdapter);
  SetStringValue(key, "AppmodeSelectionDialogVisible", "yes");
  SetValue(key, "ApplicationLaunchMode", REG_BINARY, Repeat(9, 12));
  SetDwordValue(key, "EnableTooltips", 1);
  SetDwordValue(key, "Display1_67568640ColorEx", 5);
  SetValue(key, "MP_HueSat_4070400_size_24", REG_BINARY, Repeat(0xFF, 100));
  SetStringValue(key, "display1_68092928colorex", "lower case name");
  EXPECT_TRUE(ApplyDisplaySettings());
  ExpectSevenValues(key, false);
  // The other values of the key are left alone.
  EXPECT_EQ(Hex(Repeat(0x7F, 300)), Hex(ReadValue(key, "OSGammaRamp").data));
  EXPECT_EQ(9u, ValueNames(key).size());
}

TEST_F(ApplyDisplaySettingsTest, NoKeyFoundWritesAndLogsNothing) {
  SetDwordValue(InstancePath(kDecoy), "Decoy", 3);
  SetValue(InstancePath(kAdapter, "0001"), "OSGamma", REG_BINARY, Repeat(1, 4));
  std::string before = DumpTree(ClassRootPath());
  EXPECT_FALSE(ApplyDisplaySettings());
  EXPECT_EQ(before, DumpTree(ClassRootPath()));
  EXPECT_EQ(0, CountLines("Chpoint Find RegKey"));
  EXPECT_FALSE(FileExists(kLogFileName));
}

TEST_F(ApplyDisplaySettingsTest, OnlyTheFoundKeyIsWritten) {
  MakeAdapter();
  SetValue(InstancePath(kOther), "CUIGamma", REG_BINARY, Repeat(2, 4));
  std::string decoy = DumpTree(ClassRootPath() + "\\" + kDecoy);
  std::string other = DumpTree(ClassRootPath() + "\\" + kOther);
  std::string second = DumpTree(InstancePath(kAdapter, "0001"));
  EXPECT_TRUE(ApplyDisplaySettings());
  ExpectSevenValues(InstancePath(kAdapter), false);
  EXPECT_EQ(decoy, DumpTree(ClassRootPath() + "\\" + kDecoy));
  EXPECT_EQ(other, DumpTree(ClassRootPath() + "\\" + kOther));
  EXPECT_EQ(second, DumpTree(InstancePath(kAdapter, "0001")));
}

// Keys whose access lists refuse rights: each step asks only for what it
// uses, so refusing anything else changes nothing; a key refusing what a
// step needs is passed over by that step alone.
TEST_F(ApplyDisplaySettingsTest, KeysRefusingRights) {
  const REGSAM admin = DELETE | WRITE_DAC | WRITE_OWNER;
  struct Case {
    const char* what;
    REGSAM root, adapter, brink;  // refused by the class root, the adapter's and the brink value's 0000 keys
    bool found, written, setP;
  };
  const Case cases[] = {
      {"every key refuses DELETE, WRITE_DAC and WRITE_OWNER", admin, admin, admin, true, true, true},
      {"every key refuses all it is not used for", AllRightsBut(KEY_ENUMERATE_SUB_KEYS),
       AllRightsBut(KEY_QUERY_VALUE | KEY_SET_VALUE), AllRightsBut(KEY_QUERY_VALUE), true, true, true},
      {"the adapter key refuses KEY_SET_VALUE", 0, KEY_SET_VALUE, 0, true, false, true},
      {"the brink key refuses KEY_SET_VALUE", 0, 0, KEY_SET_VALUE, true, true, true},
      {"the brink key refuses KEY_QUERY_VALUE", 0, 0, KEY_QUERY_VALUE, true, true, false},
      {"the adapter key refuses KEY_QUERY_VALUE", 0, KEY_QUERY_VALUE, 0, false, false, false},
      {"the class root refuses KEY_ENUMERATE_SUB_KEYS", KEY_ENUMERATE_SUB_KEYS, 0, 0, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RestoreRefusedRights();
    DeleteTree(ClassRootPath());
    std::remove(kLogFileName);
    MakeAdapter();
    SetValue(InstancePath(kOther), "_oglapp_brink.exe", REG_BINARY, Repeat(0xAB, 16));
    if (c.root) RefuseRights(ClassRootPath(), c.root);
    if (c.adapter) RefuseRights(InstancePath(kAdapter), c.adapter);
    if (c.brink) RefuseRights(InstancePath(kOther), c.brink);

    EXPECT_EQ(c.written, ApplyDisplaySettings());
    EXPECT_EQ(c.found ? 1 : 0, CountLines("Chpoint Find RegKey"));
    if (c.written) {
      ExpectSevenValues(InstancePath(kAdapter), c.setP);
    } else {
      for (const ExpectedValue& e : SevenValues(false))
        EXPECT_FALSE(ReadValue(InstancePath(kAdapter), e.name).exists) << e.name;
    }
  }
}

// Select\Current names the control set; the adapter's class is the same in
// every set, and only set 2 holds a brink value.
class ControlSetJobTest : public ControlSetLogTest {};

TEST_F(ControlSetJobTest, OnlyTheSelectedSetIsSearchedAndWritten) {
  const std::string select = "SYSTEM\\Select";
  auto current = [=](DWORD value) { return [=] { SetDwordValue(select, "Current", value); }; };
  struct Case {
    const char* what;
    std::function<void()> makeSelect;  // on a Select key that is gone
    int set;
  };
  const Case cases[] = {
      {"Current 1", current(1), 1},
      {"Current 2", current(2), 2},
      {"Current 3", current(3), 3},
      {"Current 999", current(999), 999},
      {"Current 0", current(0), 1},
      {"Current 1000", current(1000), 1},
      {"Current missing", [=] { SetDwordValue(select, "Default", 2); }, 1},
      {"Current a REG_SZ", [=] { SetStringValue(select, "Current", "2"); }, 1},
      {"Current four binary bytes", [=] { SetValue(select, "Current", REG_BINARY, Bytes{2, 0, 0, 0}); }, 1},
      {"Current a REG_DWORD of two bytes", [=] { SetValue(select, "Current", REG_DWORD, Bytes{2, 0}); }, 1},
      {"no Select key", [] {}, 1},
  };
  const int sets[] = {1, 2, 3, 999};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::map<int, std::string> before;
    for (int set : sets) {
      MakeControlSet(set);
      DeleteTree(SetInstancePath(set, kAdapter));
      SetValue(SetInstancePath(set, kAdapter), "OSGammaRamp", REG_BINARY, Repeat(0x7F, 300));
      SetDwordValue(SetInstancePath(set, kDecoy), "Decoy", 3);
      if (set == 2) SetValue(SetInstancePath(set, kOther), "_oglapp_brink.exe", REG_BINARY, Repeat(1, 8));
    }
    DeleteTree(select);
    c.makeSelect();
    for (int set : sets) before[set] = DumpTree(MakeControlSet(set));

    char path[kAdapterKeyPathSize];
    ASSERT_TRUE(FindDisplaySettingsKey(path));
    EXPECT_EQ(SetInstancePath(c.set, kAdapter), path);
    EXPECT_TRUE(ApplyDisplaySettings());
    ExpectSevenValues(SetInstancePath(c.set, kAdapter), c.set == 2);
    for (int set : sets) {
      if (set != c.set) {
        EXPECT_EQ(before[set], DumpTree(MakeControlSet(set))) << "set " << set << " changed";
      }
    }
  }
}

}  // namespace
