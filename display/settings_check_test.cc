// quelmo.exe check on a table of registries: each gives exactly its verdict,
// exit code and value states, and the layer's record shows that the check
// wrote nothing: no value, no log line, no event, no call to the service
// control manager, and no key opened for more than reading but the
// adapter's, for setting values alone and closed at once, when a value is
// not right.
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "host_control.h"
#include "log/checkpoint_log.h"
#include "service/console.h"
#include "tests/check_fixture.h"
#include "tests/expected_settings.h"
#include "tests/test_support.h"

namespace {

struct CheckRun {
  int code;
  std::string output;
  int writeTests = 0;  // opens of the adapter's key for setting values
};

CheckRun RunCheck() {
  ProgramRun run = RunQuelmo({"check"});
  return CheckRun{run.code, run.output};
}

// The RESULT column of each value's row, in the table's order.
std::string States(const std::string& output) {
  std::string states;
  for (const ExpectedValue& e : SevenValues(false)) {
    size_t at = output.find("\n" + std::string(e.name) + " ");
    if (at == std::string::npos) {
      states += "-,";
      continue;
    }
    size_t start = output.find_first_not_of(' ', at + 1 + std::strlen(e.name));
    size_t end = output.find("  ", start);
    states += output.substr(start, end - start) + ",";
  }
  return states;
}

std::string VerdictLine(const std::string& output) {
  size_t at = output.rfind("Verdict: ");
  return at == std::string::npos ? "" : output.substr(at);
}

class SettingsCheckTest : public ClassRootLogTest {
 protected:
  void TearDown() override {
    host::SetCallHook(nullptr);
    host::ClearFaults();
    ClassRootLogTest::TearDown();
  }

