// The event that says the service stopped itself, and why: the step or
// status report that failed, its error code and the code's text.
#include <cstdio>
#include <string>

#include "log/event_log.h"
#include "service.h"

void ReportStoppedItself(const char* step, DWORD error) {
  char code[16];
  std::snprintf(code, sizeof code, "%u", static_cast<unsigned>(error));
  const std::string text = FormatErrorText(error);
  const char* strings[] = {step, code, text.c_str()};
  ReportServiceEvent(EVENTLOG_ERROR_TYPE, kEventStoppedItself, strings, 3);
}
