// quelmo.exe's text as it reaches a console, a redirected file and a JSON
// reader: the check's report with a French error text in every code page
// it can meet, the JSON escapes, and the usage and the word on what the
// program is through the same seam.
#include "console_output.h"

#include <string>
#include <type_traits>
#include <vector>

#include "host_control.h"
#include "service/console.h"
#include "tests/test_support.h"

namespace {

// Error 5 as a French Windows gives it, in its ANSI code page 1252, with
// every accent of the tables and a euro sign, which the OEM pages lack.
const char kFrenchAnsi[] =
    "Acc\xE8s refus\xE9 : \xE0 \xE7"
    "a, \xEAtre, h\xF4te, o\xF9, \xC9"
    "cole, 5 \x80.";

struct Where {
  host::StdOutput output;
  UINT consolePage;
  UINT ansi;
  UINT oem;
};

// What one run wrote, from offsets taken before it.
struct Written {
  std::u16string console;
  std::string bytes;
};

class ConsoleOutputTest : public ClassRootLogTest {
 protected:
  void TearDown() override {
    EXPECT_EQ(std::vector<std::string>{}, host::ScheduleFailures()) << "the layer's code pages were misused";
    ClassRootLogTest::TearDown();
  }

  // Runs quelmo.exe with these arguments where this says, and gives back
  // its exit code and what it wrote.
  static int Run(const Where& where, std::vector<std::string> args, Written* written) {
    host::SetStdOutput(where.output, where.consolePage);
    host::SetCodePages(where.ansi, where.oem);
    size_t consoleBefore = host::ConsoleText().size(), bytesBefore = host::StdOutputBytes().size();
    args.insert(args.begin(), "quelmo.exe");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    int code = RunProgram(static_cast<int>(args.size()), argv.data());
    written->console = host::ConsoleText().substr(consoleBefore);
    written->bytes = host::StdOutputBytes().substr(bytesBefore);
    return code;
  }
};

// Every "\n" comes after a "\r", and there is at least one.
template <typename Text>
bool EndsLinesInCrLf(const Text& text) {
  size_t lines = 0;
  for (size_t i = 0; i < text.size(); ++i)
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r'))
      return false;
    else if (text[i] == '\n')
      ++lines;
  return lines > 0;
}

// The text holds this fragment once, and nothing outside ASCII but it.
template <typename Text>
::testing::AssertionResult OnlyOutsideAscii(const Text& text, const Text& fragment) {
  size_t at = text.find(fragment);
  if (fragment.empty() || at == Text::npos) return ::testing::AssertionFailure() << "the error text is not there";
  Text rest = text.substr(0, at) + text.substr(at + fragment.size());
  for (auto c : rest)
    if (static_cast<typename std::make_unsigned<typename Text::value_type>::type>(c) >= 0x80)
      return ::testing::AssertionFailure() << "a character outside ASCII beside the error text";
  return ::testing::AssertionSuccess();
}

// The check's report where the class root may not be listed: its verdict
// holds the system's text for error 5.
TEST_F(ConsoleOutputTest, AFrenchErrorTextReadsRightWhereverTheReportGoes) {
  struct Case {
    const char* what;
    Where where;
    std::u16string console;  // the error text as WriteConsoleW must write it; "": nothing that way
    std::string bytes;       // as WriteFile must write it; "": nothing that way
  };
  const Case cases[] = {
      {"a console of page 850",
       {host::kStdOutputConsole, 850, 1252, 850},
       u"Accès refusé : à ça, être, hôte, où, École, 5 €.",
       ""},
      {"redirected from a console of page 850",
       {host::kStdOutputRedirected, 850, 1252, 437},
       u"",
       "Acc\x8As refus\x82 : \x85 \x87"
       "a, \x88tre, h\x93te, o\x97, \x90"
       "cole, 5 ?."},
      {"redirected by a process without a console, OEM page 437",
       {host::kStdOutputNoConsole, 65001, 1252, 437},
       u"",
       "Acc\x8As refus\x82 : \x85 \x87"
       "a, \x88tre, h\x93te, o\x97, \x90"
       "cole, 5 ?."},
      {"redirected from a console of page 65001",
       {host::kStdOutputRedirected, 65001, 1252, 850},
       u"",
       "Acc\xC3\xA8s refus\xC3\xA9 : \xC3\xA0 \xC3\xA7"
       "a, \xC3\xAAtre, h\xC3\xB4te, o\xC3\xB9, \xC3\x89"
       "cole, 5 "
       "\xE2\x82\xAC."},
      {"redirected from a console of a page the system cannot convert to",
       {host::kStdOutputRedirected, 1200, 1252, 850},
       u"",
       kFrenchAnsi},
  };
  host::SetSystemText(ERROR_ACCESS_DENIED, std::string(kFrenchAnsi) + "\r\n");
  RefuseRights(ClassRootPath(), KEY_ENUMERATE_SUB_KEYS);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Written written;
    EXPECT_EQ(3, Run(c.where, {"check"}, &written));
    if (!c.console.empty()) {
      EXPECT_TRUE(OnlyOutsideAscii(written.console, u"error 5: " + c.console));
      EXPECT_TRUE(EndsLinesInCrLf(written.console));
      EXPECT_EQ("", written.bytes);
    } else {
      EXPECT_TRUE(OnlyOutsideAscii(written.bytes, "error 5: " + c.bytes));
      EXPECT_TRUE(EndsLinesInCrLf(written.bytes));
      EXPECT_EQ(u"", written.console);
    }
  }
}

