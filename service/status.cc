// Status reports. Every report is built whole and sent under one lock,
// together with the state it depends on, so that the three threads never
// send reports out of order: no start-up report follows a stop, and no
// report but a stopped one follows an accepted SERVICE_STOPPED.
#include "service.h"

std::atomic<SERVICE_STATUS_HANDLE> StatusHandle{nullptr};
std::atomic<DWORD> CurrentState{0};

namespace {

SRWLOCK StateLock = SRWLOCK_INIT;
// Written under StateLock; set by a stop control or KillService.
bool StopBegun = false;
// Written under StateLock; set once SERVICE_STOPPED has been accepted.
bool StoppedAccepted = false;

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
  bool silenced = StoppedAccepted && state != SERVICE_STOPPED;
  BOOL sent = silenced ? FALSE : SendLocked(state, waitHint, checkPoint, win32ExitCode);
  ReleaseSRWLockExclusive(&StateLock);
  if (!sent && !silenced) KillService();
  return sent;
}

bool ReportStartupStatus(DWORD state, DWORD waitHint, DWORD checkPoint) {
  AcquireSRWLockExclusive(&StateLock);
  bool silenced = StopBegun;
  BOOL sent = FALSE;
  if (!silenced) {
    if (state == SERVICE_RUNNING) CurrentState = SERVICE_RUNNING;
    sent = SendLocked(state, waitHint, checkPoint, NO_ERROR);
  }
  ReleaseSRWLockExclusive(&StateLock);
  if (!sent && !silenced) KillService();
  return sent != FALSE;
}

void ReportCurrentStatus() {
  AcquireSRWLockExclusive(&StateLock);
  // A control can reach the handler as soon as it is registered, before
  // ServiceMain holds the status handle: there is nothing to answer it on,
  // and a report on no handle would fail and stop the service.
  bool silenced = StoppedAccepted || StatusHandle.load() == nullptr;
  BOOL sent = silenced ? FALSE : SendLocked(CurrentState.load(), 0, 0, NO_ERROR);
  ReleaseSRWLockExclusive(&StateLock);
  if (!sent && !silenced) KillService();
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
  BOOL sent = SendLocked(SERVICE_STOPPED, 0, 0, NO_ERROR);
  ReleaseSRWLockExclusive(&StateLock);
  return sent != FALSE;
}
