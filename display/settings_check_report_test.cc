// The check's report, pinned a whole line at a time on small registries:
// each value's row (name, result, what it should be, what it is), the key,
// control set and colour set lines and the verdict. A report that names a
// type, a number, a size, a byte or a failing step wrongly fails here.
// The texts are the check's own format; the value names, the bytes a start
// writes and the count of values come from where the product and the tests
// define them.
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "display/settings_values.h"
#include "host_control.h"
#include "log/error_text.h"
#include "tests/check_fixture.h"
#include "tests/expected_settings.h"
#include "tests/test_support.h"

namespace {

// Listed before the adapter's class.
const char kEarly[] = "{00000000-0000-0000-0000-000000000000}";

std::string Full(const std::string& path) { return "HKEY_LOCAL_MACHINE\\" + path; }

// The report's row of a value, in the table's columns.
std::string Row(const std::string& name, const std::string& result, const std::string& shouldBe,
                const std::string& is) {
  char line[400];
  std::snprintf(line, sizeof line, "%-30s %-11s %-22s %s", name.c_str(), result.c_str(), shouldBe.c_str(), is.c_str());
  return line;
}

// What the SHOULD BE column says of value i of a set: a DWORD's number, or
// the type and size.
std::string ShouldBe(int i, bool setP = false) {
  const ExpectedValue e = SevenValues(setP)[i];
  Bytes data = HexBytes(e.hex);
  if (e.type == REG_DWORD)
    return "REG_DWORD " + std::to_string(data[0] | data[1] << 8 | data[2] << 16 | static_cast<DWORD>(data[3]) << 24);
  return "REG_BINARY, " + std::to_string(data.size()) + " bytes";
}

std::string Same(int i, bool setP = false) {
  return Row(kSevenValueNames[i], "same", ShouldBe(i, setP), ShouldBe(i, setP));
}

Bytes Le(unsigned long long number, size_t size) {
  Bytes out;
  for (size_t i = 0; i < size; ++i) out.push_back(static_cast<BYTE>(number >> (8 * i)));
  return out;
}

std::string Hex2(unsigned byte) {
  char text[3];
  std::snprintf(text, sizeof text, "%02X", byte & 0xFF);
  return text;
}

// "N of the 7 values are not as a start of the service would write them: "
std::string NotRight(int count) {
  return "Verdict: " + std::to_string(count) + " of the " + std::to_string(kSettingsValueCount) + " values " +
         (count == 1 ? "is" : "are") + " not as a start of the service would write them: ";
}

void FailRead(const std::string& value, LONG error) {
  host::FailCallWhere(
      "RegQueryValueExA", [value](const host::CallInfo& call) { return call.valueName == value; }, false, error);
}

class SettingsCheckReportTest : public ControlSetLogTest {
 protected:
  void TearDown() override {
    host::ClearFaults();
    ControlSetLogTest::TearDown();
  }
};

TEST_F(SettingsCheckReportTest, WholeLinesOfTheReport) {
  const std::string key = "Key:         " + Full(Adapter());
  const std::string setA = "Colour set:  A (no class's 0000 key holds the binary value _oglapp_brink.exe)";
  const std::string noSelect =
      "Control set: ControlSet001 (HKEY_LOCAL_MACHINE\\SYSTEM\\Select\\Current names none; a start then uses this "
      "one)";
  const std::string denied = "error 5: " + FormatErrorText(ERROR_ACCESS_DENIED);
  const std::string deleted = "error 1018: " + FormatErrorText(ERROR_KEY_DELETED);
  const std::string adminMayHelp = " Running the check as administrator, or as SYSTEM as the service runs, may help.";
  const std::string adminWouldNot = " Running it as administrator would not change this.";
  const char* const* name = kSevenValueNames;
  const std::string colorEx = kColorExSetA, hueSat = kHueSatSetA;

  struct Case {
    std::string what;
    std::function<void()> build;
    std::vector<std::string> lines;  // each a whole line of the report
    std::function<void()> arm = [] {};
  };
  const std::vector<Case> cases = {
      {"Select names set 1",
       [] {
         WriteAsAStart(false);
         SetDwordValue("SYSTEM\\Select", "Current", 1);
       },
       {key, "Control set: ControlSet001 (named by HKEY_LOCAL_MACHINE\\SYSTEM\\Select\\Current)", setA, Same(0),
        Same(6), "Verdict: every value is as a start of the service would write it (exit code 0)."}},
      {"set P, without Select",
       [] { WriteAsAStart(true); },
       {key, noSelect, "Colour set:  P (" + Full(InstancePath(kBrink)) + " holds the binary value _oglapp_brink.exe)",
        Same(3, true), Same(4, true)}},
      {"numbers of four bytes, the highest bit too",
       [] {
         WriteAsAStart(false);
         SetDwordValue(Adapter(), kSevenValueNames[1], 0x87654321);
         SetDwordValue(Adapter(), kSevenValueNames[2], 0x12345678);
       },
       {Same(0), Row(name[1], "differs", ShouldBe(1), "REG_DWORD 2271560481"),
        Row(name[2], "differs", ShouldBe(2), "REG_DWORD 305419896"),
        NotRight(2) + name[1] + " (differs), " + name[2] +
            " (differs); a restart of the service writes them again (exit code 1)."}},
      {"types named, a DWORD of another size described",
       [] {
         WriteAsAStart(false);
         SetValue(Adapter(), kSevenValueNames[0], REG_NONE, Le(0, 4));
         SetValue(Adapter(), kSevenValueNames[1], REG_EXPAND_SZ, Bytes{'%', 'A', '%', 0});
         SetValue(Adapter(), kSevenValueNames[2], REG_DWORD, Le(0, 8));
         SetValue(Adapter(), kSevenValueNames[3], REG_MULTI_SZ, Bytes{'a', 0, 0});
         SetValue(Adapter(), kSevenValueNames[4], REG_QWORD, Le(1, 8));
         SetValue(Adapter(), kSevenValueNames[5], REG_DWORD, Le(0, 2));
         SetValue(Adapter(), kSevenValueNames[6], 5 /* REG_DWORD_BIG_ENDIAN */, Le(0, 4));
       },
       {Row(name[0], "wrong type", ShouldBe(0), "REG_NONE, 4 bytes"),
        Row(name[1], "wrong type", ShouldBe(1), "REG_EXPAND_SZ, 4 bytes"),
        Row(name[2], "differs", ShouldBe(2), "REG_DWORD, 8 bytes"),
        Row(name[3], "wrong type", ShouldBe(3), "REG_MULTI_SZ, 3 bytes"),
        Row(name[4], "wrong type", ShouldBe(4), "REG_QWORD, 8 bytes"),
        Row(name[5], "wrong type", ShouldBe(5), "REG_DWORD, 2 bytes"),
        Row(name[6], "wrong type", ShouldBe(6), "another type, 4 bytes")}},
      {"a DWORD of two bytes where a DWORD belongs, four binary bytes where one belongs",
       [] {
         WriteAsAStart(false);
         SetValue(Adapter(), kSevenValueNames[0], REG_BINARY, Le(0, 4));
         SetValue(Adapter(), kSevenValueNames[2], REG_DWORD, Le(0, 2));
       },
       {Row(name[0], "wrong type", ShouldBe(0), "REG_BINARY, 4 bytes"),
        Row(name[2], "differs", ShouldBe(2), "REG_DWORD, 2 bytes"),
        NotRight(2) + name[0] + " (wrong type), " + name[2] +
            " (differs); a restart of the service writes them again (exit code 1)."}},
      {"the right type in the wrong size, a first byte off",
       [=] {
         WriteAsAStart(false);
         Bytes shortColorEx = HexBytes(colorEx);
         shortColorEx.pop_back();
         SetValue(Adapter(), kSevenValueNames[3], REG_BINARY, shortColorEx);
         Bytes firstOff = HexBytes(hueSat);
         firstOff[0] ^= 0xFF;
         SetValue(Adapter(), kSevenValueNames[4], REG_BINARY, firstOff);
       },
       {Row(name[3], "differs", ShouldBe(3), "REG_BINARY, " + std::to_string(colorEx.size() / 2 - 1) + " bytes"),
        Row(name[4], "differs", ShouldBe(4),
            ShouldBe(4) + "; byte 0 is " + Hex2(HexBytes(hueSat)[0] ^ 0xFF) + ", should be " +
                Hex2(HexBytes(hueSat)[0])),
        Same(5)}},
      {"the last byte off",
       [=] {
         WriteAsAStart(false);
         Bytes lastOff = HexBytes(colorEx);
         lastOff.back() = 0x5A;
         SetValue(Adapter(), kSevenValueNames[5], REG_BINARY, lastOff);
       },
       {Row(name[5], "differs", ShouldBe(5),
            ShouldBe(5) + "; byte " + std::to_string(colorEx.size() / 2 - 1) + " is 5A, should be " +
                Hex2(HexBytes(colorEx).back()))}},
      {"the first value unreadable",
       [] { WriteAsAStart(false); },
       {Row(name[0], "unreadable", ShouldBe(0), "(could not be read: error 5)"), Same(1),
        "Verdict: the check could not read what it needs: reading the value " + std::string(name[0]) + " failed with " +
            denied + adminMayHelp + " (exit code 3)"},
       [] { FailRead(kSevenValueNames[0], ERROR_ACCESS_DENIED); }},
      {"several unreadable: the first is named",
       [] { WriteAsAStart(false); },
       {Row(name[2], "unreadable", ShouldBe(2), "(could not be read: error 1018)"),
        Row(name[4], "unreadable", ShouldBe(4), "(could not be read: error 5)"),
        "Verdict: the check could not read what it needs: reading the value " + std::string(name[2]) + " failed with " +
            deleted + adminWouldNot + " (exit code 3)"},
       [] {
         FailRead(kSevenValueNames[4], ERROR_ACCESS_DENIED);
         FailRead(kSevenValueNames[2], ERROR_KEY_DELETED);
       }},
      {"a class's values could not be read before the adapter's",
       [] {
         WriteAsAStart(false);
         SetDwordValue(InstancePath(kEarly), "Other", 1);
       },
       {"Key:         none found under " + Full(ClassRootPath()),
        "Verdict: the check could not read what it needs: the search for the adapter's key could not finish: "
        "reading the values of " +
            Full(InstancePath(kEarly)) + " failed with " + deleted + adminWouldNot + " (exit code 3)"},
       [] {
         host::FailCallWhere(
             "RegEnumValueA", [](const host::CallInfo& call) { return call.keyPath == InstancePath(kEarly); }, false,
             ERROR_KEY_DELETED);
       }},
      {"the brink search could not finish",
       [] {
         WriteAsAStart(false);
         SetDwordValue(InstancePath(kBrink), "Other", 1);
         RefuseRights(InstancePath(kBrink), KEY_QUERY_VALUE);
       },
       {key, "Colour set:  A (as a start would choose it, but on a search that could not finish: see the verdict)",
        Same(3)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StartAfresh();
    c.build();
    c.arm();
    const std::string report = RunQuelmo({"check"}).output;
    host::ClearFaults();
    EXPECT_EQ(0u, report.find("Quelmo " + ExpectedVersion() + " check\n\n")) << report;
    for (const std::string& line : c.lines)
      EXPECT_NE(std::string::npos, report.find("\n" + line + "\n")) << "no line\n" << line << "\nin\n" << report;
  }
}

}  // namespace
