// quelmo.exe check --json on a table of registries: the output is one line
// of strict JSON with exactly the documented fields in their order, its
// exitCode is the process's, and every field says what the text report and
// the check's own result say: the same sentence, key, colour set and value
// states, so a fleet tool reading either learns the same.
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "display/settings_check.h"
#include "host_control.h"
#include "tests/check_fixture.h"
#include "tests/expected_settings.h"
#include "tests/json.h"
#include "tests/test_support.h"

namespace {

const char kClassRootText[] = "HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001\\Control\\Class";

// The text after "<start>" on the report's line that starts so, without the
// line break; "-" when there is no such line.
std::string LineAfter(const std::string& report, const std::string& start) {
  size_t at = report.find("\n" + start);
  if (at == std::string::npos) return "-";
  at += 1 + start.size();
  return report.substr(at, report.find('\n', at) - at);
}

// The colour set line's parentheses: "A (reason)" gives "reason".
std::string ColourReason(const std::string& report) {
  std::string line = LineAfter(report, "Colour set:  ");
  if (line == "-") return line;
  return line.substr(3, line.size() - 4);
}

std::string Describe(const JsonValue* v) {
  if (!v) return "(absent)";
  switch (v->kind) {
    case JsonValue::kNull: return "null";
    case JsonValue::kBool: return v->boolean ? "true" : "false";
    case JsonValue::kNumber: return std::to_string(static_cast<long long>(v->number));
    case JsonValue::kString: return "\"" + v->text + "\"";
    default: return "(compound)";
  }
}

class SettingsCheckJsonTest : public ClassRootLogTest {
 protected:
  void TearDown() override {
    host::SetCallHook(nullptr);
    host::ClearFaults();
    ClassRootLogTest::TearDown();
  }
};

// The reader the tests rely on is strict: what it refuses, the product
// must not print.
TEST(StrictJsonTest, RefusesWhatJsonDoesNotAllow) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {"{\"a\":[1,-0.5e+3,true,false,null,\"\\u00e9\\\\\\\"\\n\"]}\n", true},
      {"{\"a\":1,}", false},
      {"[1,]", false},
      {"{'a':1}", false},
      {"01", false},
      {"1.", false},
      {"\"\\x41\"", false},
      {"\"a\tb\"", false},
      {"\"\\ud800\"", false},
      {"{\"a\":1,\"a\":2}", false},
      {"{} {}", false},
      {"", false},
      {"\"\\u00e\"", false},
      {"{\"a\" 1}", false},
      {"nul", false},
      {"\v1", false},
  };
  for (const Case& c : cases) {
    JsonValue value;
    std::string error;
    EXPECT_EQ(c.ok, ParseJson(c.text, &value, &error)) << c.text << " " << error;
  }
}

