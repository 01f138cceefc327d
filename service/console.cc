#include "console.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "console_output.h"
#include "display/settings_check.h"
#include "service.h"
#include "version/version_text.h"

namespace {

// Windows commands ignore letter case; so does this one.
bool IsCommand(const char* argument, const char* command) {
  for (; *argument && *command; ++argument, ++command)
    if (std::tolower(static_cast<unsigned char>(*argument)) != *command) return false;
  return *argument == '\0' && *command == '\0';
}

// Formats as printf does and writes it through the one writing seam.
void PrintfOutput(const char* format, ...) {
  va_list args, again;
  va_start(args, format);
  va_copy(again, args);
  int length = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string text(length > 0 ? length : 0, '\0');
  if (length > 0) std::vsnprintf(&text[0], text.size() + 1, format, again);
  va_end(again);
  WriteCheckOutput(text, false);
}

void PrintUsage() {
  PrintfOutput(
      "Usage: quelmo.exe check [--json]\n"
      "\n"
      "  check   Tells whether this PC holds the display settings a start of the service\n"
      "          writes, as a start would find and choose them now. Writes nothing: no\n"
      "          value, no log line and no event, and does not touch the service. When\n"
      "          a value is not right it also opens the adapter's key for setting\n"
      "          values, and closes it at once, to test whether a start could write.\n"
      "          Exit code 0: every value is as a start writes it; 1: a value differs,\n"
      "          is missing or has the wrong type, and a restart of the service writes\n"
      "          it; 2: no display adapter settings key; 3: the check could not read\n"
      "          what it needs; 4: a value is not right and this account may not set\n"
      "          values in the key, so a restart would not write it (run the check as\n"
      "          administrator or as SYSTEM, the service's account, to tell for\n"
      "          certain).\n"
      "  --json  Prints the result as one JSON object instead, with the same exit\n"
      "          codes.\n"
      "\n"
      "Any other argument prints this and exits with %d. Without arguments quelmo.exe\n"
      "is the service Quelmo, started by the service control manager.\n",
      kUsageExitCode);
}

void PrintAbout() {
  PrintfOutput(
      "Quelmo %s is a Windows service: at each start it writes the display adapter's\n"
      "settings to the registry, then idles. The service control manager starts it;\n"
      "started from a console without arguments it does nothing.\n"
      "\n"
      "To install it, from a Command Prompt run as administrator, in its folder:\n"
      "    install.cmd /start\n"
      "or install the package: msiexec /i quelmo-%s-x64.msi\n"
      "\n"
      "To see whether this PC holds the settings a start writes:\n"
      "    quelmo.exe check\n",
      kVersionText, kVersionText);
}

}  // namespace

int RunCheckCommand(bool json) {
  SettingsCheck check;
  CheckDisplaySettings(&check);
  if (json)
    WriteCheckOutput(FormatSettingsCheckJson(check) + "\n", true);
  else
    WriteCheckOutput("Quelmo " + std::string(kVersionText) + " check\n\n" + FormatSettingsCheck(check), false);
  return check.verdict;
}

int RunProgram(int argc, char** argv) {
  if (argc > 1) {
    if (argc == 2 && IsCommand(argv[1], "check")) return RunCheckCommand(false);
    if (argc == 3 && IsCommand(argv[1], "check") && IsCommand(argv[2], "--json")) return RunCheckCommand(true);
    PrintUsage();
    return kUsageExitCode;
  }
  // The dispatcher comes first, as always: a start by the service control
  // manager is neither delayed nor changed. Its refusal is the platform's
  // documented sign of a console start.
  int rc = RunServiceProcess();
  if (rc == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) PrintAbout();
  return rc;
}
