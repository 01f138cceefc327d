// The event that says the service stopped itself, and why: the step or
// status report that failed, its error code and the code's text.
#include <cstdio>

#include "log/event_log.h"
#include "service.h"

void ReportStoppedItself(const char* step, DWORD error, bool mayWait) {
  char code[16];
  std::snprintf(code, sizeof code, "%u", static_cast<unsigned>(error));
  char text[kErrorTextSize];
  FormatErrorText(error, text);
  const char* strings[] = {step, code, text};
  if (mayWait)
    ReportServiceEvent(EVENTLOG_ERROR_TYPE, kEventStoppedItself, strings, 3);
  else
    PostServiceEvent(EVENTLOG_ERROR_TYPE, kEventStoppedItself, strings, 3);
}
