#include "display/display_settings.h"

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

class ApplyDisplaySettingsTest : public ClassRootTest {
 protected:
  void SetUp() override {
    ClassRootTest::SetUp();
    scratch_ = EnterScratchDir();
  }
  void TearDown() override {
    LeaveScratchDir(scratch_);
    ClassRootTest::TearDown();
  }
  void MakeAdapter() {
    SetStringValue(InstancePath(kAdapter), "DriverDesc", "Display adapter");
    SetValue(InstancePath(kAdapter), "OSGammaRamp", REG_BINARY, Repeat(0x7F, 300));
    SetDwordValue(InstancePath(kDecoy), "Decoy", 3);
    SetValue(InstancePath(kAdapter, "0001"), "_oglapp_brink.exe", REG_BINARY, Repeat(1, 8));
  }
  ScratchDir scratch_;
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
  EXPECT_TRUE(ApplyDisplaySettings());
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

TEST_F(ApplyDisplaySettingsTest, WorkerThreadRunsTheJobAndReturnsZero) {
  MakeAdapter();
  EXPECT_EQ(0u, WorkerThreadProc(nullptr));
  ExpectSevenValues(InstancePath(kAdapter), false);
  EXPECT_EQ(1, CountLines("Chpoint Find RegKey"));
}

}  // namespace