// JSON: every character outside ASCII as an escape of each UTF-16 unit,
// the same bytes whatever page reads them.
TEST_F(ConsoleOutputTest, JsonIsPureAsciiWithEscapes) {
  struct Case {
    const char* what;
    Where where;
    std::string ansiText;
    std::string json;  // what must come out, as ASCII
  };
  const std::string french = "{\"error\": \"Acc\xE8s refus\xE9, 5 \x80\"}\n";
  const std::string frenchJson = "{\"error\": \"Acc\\u00E8s refus\\u00E9, 5 \\u20AC\"}\r\n";
  const Case cases[] = {
      {"on a console of page 850", {host::kStdOutputConsole, 850, 1252, 850}, french, frenchJson},
      {"redirected from a console of page 850", {host::kStdOutputRedirected, 850, 1252, 850}, french, frenchJson},
      {"redirected from a console of page 65001", {host::kStdOutputRedirected, 65001, 1252, 850}, french, frenchJson},
      {"redirected without a console", {host::kStdOutputNoConsole, 0, 1252, 437}, french, frenchJson},
      // An ANSI page of UTF-8 (Windows' "beta" setting) gives characters
      // outside the BMP: two escapes, a surrogate pair.
      {"a character outside the BMP",
       {host::kStdOutputRedirected, 850, 65001, 850},
       "{\"name\": \"caf\xC3\xA9 \xF0\x9F\x98\x80\"}\n",
       "{\"name\": \"caf\\u00E9 \\uD83D\\uDE00\"}\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    host::SetStdOutput(c.where.output, c.where.consolePage);
    host::SetCodePages(c.where.ansi, c.where.oem);
    size_t consoleBefore = host::ConsoleText().size(), bytesBefore = host::StdOutputBytes().size();
    WriteCheckOutput(c.ansiText, true);
    std::u16string console = host::ConsoleText().substr(consoleBefore);
    std::string bytes = host::StdOutputBytes().substr(bytesBefore);
    if (c.where.output == host::kStdOutputConsole) {
      EXPECT_EQ(std::u16string(c.json.begin(), c.json.end()), console);
      EXPECT_EQ("", bytes);
    } else {
      EXPECT_EQ(c.json, bytes);
      EXPECT_EQ(u"", console);
    }
  }
}

// The usage and the word on what the program is take the same way: on a
// console, as UTF-16.
TEST_F(ConsoleOutputTest, UsageAndAboutGoThroughTheSameSeam) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::u16string start;
  };
  const Case cases[] = {
      {{"chek"}, kUsageExitCode, u"Usage: quelmo.exe check [--json]\r\n"},
      {{}, ERROR_FAILED_SERVICE_CONTROLLER_CONNECT, u"Quelmo "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    Written written;
    EXPECT_EQ(c.code, Run({host::kStdOutputConsole, 850, 1252, 850}, c.args, &written));
    EXPECT_EQ(c.start, written.console.substr(0, c.start.size()));
    EXPECT_TRUE(EndsLinesInCrLf(written.console));
    EXPECT_EQ("", written.bytes);
  }
}

}  // namespace