  // Runs the check and asserts what every check must leave: nothing written,
  // logged, reported or sent. selfDeletes: the case deletes a key itself.
  // arm sets the case's faults and hooks, after the registry was dumped.
  CheckRun CheckOnly(
      bool selfDeletes, const std::function<void()>& arm = [] {}) {
    std::string before = DumpTree("SYSTEM");
    arm();
    host::ResetCallCounts();
    host::RecordRegistryCalls(true);
    CheckRun run = RunCheck();
    host::RecordRegistryCalls(false);
    const std::vector<host::RegistryCall> calls = host::RegistryCalls();
    for (size_t i = 0; i < calls.size(); ++i) {
      const host::RegistryCall& c = calls[i];
      EXPECT_NE("RegSetValueExA", c.call);
      EXPECT_NE("RegCreateKeyExA", c.call);
      if (!selfDeletes) {
        EXPECT_EQ(std::string::npos, c.call.find("Delete")) << c.call;
      }
      if (c.call != "RegOpenKeyExA" || (c.rights & ~static_cast<REGSAM>(KEY_READ)) == 0) continue;
      // The write test: the adapter's key, for setting values alone, closed
      // by the very next call.
      ++run.writeTests;
      EXPECT_EQ(static_cast<REGSAM>(KEY_SET_VALUE), c.rights);
      EXPECT_EQ(Adapter(), c.subKey);
      if (c.result == ERROR_SUCCESS) {
        bool closed = i + 1 < calls.size() && calls[i + 1].call == "RegCloseKey" && calls[i + 1].handle == c.opened;
        EXPECT_TRUE(closed) << "the key opened for setting values is not closed at once";
      }
    }
    host::SetCallHook(nullptr);
    host::ClearFaults();
    if (!selfDeletes) {
      EXPECT_EQ(before, DumpTree("SYSTEM"));
    }
    EXPECT_FALSE(FileExists(kLogFileName));
    EXPECT_TRUE(host::Events().empty());
    EXPECT_EQ(0, host::CallCount("RegisterEventSourceA") + host::CallCount("ReportEventA"));
    EXPECT_EQ(0, host::CallCount("StartServiceCtrlDispatcherA") + host::CallCount("RegisterServiceCtrlHandlerA") +
                     host::CallCount("SetServiceStatus"));
    EXPECT_EQ(0, host::OpenKeyCount());
    return run;
  }
};

const char kAllSame[] = "same,same,same,same,same,same,same,";
const std::string kBrinkKey =
    "HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001\\Control\\Class\\{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}\\0000";
const std::string kKey =
    "HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001\\Control\\Class\\{4D36E968-E325-11CE-BFC1-08002BE10318}\\0000";

TEST_F(SettingsCheckTest, ATableOfRegistries) {
  struct Case {
    std::string what;
    std::function<void()> build;
    int code;
    std::string states;
    std::string verdictStart;  // the verdict line's start
    bool selfDeletes = false;
    std::function<void()> arm = [] {};
    // Opens of the key for setting values; -1: one for exit codes 1 and 4,
    // none for the others.
    int writeTests = -1;
  };
  auto writeOpenFails = [](LONG error) {
    return [error] {
      host::FailCallWhere(
          "RegOpenKeyExA", [](const host::CallInfo& call) { return call.rights == KEY_SET_VALUE; }, false, error);
    };
  };
  std::vector<Case> cases = {
      {"set A as a start writes it", [] { WriteAsAStart(false); }, 0, kAllSame,
       "Verdict: every value is as a start of the service would write it (exit code 0).\n"},
      {"set P as a start writes it", [] { WriteAsAStart(true); }, 0, kAllSame, "Verdict: every value is as"},
      {"the brink value appeared after the start",
       [] {
         WriteAsAStart(false);
         SetValue(InstancePath(kBrink), "_oglapp_brink.exe", REG_BINARY, Bytes{});
       },
       1, "same,same,same,differs,differs,differs,differs,",
       "Verdict: 4 of the 7 values are not as a start of the service would write them: "
       "Display1_67568640ColorEx (differs), MP_HueSat_4070400_size_24 (differs), Display1_68092928ColorEx "
       "(differs), MP_HueSat_40F0400_size_24 (differs); a restart of the service writes them again (exit code 1).\n"},
      {"the brink value gone since a start with set P",
       [] {
         WriteAsAStart(true);
         DeleteValue(InstancePath(kBrink), "_oglapp_brink.exe");
       },
       1, "same,same,same,differs,differs,differs,differs,", "Verdict: 4 of the 7"},
      {"a DWORD of the right name in eight bytes",
       [] {
         WriteAsAStart(false);
         SetValue(Adapter(), "EnableTooltips", REG_DWORD, Bytes(8, 0));
       },
       1, "same,same,differs,same,same,same,same,", "Verdict: 1 of the 7 values is not"},
      {"a ColorEx far too large",
       [] {
         WriteAsAStart(false);
         SetValue(Adapter(), "Display1_68092928ColorEx", REG_BINARY, Repeat(0, 5000));
       },
       1, "same,same,same,same,same,differs,same,", "Verdict: 1 of the 7 values is not"},
      {"a HueSat one byte short",
       [] {
         WriteAsAStart(false);
         SetValue(Adapter(), "MP_HueSat_40F0400_size_24", REG_BINARY, HexBytes(std::string(kHueSatSetA).substr(2)));
       },
       1, "same,same,same,same,same,same,differs,", "Verdict: 1 of the 7 values is not"},
      {"a value name of 16383 characters beside the values",
       [] {
         WriteAsAStart(false);
         SetValue(Adapter(), std::string(16383, 'n'), REG_BINARY, Repeat(3, 4));
       },
       0, kAllSame, "Verdict: every value"},
      {"the only gamma value has a name of 16383 characters",
       [] {
         WriteAsAStart(false);
         DeleteValue(Adapter(), "OSGammaRamp");
         SetValue(Adapter(), std::string(16376, 'n') + "OSGamma", REG_BINARY, Repeat(3, 4));
       },
       0, kAllSame, "Verdict: every value"},
      {"no adapter at all", [] { SetDwordValue(InstancePath(kDecoy), "Decoy", 3); }, 2, "-,-,-,-,-,-,-,",
       "Verdict: no display adapter settings key: no class's 0000 key under "
       "HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001\\Control\\Class holds a value whose name contains OSGamma or "
       "CUIGamma, so a start writes nothing (exit code 2).\n"},
      {"the values of the gamma value's name in lower case only",
       [] {
         WriteAsAStart(false);
         DeleteValue(Adapter(), "OSGammaRamp");
         SetValue(Adapter(), "osgammaramp", REG_BINARY, Repeat(3, 4));
       },
       2, "-,-,-,-,-,-,-,", "Verdict: no display adapter settings key"},
      {"the class root refused",
       [] {
         WriteAsAStart(false);
         RefuseRights(ClassRootPath(), KEY_ENUMERATE_SUB_KEYS);
       },
       3, "-,-,-,-,-,-,-,",
       "Verdict: the check could not read what it needs: the search for the adapter's key could not run: opening "
       "HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001\\Control\\Class failed with error 5: Access is "
       "denied. Running the check as administrator, or as SYSTEM as the service runs, may help. (exit code 3)\n"},
      // The match after a class that could not be looked at is no match: a
      // start writes nothing there, and the check says why.
      {"a class before the adapter's that may not be read",
       [] {
         WriteAsAStart(false);
         SetDwordValue(InstancePath("{00000000-0000-0000-0000-000000000000}"), "Decoy", 3);
         RefuseRights(InstancePath("{00000000-0000-0000-0000-000000000000}"), KEY_QUERY_VALUE);
       },
       3, "-,-,-,-,-,-,-,",
       "Verdict: the check could not read what it needs: the search for the adapter's key could not finish: opening "
       "HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001\\Control\\Class\\{00000000-0000-0000-0000-000000000000}\\0000 "
       "failed with error 5: Access is denied."},
      {"a failing read in the walk", [] { WriteAsAStart(false); }, 3, "-,-,-,-,-,-,-,",
       "Verdict: the check could not read what it needs: the search for the adapter's key could not finish: "
       "listing the classes of HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001\\Control\\Class (given up after "
       "repeated failures) failed with error 1018",
       false, [] { host::FailCall("RegEnumKeyExA", 1, true, ERROR_KEY_DELETED); }},
      {"the brink search cannot finish",
       [] {
         WriteAsAStart(false);
         SetDwordValue(InstancePath(kBrink), "Other", 1);
         RefuseRights(InstancePath(kBrink), KEY_QUERY_VALUE);
       },
       3, kAllSame,
       "Verdict: the check could not read what it needs: the search for the binary value _oglapp_brink.exe "
       "could not finish, so the colour set is not certain: opening " +
           kBrinkKey +
           " failed with error 5: Access "
           "is denied. If the check ran as administrator or as SYSTEM, the permissions of " +
           kBrinkKey +
           " refuse "
           "reading it: granting SYSTEM read access to that key, then restarting the service, lets a start choose the "
           "colour set for certain. A check run as another account should be run as administrator or as SYSTEM first. "
           "(exit code 3)\n"},
      {"the brink search cannot finish and a value differs: no write test",
       [] {
         WriteAsAStart(false);
         SetDwordValue(Adapter(), "EnableTooltips", 1);
         SetDwordValue(InstancePath(kBrink), "Other", 1);
         RefuseRights(InstancePath(kBrink), KEY_QUERY_VALUE);
       },
       3, "same,same,differs,same,same,same,same,",
       "Verdict: the check could not read what it needs: the search for the binary value _oglapp_brink.exe "
       "could not finish"},
      {"a value's read refused", [] { WriteAsAStart(false); }, 3, "same,unreadable,same,same,same,same,same,",
       "Verdict: the check could not read what it needs: reading the value ApplicationLaunchMode failed with "
       "error 5",
       false,
       [] {
         host::FailCallWhere(
             "RegQueryValueExA", [](const host::CallInfo& call) { return call.valueName == "ApplicationLaunchMode"; },
             false, ERROR_ACCESS_DENIED);
       }},
      {"the key vanishes before its values are read", [] { WriteAsAStart(false); }, 3, "-,-,-,-,-,-,-,",
       "Verdict: the check could not read what it needs: opening the adapter's key to read its values failed "
       "with error 2: The system cannot find the file specified. Running it as administrator would not change "
       "this. The key vanished after the search found it. (exit code 3)\n",
       true,
       [] {
         host::SetCallHook([](const char* call, int before) {
           if (std::string(call) == "RegGetValueA" && before == 1) DeleteTree(Adapter());
         });
       }},
      {"the key vanishes while its values are read", [] { WriteAsAStart(false); }, 3,
       "same,same,same,unreadable,unreadable,unreadable,unreadable,",
       "Verdict: the check could not read what it needs: reading the value Display1_67568640ColorEx failed with "
       "error 1018",
       true,
       [] {
         host::SetCallHook([](const char* call, int before) {
           if (std::string(call) == "RegQueryValueExA" && before == 3) DeleteTree(Adapter());
         });
       }},
      // The write test: a value not right in a key that refuses setting
      // values is one a restart cannot mend; refusing other rights changes
      // nothing, and a key whose values are right is not tested.
      {"a value differs in a key that refuses setting values",
       [] {
         WriteAsAStart(false);
         SetDwordValue(Adapter(), "EnableTooltips", 1);
         RefuseRights(Adapter(), KEY_SET_VALUE);
       },
       4, "same,same,differs,same,same,same,same,",
       "Verdict: 1 of the 7 values is not as a start of the service would write them: EnableTooltips (differs); "
       "this account may not set values in the key (opening it to set values failed with error 5: Access is "
       "denied.), so a restart of the service would not write them: the key's permissions must let SYSTEM, the "
       "service's account, set values there. A check not run as administrator or as SYSTEM should be run so, to "
       "tell for certain (exit code 4).\n"},
      {"a value missing in a key that refuses every right but reading",
       [] {
         WriteAsAStart(false);
         DeleteValue(Adapter(), "MP_HueSat_4070400_size_24");
         RefuseRights(Adapter(), AllRightsBut(KEY_READ));
       },
       4, "same,same,same,same,missing,same,same,",
       "Verdict: 1 of the 7 values is not as a start of the service would write them: MP_HueSat_4070400_size_24 "
       "(missing); this account may not set values"},
      {"a value differs in a key that refuses only other rights",
       [] {
         WriteAsAStart(false);
         SetDwordValue(Adapter(), "EnableTooltips", 1);
         RefuseRights(Adapter(), DELETE | WRITE_DAC | WRITE_OWNER | KEY_CREATE_SUB_KEY);
       },
       1, "same,same,differs,same,same,same,same,",
       "Verdict: 1 of the 7 values is not as a start of the service would write them: EnableTooltips (differs); a "
       "restart of the service writes them again (exit code 1).\n"},
      {"every value right in a key that refuses setting values",
       [] {
         WriteAsAStart(true);
         RefuseRights(Adapter(), KEY_SET_VALUE);
       },
       0, kAllSame, "Verdict: every value is as a start of the service would write it (exit code 0).\n"},
      {"a value unreadable beside one that differs: no write test",
       [] {
         WriteAsAStart(false);
         SetDwordValue(Adapter(), "EnableTooltips", 1);
         RefuseRights(Adapter(), KEY_SET_VALUE);
       },
       3, "same,same,differs,unreadable,same,same,same,",
       "Verdict: the check could not read what it needs: reading the value Display1_67568640ColorEx failed with "
       "error 5",
       false,
       [] {
         host::FailCallWhere(
             "RegQueryValueExA",
             [](const host::CallInfo& call) { return call.valueName == "Display1_67568640ColorEx"; }, false,
             ERROR_ACCESS_DENIED);
       }},
      // The key gone between its reads and the write test: opening it then
      // fails as for a key that is not there.
      {"the key vanishes before the write test",
       [] {
         WriteAsAStart(false);
         DeleteValue(Adapter(), "EnableTooltips");
       },
       3, "same,same,missing,same,same,same,same,",
       "Verdict: the check could not read what it needs: opening the adapter's key to test setting values "
       "(nothing is written) failed with error 2: The system cannot find the file specified. Running it as "
       "administrator would not change this. The key vanished after its values were read. (exit code 3)\n",
       false, writeOpenFails(ERROR_FILE_NOT_FOUND), 1},
      {"the write test fails otherwise",
       [] {
         WriteAsAStart(false);
         DeleteValue(Adapter(), "EnableTooltips");
       },
       3, "same,same,missing,same,same,same,same,",
       "Verdict: the check could not read what it needs: opening the adapter's key to test setting values "
       "(nothing is written) failed with error 1018: ",
       false, writeOpenFails(ERROR_KEY_DELETED), 1},
  };
  // Each value in turn: missing, of the wrong type, one byte off, and another
  // value added beside them (which changes nothing).
  for (int i = 0; i < 7; ++i) {
    const ExpectedValue e = SevenValues(false)[i];
    auto row = [i](const char* state) {
      std::string states;
      for (int j = 0; j < 7; ++j) states += (j == i ? state : "same") + std::string(",");
      return states;
    };
    std::string one =
        "Verdict: 1 of the 7 values is not as a start of the service would write them: " + std::string(e.name);
    cases.push_back({std::string("missing ") + e.name,
                     [=] {
                       WriteAsAStart(false);
                       DeleteValue(Adapter(), e.name);
                     },
                     1, row("missing"), one + " (missing);"});
    cases.push_back({std::string("wrong type ") + e.name,
                     [=] {
                       WriteAsAStart(false);
                       SetValue(Adapter(), e.name, e.type == REG_DWORD ? REG_BINARY : REG_DWORD, HexBytes(e.hex));
                     },
                     1, row("wrong type"), one + " (wrong type);"});
    cases.push_back({std::string("one byte off ") + e.name,
                     [=] {
                       WriteAsAStart(false);
                       Bytes data = HexBytes(e.hex);
                       data[data.size() / 2] ^= 1;
                       SetValue(Adapter(), e.name, e.type, data);
                     },
                     1, row("differs"), one + " (differs);"});
  }
  cases.push_back({"another value beside them",
                   [] {
                     WriteAsAStart(false);
                     SetDwordValue(Adapter(), "Extra", 7);
                   },
                   0, kAllSame, "Verdict: every value"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RestoreRefusedRights();
    DeleteTree(ClassRootPath());
    CreateKey(ClassRootPath());
    c.build();
    CheckRun run = CheckOnly(c.selfDeletes, c.arm);
    EXPECT_EQ(c.code, run.code);
    EXPECT_EQ(c.states, States(run.output)) << run.output;
    EXPECT_EQ(c.verdictStart, VerdictLine(run.output).substr(0, c.verdictStart.size())) << run.output;
    EXPECT_EQ(c.writeTests >= 0 ? c.writeTests : c.code == 1 || c.code == 4 ? 1 : 0, run.writeTests);
  }
}

// The whole report once, as an administrator reads it.
TEST_F(SettingsCheckTest, TheReportNamesTheKeySetsAndEachValue) {
  WriteAsAStart(false);
  SetDwordValue(Adapter(), "ApplicationLaunchMode", 2);
  SetStringValue(Adapter(), "EnableTooltips", "no");
  DeleteValue(Adapter(), "MP_HueSat_4070400_size_24");
  Bytes colorEx = HexBytes(kColorExSetA);
  colorEx[36] = 0x0B;
  SetValue(Adapter(), "Display1_68092928ColorEx", REG_BINARY, colorEx);
  CheckRun run = CheckOnly(false);
  EXPECT_EQ(1, run.code);
  EXPECT_EQ(
      "Quelmo " + ExpectedVersion() +
          " check\n"
          "\n"
          "Key:         " +
          kKey +
          "\n"
          "Control set: ControlSet001 (HKEY_LOCAL_MACHINE\\SYSTEM\\Select\\Current names none; a start then uses this "
          "one)\n"
          "Colour set:  A (no class's 0000 key holds the binary value _oglapp_brink.exe)\n"
          "\n"
          "VALUE                          RESULT      SHOULD BE              IS\n"
          "AppmodeSelectionDialogVisible  same        REG_DWORD 0            REG_DWORD 0\n"
          "ApplicationLaunchMode          differs     REG_DWORD 1            REG_DWORD 2\n"
          "EnableTooltips                 wrong type  REG_DWORD 0            REG_SZ, 3 bytes\n"
          "Display1_67568640ColorEx       same        REG_BINARY, 60 bytes   REG_BINARY, 60 bytes\n"
          "MP_HueSat_4070400_size_24      missing     REG_BINARY, 36 bytes   (no such value)\n"
          "Display1_68092928ColorEx       differs     REG_BINARY, 60 bytes   REG_BINARY, 60 bytes; byte 36 is 0B, "
          "should be 0A\n"
          "MP_HueSat_40F0400_size_24      same        REG_BINARY, 36 bytes   REG_BINARY, 36 bytes\n"
          "\n"
          "Verdict: 4 of the 7 values are not as a start of the service would write them: ApplicationLaunchMode "
          "(differs), EnableTooltips (wrong type), MP_HueSat_4070400_size_24 (missing), Display1_68092928ColorEx "
          "(differs); a restart of the service writes them again (exit code 1).\n",
      run.output);
}

// The check plans in the control set a start would use: the one
// Select\Current names, else 001. Set 2 holds what a start there writes
// (with set P, its own brink value); set 1 holds set A's values.
class SettingsCheckControlSetTest : public ControlSetLogTest {};

TEST_F(SettingsCheckControlSetTest, TheCheckLooksWhereAStartWould) {
  struct Case {
    const char* what;
    int current;  // Select\Current, 0: no such value
    int code;
    std::string key, controlSet, colourSet;  // the report's lines
  };
  const std::string set2 = "HKEY_LOCAL_MACHINE\\" + SetInstancePath(2, kAdapter);
  const std::string set1 = "HKEY_LOCAL_MACHINE\\" + SetInstancePath(1, kAdapter);
  const Case cases[] = {
      {"Current 2", 2, 0, "Key:         " + set2,
       "Control set: ControlSet002 (named by HKEY_LOCAL_MACHINE\\SYSTEM\\Select\\Current)",
       "Colour set:  P (HKEY_LOCAL_MACHINE\\" + SetInstancePath(2, kBrink) +
           " holds the binary value _oglapp_brink.exe)"},
      {"Current 1", 1, 0, "Key:         " + set1,
       "Control set: ControlSet001 (named by HKEY_LOCAL_MACHINE\\SYSTEM\\Select\\Current)",
       "Colour set:  A (no class's 0000 key holds the binary value _oglapp_brink.exe)"},
      {"no Current", 0, 0, "Key:         " + set1,
       "Control set: ControlSet001 (HKEY_LOCAL_MACHINE\\SYSTEM\\Select\\Current names none; a start then uses "
       "this one)",
       "Colour set:  A (no class's 0000 key holds the binary value _oglapp_brink.exe)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (int set : {1, 2}) {
      MakeControlSet(set);
      SetValue(SetInstancePath(set, kAdapter), "OSGammaRamp", REG_BINARY, Repeat(0x7F, 300));
      for (const ExpectedValue& e : SevenValues(set == 2))
        SetValue(SetInstancePath(set, kAdapter), e.name, e.type, HexBytes(e.hex));
    }
    SetValue(SetInstancePath(2, kBrink), "_oglapp_brink.exe", REG_BINARY, Repeat(1, 8));
    DeleteTree("SYSTEM\\Select");
    if (c.current) SetDwordValue("SYSTEM\\Select", "Current", c.current);
    CheckRun run = RunCheck();
    EXPECT_EQ(c.code, run.code) << run.output;
    for (const std::string& line : {c.key, c.controlSet, c.colourSet})
      EXPECT_NE(std::string::npos, run.output.find("\n" + line + "\n")) << line << "\n" << run.output;
  }
}

// A console start: the dispatcher is refused (1063), and the program says
// what it is instead of failing silently; arguments it does not know give
// the usage and a code that is none of the check's.
TEST_F(SettingsCheckTest, ConsoleStartsAndWrongArguments) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string start;
  };
  const Case cases[] = {
      {{}, 1063, "Quelmo " + ExpectedVersion() + " is a Windows service"},
      {{"CHECK"}, 2, "Quelmo " + ExpectedVersion() + " check"},
      {{"Check", "--JSON"},
       2,
       "{\"quelmoVersion\":\"" + ExpectedVersion() + "\",\"verdict\":\"noAdapterKey\",\"exitCode\":2,"},
      {{"check", "--json", "--json"}, 87, "Usage: quelmo.exe check [--json]"},
      {{"--json"}, 87, "Usage: quelmo.exe check [--json]"},
      {{"--json", "check"}, 87, "Usage: quelmo.exe check [--json]"},
      {{"check", "json"}, 87, "Usage: quelmo.exe check [--json]"},
      {{"check", "/json"}, 87, "Usage: quelmo.exe check [--json]"},
      {{"chek"}, 87, "Usage: quelmo.exe check"},
      {{"check", "now"}, 87, "Usage: quelmo.exe check"},
      {{"/?"}, 87, "Usage: quelmo.exe check"},
      {{""}, 87, "Usage: quelmo.exe check"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    ProgramRun run = RunQuelmo(c.args);
    EXPECT_EQ(c.code, run.code);
    EXPECT_EQ(c.start, run.output.substr(0, c.start.size()));
    EXPECT_FALSE(FileExists(kLogFileName));
  }
}

}  // namespace
