// What quelmo.exe does when a person or a management agent starts it rather
// than the service control manager: the check, the usage, and a word on
// what the program is.
#pragma once

// The exit code of a wrong argument: ERROR_INVALID_PARAMETER, none of the
// check's 0 to 4.
const int kUsageExitCode = 87;

// main's body. With arguments it runs the command they name ("check" or
// "check --json", in any letter case) and never calls the service control
// manager. Without, it runs the service;
// when the dispatcher says the process was not started as a service
// (ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) it says what the program is and
// how to use it, and gives that code back as today. All output goes to
// standard output through WriteCheckOutput (console_output.h).
int RunProgram(int argc, char** argv);

// Runs the check and prints its report, or with json its JSON object and a
// line break; the verdict is the exit code.
int RunCheckCommand(bool json);
