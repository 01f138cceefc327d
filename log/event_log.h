// The Windows Event Log: events of the source "Quelmo" in the Application
// log, where fleets collect them. The checkpoint log stays the service's
// trace; an event says how a start ended. The event log may be missing (not
// yet started at boot, or disabled) or refuse a report: then nothing
// changes for the job or the service, and the event is simply not there.
#pragma once

#include <cstddef>
#include <string>

#include "log/error_text.h"
#include "log/event_ids.h"
#include "platform.h"

// The source name, as registered by the installers.
extern const char kEventSource[];


// Reports one event (type EVENTLOG_*_TYPE, one of the IDs of event_ids.h,
// count insertion strings, the version added after them) and returns once
// the event log has answered; true when it took the event. Leaves
// GetLastError as it was. For threads that may wait on the event log: the
// worker, and ServiceMain (never the control handler, which must return at
// once).
bool ReportServiceEvent(WORD type, DWORD id, const char* const* strings, WORD count);

// One outcome event per start, between the job and a stop that gave up
// waiting for it (both would report otherwise). The job calls
// ClaimStartOutcome before it reports: false only when a stop has given up
// on it. The stop calls AbandonStartOutcome: true, and the job reports
// nothing after it, only when the job had not begun reporting since
// ResetStartOutcome.
bool ClaimStartOutcome();
bool AbandonStartOutcome();
void ResetStartOutcome();
