#include "console.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "console_output.h"
#include "display/settings_check.h"
#include "service.h"
#include "version/version.h"

namespace {

#define QUELMO_STR2(x) #x
#define QUELMO_STR(x) QUELMO_STR2(x)
const char kVersion[] = QUELMO_STR(QUELMO_VERSION_MAJOR) "." QUELMO_STR(QUELMO_VERSION_MINOR) "." QUELMO_STR(
    QUELMO_VERSION_PATCH) "." QUELMO_STR(QUELMO_VERSION_BUILD);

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
      "Usage: quelmo.exe check\n"
      "\n"
      "  check   Tells whether this PC holds the display settings a start of the service\n"
      "          writes, as a start would find and choose them now. Reads only: writes no\n"
      "          value, no log line and no event, and does not touch the service.\n"
      "          Exit code 0: every value is as a start writes it; 1: a value differs, is\n"
      "          missing or has the wrong type; 2: no display adapter settings key;\n"
      "          3: the check could not read what it needs.\n"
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
      kVersion, kVersion);
}

}  // namespace

int RunCheckCommand() {
  SettingsCheck check;
  CheckDisplaySettings(&check);
  std::string report = FormatSettingsCheck(check);
  WriteCheckOutput("Quelmo " + std::string(kVersion) + " check\n\n" + report, false);
  return check.verdict;
}

int RunProgram(int argc, char** argv) {
  if (argc > 1) {
    if (argc == 2 && IsCommand(argv[1], "check")) return RunCheckCommand();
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