TEST_F(SettingsCheckJsonTest, EachFieldSaysWhatTheReportSays) {
  struct Case {
    std::string what;
    std::function<void()> build;
    int code;
    std::string verdict;
    std::string colourSet;    // "A", "P" or "null"
    std::string certain;      // colourSetCertain: "true", "false" or "null"
    std::string keyWritable;  // "true", "false" or "null"
    std::string states;       // the values' states, "" for none listed
    std::function<void()> arm = [] {};
  };
  const std::string allSame = "same,same,same,same,same,same,same,";
  const std::vector<Case> cases = {
      {"passes, set A", [] { WriteAsAStart(false); }, 0, "passes", "A", "true", "null", allSame},
      {"passes, set P, Select naming set 1",
       [] {
         WriteAsAStart(true);
         SetDwordValue("SYSTEM\\Select", "Current", 1);
       },
       0, "passes", "P", "true", "null", allSame},
      {"differs",
       [] {
         WriteAsAStart(false);
         SetDwordValue(Adapter(), "ApplicationLaunchMode", 2);
       },
       1, "differs", "A", "true", "true", "same,differs,same,same,same,same,same,"},
      {"missing",
       [] {
         WriteAsAStart(true);
         DeleteValue(Adapter(), "Display1_68092928ColorEx");
       },
       1, "differs", "P", "true", "true", "same,same,same,same,same,missing,same,"},
      {"wrong type",
       [] {
         WriteAsAStart(false);
         SetStringValue(Adapter(), "EnableTooltips", "no");
       },
       1, "differs", "A", "true", "true", "same,same,wrongType,same,same,same,same,"},
      {"no adapter key", [] { SetDwordValue(InstancePath(kBrink), "Other", 1); }, 2, "noAdapterKey", "null", "null",
       "null", ""},
      {"could not read: the class root refused",
       [] {
         WriteAsAStart(false);
         RefuseRights(ClassRootPath(), KEY_ENUMERATE_SUB_KEYS);
       },
       3, "couldNotRead", "null", "null", "null", ""},
      {"could not read: a value refused", [] { WriteAsAStart(false); }, 3, "couldNotRead", "A", "true", "null",
       "same,same,same,unreadable,same,same,same,",
       [] {
         host::FailCallWhere(
             "RegQueryValueExA",
             [](const host::CallInfo& call) { return call.valueName == "Display1_67568640ColorEx"; }, false,
             ERROR_ACCESS_DENIED);
       }},
      {"could not read: the key vanishes before its values are read", [] { WriteAsAStart(false); }, 3, "couldNotRead",
       "A", "true", "null", "",
       [] {
         // Before the brink search's last query (the third RegGetValueA,
         // after Select\Current's and the adapter class's: the decoy's), so
         // that search finishes and the check's open finds no key.
         host::SetCallHook([](const char* call, int before) {
           if (std::string(call) == "RegGetValueA" && before == 2) DeleteTree(Adapter());
         });
       }},
      {"could not read: the brink search could not finish",
       [] {
         WriteAsAStart(false);
         SetDwordValue(InstancePath(kBrink), "Other", 1);
         RefuseRights(InstancePath(kBrink), KEY_QUERY_VALUE);
       },
       3, "couldNotRead", "A", "false", "null", allSame},
      {"cannot write",
       [] {
         WriteAsAStart(true);
         SetDwordValue(Adapter(), "AppmodeSelectionDialogVisible", 1);
         RefuseRights(Adapter(), KEY_SET_VALUE);
       },
       4, "cannotWrite", "P", "true", "false", "differs,same,same,same,same,same,same,"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each of the three looks at the registry afresh: a case may change it.
    auto prepare = [&c] {
      StartAfresh();
      c.build();
      host::ResetCallCounts();
      c.arm();
    };
    prepare();
    ProgramRun text = RunQuelmo({"check"});
    prepare();
    ProgramRun json = RunQuelmo({"check", "--json"});
    prepare();
    SettingsCheck check;
    CheckDisplaySettings(&check);
    host::SetCallHook(nullptr);
    host::ClearFaults();

    ASSERT_FALSE(json.output.empty());
    EXPECT_EQ(json.output.size() - 1, json.output.find('\n')) << "not one line: " << json.output;
    JsonValue root;
    std::string error;
    ASSERT_TRUE(ParseJson(json.output, &root, &error)) << error << "\n" << json.output;
    ASSERT_EQ(JsonValue::kObject, root.kind);
    std::string names;
    for (const auto& member : root.members) names += member.first + ",";
    EXPECT_EQ(
        "quelmoVersion,verdict,exitCode,summary,controlSet,controlSetFromSelect,classRoot,key,colourSet,"
        "colourSetCertain,colourSetReason,keyWritable,values,",
        names);

    EXPECT_EQ(c.code, json.code);
    EXPECT_EQ(c.code, text.code);
    EXPECT_EQ("\"" + ExpectedVersion() + "\"", Describe(root.Find("quelmoVersion")));
    EXPECT_EQ("\"" + c.verdict + "\"", Describe(root.Find("verdict")));
    EXPECT_EQ(std::to_string(json.code), Describe(root.Find("exitCode")));
    EXPECT_EQ("\"" + LineAfter(text.output, "Verdict: ") + "\"", Describe(root.Find("summary")));
    EXPECT_EQ("\"ControlSet001\"", Describe(root.Find("controlSet")));
    EXPECT_EQ(check.controlSetFromSelect ? "true" : "false", Describe(root.Find("controlSetFromSelect")));
    EXPECT_EQ(c.what.find("Select") != std::string::npos, check.controlSetFromSelect);
    EXPECT_EQ("\"" + std::string(kClassRootText) + "\"", Describe(root.Find("classRoot")));
    std::string key = LineAfter(text.output, "Key:         ");
    EXPECT_EQ(key.find("none found") == 0 ? "null" : "\"" + key + "\"", Describe(root.Find("key")));
    EXPECT_EQ(c.colourSet == "null" ? "null" : "\"" + c.colourSet + "\"", Describe(root.Find("colourSet")));
    EXPECT_EQ(c.colourSet == "null" ? "-" : c.colourSet, LineAfter(text.output, "Colour set:  ").substr(0, 1));
    EXPECT_EQ(c.certain, Describe(root.Find("colourSetCertain")));
    std::string reason = ColourReason(text.output);
    EXPECT_EQ(reason == "-" ? "null" : "\"" + reason + "\"", Describe(root.Find("colourSetReason")));
    EXPECT_EQ(c.keyWritable, Describe(root.Find("keyWritable")));

    const JsonValue* values = root.Find("values");
    ASSERT_TRUE(values && values->kind == JsonValue::kArray);
    std::string states;
    for (size_t i = 0; i < values->items.size(); ++i) {
      SCOPED_TRACE(i);
      const JsonValue& v = values->items[i];
      ASSERT_LT(i, 7u);
      const ExpectedValue e = SevenValues(c.colourSet == "P")[i];
      const ValueCheck& got = check.values[i];
      states += v.Find("state") ? v.Find("state")->text + "," : "?,";
      EXPECT_EQ("\"" + std::string(kSevenValueNames[i]) + "\"", Describe(v.Find("name")));
      EXPECT_EQ(e.type == REG_DWORD ? "\"REG_DWORD\"" : "\"REG_BINARY\"", Describe(v.Find("expectedType")));
      EXPECT_EQ(std::to_string(e.hex.size() / 2), Describe(v.Find("expectedSize")));
      bool exists = got.state != kValueMissing && got.state != kValueUnreadable;
      EXPECT_EQ(exists ? "\"" + std::string(RegistryTypeName(got.type)) + "\"" : "null", Describe(v.Find("foundType")));
      EXPECT_EQ(exists ? std::to_string(got.size) : "null", Describe(v.Find("foundSize")));
      EXPECT_EQ(std::to_string(got.state == kValueUnreadable ? got.error : 0), Describe(v.Find("error")));
      EXPECT_EQ(7u, v.members.size());
    }
    EXPECT_EQ(c.states, states) << json.output;
    // The report's rows, where it has them, say the same.
    if (!values->items.empty()) {
      EXPECT_NE("-", LineAfter(text.output, std::string(kSevenValueNames[0]) + " "));
    } else {
      EXPECT_EQ("-", LineAfter(text.output, std::string(kSevenValueNames[0]) + " "));
    }
  }
  // A few found types pinned outright, not only against the check's result.
  RestoreRefusedRights();
  SetStringValue(Adapter(), "EnableTooltips", "no");
  ProgramRun json = RunQuelmo({"check", "--json"});
  EXPECT_NE(std::string::npos,
            json.output.find("{\"name\":\"EnableTooltips\",\"state\":\"wrongType\",\"expectedType\":\"REG_DWORD\","
                             "\"expectedSize\":4,\"foundType\":\"REG_SZ\",\"foundSize\":3,\"error\":0}"))
      << json.output;
}

// Quotes, backslashes and control characters in a text the system gives
// are escaped, and what the ANSI page holds beyond ASCII (é in 1252) leaves
// as \u escapes of its character: the JSON is ASCII whatever reads it.
TEST_F(SettingsCheckJsonTest, TextsAreEscaped) {
  WriteAsAStart(false);
  const std::string systemText = "Access \"refused\"\\here\tnow\x01 \xE9t\xE9\r\n";
  host::SetSystemText(ERROR_ACCESS_DENIED, systemText);
  host::FailCallWhere(
      "RegQueryValueExA", [](const host::CallInfo& call) { return call.valueName == "EnableTooltips"; }, false,
      ERROR_ACCESS_DENIED);
  ProgramRun run = RunQuelmo({"check", "--json"});
  EXPECT_EQ(3, run.code);
  EXPECT_NE(std::string::npos,
            run.output.find("error 5: Access \\\"refused\\\"\\\\here\\u0009now\\u0001 \\u00E9t\\u00E9 Running"))
      << run.output;
  EXPECT_NE(std::string::npos, run.output.find("\"key\":\"HKEY_LOCAL_MACHINE\\\\SYSTEM\\\\ControlSet001\\\\"));
  for (char c : run.output.substr(0, run.output.size() - 2)) {
    EXPECT_GE(static_cast<unsigned char>(c), 0x20);
    EXPECT_LT(static_cast<unsigned char>(c), 0x80);
  }
  JsonValue root;
  std::string error;
  ASSERT_TRUE(ParseJson(run.output, &root, &error)) << error;
  ASSERT_NE(nullptr, root.Find("summary"));
  EXPECT_NE(std::string::npos, root.Find("summary")->text.find("Access \"refused\"\\here\tnow\x01 \xC3\xA9t\xC3\xA9"));
}

}  // namespace
