// The ways a start can fail, each with all it leaves: the checkpoint lines,
// the status reports and the one event. Written out by hand, so that a
// wrong product fails the tests that use it.
#pragma once

#include <string>
#include <vector>

#include "platform.h"
#include "tests/test_support.h"

struct StartUpFailure {
  const char* what;
  // The call made to fail: the nth of that name, once, with this error.
  const char* call;
  int nth;
  DWORD error;
  // When not 0, every point of the seam the failing thread passes after the
  // failure leaves this error, as a log write may on Windows (opening the
  // existing log for appending leaves ERROR_ALREADY_EXISTS): the code
  // reported must still be the failure's.
  DWORD errorOfTheLogWrite;
  std::vector<std::string> lines;  // after the log's header
  // Empty when ServiceMain never got a status handle: then nothing
  // releases the dispatcher.
  std::vector<std::string> reports;
  std::string event;  // "type id|string|string..."
};

inline const std::vector<StartUpFailure>& StartUpFailures() {
  static const std::vector<std::string> sm = {"Chpoint ServiceMain 1", "Chpoint ServiceMain 2",
                                              "Chpoint ServiceMain 3", "Chpoint ServiceMain 4",
                                              "Chpoint ServiceMain 5"};
  auto first = [](size_t n, std::vector<std::string> more = {}) {
    std::vector<std::string> lines(sm.begin(), sm.begin() + n);
    lines.insert(lines.end(), more.begin(), more.end());
    return lines;
  };
  static const std::string kill = "Chpoint Kill Service !!!";
  static const std::string pending1 = "START_PENDING controls 8 exit 0 checkpoint 1 hint 3000";
  static const std::string pending2 = "START_PENDING controls 8 exit 0 checkpoint 2 hint 1000";
  static const std::string running = "RUNNING controls 13 exit 0 checkpoint 0 hint 0";
  // A self-stop's exit code is the failing call's error.
  static const std::string invalidDataStop = "STOPPED controls 13 exit 13 checkpoint 0 hint 0";
  static const std::string noMemory = "STOPPED controls 13 exit 8 checkpoint 0 hint 0";
  static const std::string stoppedItself = "1 0xC0000067|";
  // Every event ends with the version.
  static const std::string invalidData = "|13|The data is invalid.|" + ExpectedVersion();
  static const std::string outOfMemory =
      "|8|Not enough memory resources are available to process this command.|" + ExpectedVersion();
  static const std::vector<StartUpFailure> failures = {
      {"handler not registered", "RegisterServiceCtrlHandlerA", 1, ERROR_INVALID_PARAMETER, 0, first(1), {},
       stoppedItself + "registering the control handler|87|The parameter is incorrect.|" + ExpectedVersion()},
      {"first start-pending report refused", "SetServiceStatus", 1, ERROR_INVALID_DATA, 0, first(2, {kill}),
       {pending1 + " refused", invalidDataStop}, stoppedItself + "the first start-pending report" + invalidData},
      // Creation failures are reported as failures, with the reason.
      {"stop event not created", "CreateEventA", 1, ERROR_NOT_ENOUGH_MEMORY, 0, first(3), {pending1, noMemory},
       stoppedItself + "creating the stop event" + outOfMemory},
      {"second start-pending report refused", "SetServiceStatus", 2, ERROR_INVALID_DATA, 0, first(4, {kill}),
       {pending1, pending2 + " refused", invalidDataStop}, stoppedItself + "the second start-pending report" + invalidData},
      {"running report refused", "SetServiceStatus", 3, ERROR_INVALID_DATA, 0, first(4, {kill}),
       {pending1, pending2, running + " refused", invalidDataStop}, stoppedItself + "the running report" + invalidData},
      // With no error code to give: ERROR_SERVICE_SPECIFIC_ERROR and the
      // service's own code 1.
      {"running report refused without an error code", "SetServiceStatus", 3, NO_ERROR, 0, first(4, {kill}),
       {pending1, pending2, running + " refused", "STOPPED controls 13 exit 1066 specific 1 checkpoint 0 hint 0"},
       stoppedItself + "the running report|0|The operation completed successfully.|" + ExpectedVersion()},
      {"worker thread not created", "CreateThread", 1, ERROR_NOT_ENOUGH_MEMORY, 0,
       first(5, {"Chpoint Start Thread fail"}), {pending1, pending2, running, noMemory},
       stoppedItself + "starting the worker thread" + outOfMemory},
      {"worker thread not created, and the log write sets another error", "CreateThread", 1,
       ERROR_NOT_ENOUGH_MEMORY, ERROR_ALREADY_EXISTS, first(5, {"Chpoint Start Thread fail"}),
       {pending1, pending2, running, noMemory}, stoppedItself + "starting the worker thread" + outOfMemory},
  };
  return failures;
}
