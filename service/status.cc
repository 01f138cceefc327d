// Status reports. Every report is built whole and sent under one lock,
// together with the state it depends on, so that the three threads never
// send reports out of order: no start-up report follows a stop, and no
// report at all follows an accepted SERVICE_STOPPED (the process may be
// ended at any moment after it).
#include <cstdio>

#include "service.h"

std::atomic<SERVICE_STATUS_HANDLE> StatusHandle{nullptr};
std::atomic<DWORD> CurrentState{0};

namespace {

SRWLOCK StateLock = SRWLOCK_INIT;
// Written under StateLock; set by a stop control or KillService.
bool StopBegun = false;
// Written under StateLock; set once SERVICE_STOPPED has been accepted.
bool StoppedAccepted = false;

// The start-up report's name in the stopped-itself event.
const char* StartupReportName(DWORD state, DWORD checkPoint) {
  if (state == SERVICE_RUNNING) return "the running report";
  return checkPoint == 1 ? "the first start-pending report" : "the second start-pending report";
}

// Caller holds StateLock.
BOOL SendLocked(DWORD state, DWORD waitHint, DWORD checkPoint, DWORD win32ExitCode) {
  SERVICE_STATUS status;
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  status.dwControlsAccepted = ControlsAccepted(state);
  status.dwWin32ExitCode = win32ExitCode;
  status.dwServiceSpecificExitCode = 0;
  status.dwCheckPoint = checkPoint;
  status.dwWaitHint = waitHint;
  BOOL sent = SetServiceStatus(StatusHandle.load(), &status);
  if (sent && state == SERVICE_STOPPED) StoppedAccepted = true;
  return sent;
}

}  // namespace

DWORD ControlsAccepted(DWORD state) {
  if (state == SERVICE_START_PENDING) return SERVICE_ACCEPT_PARAMCHANGE;
  return SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_PARAMCHANGE;
}

void ResetServiceStatusState() {
  AcquireSRWLockExclusive(&StateLock);
  StopBegun = false;
  StoppedAccepted = false;
  StatusHandle = nullptr;
  CurrentState = SERVICE_START_PENDING;
  ReleaseSRWLockExclusive(&StateLock);
}

BOOL ReportServiceStatus(DWORD state, DWORD waitHint, DWORD checkPoint, DWORD win32ExitCode) {
  AcquireSRWLockExclusive(&StateLock);
  bool silenced = StoppedAccepted;
  BOOL sent = silenced ? FALSE : SendLocked(state, waitHint, checkPoint, win32ExitCode);
  ReleaseSRWLockExclusive(&StateLock);
  if (!sent && !silenced) KillService();
  return sent;
}

bool ReportStartupStatus(DWORD state, DWORD waitHint, DWORD checkPoint) {
  AcquireSRWLockExclusive(&StateLock);
  bool silenced = StopBegun;
  BOOL sent = FALSE;
  DWORD error = NO_ERROR;
  if (!silenced) {
    if (state == SERVICE_RUNNING) CurrentState = SERVICE_RUNNING;
    sent = SendLocked(state, waitHint, checkPoint, NO_ERROR);
    if (!sent) error = GetLastError();
  }
  ReleaseSRWLockExclusive(&StateLock);
  if (!sent && !silenced) {
    // ServiceMain's thread: the event may be waited for before the stop.
    ReportStoppedItself(StartupReportName(state, checkPoint), error, true);
    KillService();
  }
  return sent != FALSE;
}

void ReportCurrentStatus(DWORD control) {
  AcquireSRWLockExclusive(&StateLock);
  // A control can reach the handler as soon as it is registered, before
  // ServiceMain holds the status handle: there is nothing to answer it on,
  // and a report on no handle would fail and stop the service.
  bool silenced = StoppedAccepted || StatusHandle.load() == nullptr;
  BOOL sent = silenced ? FALSE : SendLocked(CurrentState.load(), 0, 0, NO_ERROR);
  DWORD error = sent ? NO_ERROR : GetLastError();
  ReleaseSRWLockExclusive(&StateLock);
  if (!sent && !silenced) {
    char step[64];
    std::snprintf(step, sizeof step, "the answer to control 0x%x", static_cast<unsigned>(control));
    ReportStoppedItself(step, error, false);
    KillService();
  }
}

bool ReportStopPending() {
  AcquireSRWLockExclusive(&StateLock);
  StopBegun = true;
  CurrentState = SERVICE_STOP_PENDING;
  bool silenced = StoppedAccepted;
  BOOL sent = silenced ? FALSE : SendLocked(SERVICE_STOP_PENDING, 3000, 1, NO_ERROR);
  ReleaseSRWLockExclusive(&StateLock);
  if (!sent && !silenced) KillService();
  return sent != FALSE;
}

bool ReportStopped() {
  AcquireSRWLockExclusive(&StateLock);
  StopBegun = true;
  // Stopped once is stopped: a second KillService (a refused stop-pending
  // report runs one before the stop's own) has nothing left to report.
  BOOL sent = StoppedAccepted ? TRUE : SendLocked(SERVICE_STOPPED, 0, 0, NO_ERROR);
  ReleaseSRWLockExclusive(&StateLock);
  return sent != FALSE;
}
