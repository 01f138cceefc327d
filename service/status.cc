// Status reports. Every report is built whole and sent under one lock,
// together with the state it depends on, so that the three threads never
// send reports out of order: no start-up report follows a stop, no worker
// starts after one, and no report at all follows SERVICE_STOPPED (the
// process may be ended at any moment after it).
#include <cstdio>

#include "display/display_settings.h"
#include "log/checkpoint_log.h"
#include "service.h"

std::atomic<SERVICE_STATUS_HANDLE> StatusHandle{nullptr};
std::atomic<DWORD> CurrentState{0};

namespace {

SRWLOCK StateLock = SRWLOCK_INIT;
// Written under StateLock; set by a stop control, a refused answer or
// KillService.
bool StopBegun = false;
// Written under StateLock; set once SERVICE_STOPPED has been sent, and once
// it has been accepted.
bool StoppedSent = false;
bool StoppedAccepted = false;
// Written under StateLock: the worker, once started, until a stop takes it.
HANDLE WorkerThread = nullptr;
// Written under StateLock: from the worker's start until its wait has ended,
// ServiceMain runs the stops the control handler hands it; how many.
bool ServiceMainTakesStops = false;
int StopsHandedOver = 0;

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
  status.dwServiceSpecificExitCode =
      win32ExitCode == ERROR_SERVICE_SPECIFIC_ERROR ? kExitStepFailedWithoutCode : 0;
  status.dwCheckPoint = checkPoint;
  status.dwWaitHint = waitHint;
  BOOL sent = SetServiceStatus(StatusHandle.load(), &status);
  if (state == SERVICE_STOPPED) {
    // "Call SetServiceStatus one time only" with SERVICE_STOPPED: the first
    // such call closes the connection to the service control manager, and a
    // later one may crash the process (SetServiceStatus, Remarks). Nothing
    // says a refused call leaves it open, so a refused one is not retried.
    StoppedSent = true;
    StoppedAccepted = sent != FALSE;
  }
  return sent;
}

}  // namespace

DWORD ControlsAccepted(DWORD state) {
  if (state == SERVICE_START_PENDING) return SERVICE_ACCEPT_PARAMCHANGE;
  return SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_PARAMCHANGE;
}

DWORD SelfStopExitCode(DWORD error) { return error != NO_ERROR ? error : ERROR_SERVICE_SPECIFIC_ERROR; }

void ResetServiceStatusState() {
  AcquireSRWLockExclusive(&StateLock);
  StopBegun = false;
  StoppedSent = false;
  StoppedAccepted = false;
  WorkerThread = nullptr;
  ServiceMainTakesStops = false;
  StopsHandedOver = 0;
  StatusHandle = nullptr;
  CurrentState = SERVICE_START_PENDING;
  ReleaseSRWLockExclusive(&StateLock);
}

BOOL ReportServiceStatus(DWORD state, DWORD waitHint, DWORD checkPoint, DWORD win32ExitCode) {
  AcquireSRWLockExclusive(&StateLock);
  bool silenced = StoppedSent;
  BOOL sent = silenced ? FALSE : SendLocked(state, waitHint, checkPoint, win32ExitCode);
  DWORD error = sent ? NO_ERROR : GetLastError();
  ReleaseSRWLockExclusive(&StateLock);
  if (!sent && !silenced) KillService(SelfStopExitCode(error));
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
    ReportStoppedItself(StartupReportName(state, checkPoint), error);
    KillService(SelfStopExitCode(error));
  }
  return sent != FALSE;
}

void ReportCurrentStatus(DWORD control) {
  AcquireSRWLockExclusive(&StateLock);
  // A control can reach the handler as soon as it is registered, before
  // ServiceMain holds the status handle: there is nothing to answer it on,
  // and a report on no handle would fail and stop the service.
  bool silenced = StoppedSent || StatusHandle.load() == nullptr;
  BOOL sent = silenced ? FALSE : SendLocked(CurrentState.load(), 0, 0, NO_ERROR);
  DWORD error = sent ? NO_ERROR : GetLastError();
  // The stop begins now, not when the event's thread gets to it: ServiceMain
  // must not go on starting meanwhile.
  if (!sent && !silenced) StopBegun = true;
  ReleaseSRWLockExclusive(&StateLock);
  if (!sent && !silenced) {
    char step[64];
    std::snprintf(step, sizeof step, "the answer to control 0x%x", static_cast<unsigned>(control));
    PostStoppedItselfThenStop(step, error);
  }
}

bool ReportStopPending() {
  AcquireSRWLockExclusive(&StateLock);
  StopBegun = true;
  CurrentState = SERVICE_STOP_PENDING;
  bool silenced = StoppedSent;
  BOOL sent = silenced ? FALSE : SendLocked(SERVICE_STOP_PENDING, 3000, 1, NO_ERROR);
  ReleaseSRWLockExclusive(&StateLock);
  if (!sent && !silenced) StopAsked();
  return sent != FALSE;
}

bool ReportStopped(DWORD win32ExitCode) {
  AcquireSRWLockExclusive(&StateLock);
  StopBegun = true;
  // Sent once is sent: a second KillService (a refused stop-pending report
  // runs one before the stop's own) has nothing left to report.
  BOOL sent = StoppedSent ? StoppedAccepted : SendLocked(SERVICE_STOPPED, 0, 0, win32ExitCode);
  ReleaseSRWLockExclusive(&StateLock);
  return sent != FALSE;
}

int StartWorkerThread() {
  // Created under the lock: a stop either finds the worker to wait for, or
  // has begun before and no worker starts at all.
  AcquireSRWLockExclusive(&StateLock);
  HANDLE thread = nullptr;
  DWORD error = NO_ERROR;
  bool stopping = StopBegun;
  if (!stopping) {
    DWORD threadId;
    thread = CreateThread(nullptr, 0, WorkerThreadProc, nullptr, 0, &threadId);
    if (thread == nullptr) error = GetLastError();
    WorkerThread = thread;
    // ServiceMain goes on to its wait: a stop from now on is its to run.
    ServiceMainTakesStops = thread != nullptr;
  }
  ReleaseSRWLockExclusive(&StateLock);
  if (thread == nullptr) {
    // Logging must not lose the creation's error code: it is reported.
    if (!stopping) WriteCheckpoint("Start Thread fail");
    SetLastError(error);
    return 0;
  }
  WriteCheckpoint("Start Thread Success");
  return 1;
}

HANDLE TakeWorkerForStop() {
  AcquireSRWLockExclusive(&StateLock);
  StopBegun = true;
  HANDLE worker = WorkerThread;
  WorkerThread = nullptr;
  ReleaseSRWLockExclusive(&StateLock);
  return worker;
}

bool HandStopToServiceMain() {
  AcquireSRWLockExclusive(&StateLock);
  bool taken = ServiceMainTakesStops;
  if (taken) {
    StopBegun = true;
    ++StopsHandedOver;
  }
  ReleaseSRWLockExclusive(&StateLock);
  return taken;
}

int EndServiceMainStops() {
  AcquireSRWLockExclusive(&StateLock);
  ServiceMainTakesStops = false;
  int stops = StopsHandedOver;
  StopsHandedOver = 0;
  ReleaseSRWLockExclusive(&StateLock);
  return stops;
}
