// The service host's own steps on a run whose lock the caller holds; for
// service/'s files only.
#pragma once

#include "service.h"

// Sends one whole status report: own process, this state, the accepted
// controls for it, the exit code and the service-specific code that goes
// with it, checkpoint and wait hint. The platform's result.
BOOL SendStatus(SERVICE_STATUS_HANDLE handle, DWORD state, DWORD waitHint, DWORD checkPoint, DWORD win32ExitCode);

// The same on the run's handle, with its lock held: nothing is sent once
// the run is closing (its SERVICE_STOPPED is the last report) or before the
// handle is known (FALSE, with ERROR_INVALID_HANDLE).
BOOL SendStatusLocked(ServiceRun* run, DWORD state, DWORD waitHint, DWORD checkPoint, DWORD win32ExitCode);

// True once a stop has begun (asked for or the service's own), read under
// the run's lock: what the job asks before its first write.
bool StopHasBegun(ServiceRun* run);

// BeginSelfStop with the lock held.
void BeginSelfStopLocked(ServiceRun* run, const char* step, DWORD error, bool killService);
