// The Windows Event Log: events of the source "Quelmo" in the Application
// log, where fleets collect them. The checkpoint log stays the service's
// trace; an event says how a start ended. The event log may be missing (not
// yet started at boot, or disabled) or refuse a report: then nothing
// changes for the job or the service, and the event is simply not there.
#pragma once

#include <cstddef>

#include "log/event_ids.h"
#include "platform.h"

// The source name, as registered by the installers.
extern const char kEventSource[];

// Size of the buffer that receives an error's text, NUL included.
const size_t kErrorTextSize = 256;

// The system's text for an error code, without its line break, or "no text
// for this code" when the system has none. Leaves GetLastError as it was.
void FormatErrorText(DWORD code, char text[kErrorTextSize]);

// Reports one event (type EVENTLOG_*_TYPE, one of the IDs of event_ids.h,
// count insertion strings) and returns once the event log has answered;
// true when it took the event. Leaves GetLastError as it was. For threads
// that may wait on the event log: the worker, and ServiceMain once start-up
// has failed.
bool ReportServiceEvent(WORD type, DWORD id, const char* const* strings, WORD count);

// The same on a thread of its own, for the control handler, which must not
// wait on the event log. The strings are copied. An event whose thread
// cannot be started is dropped. Leaves GetLastError as it was.
void PostServiceEvent(WORD type, DWORD id, const char* const* strings, WORD count);

// Posted events whose thread has not finished yet: the process's end waits a
// bounded time for them, as for the stop's last log line.
int EventsUnderway();
