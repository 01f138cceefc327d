// The run's state and its status reports. Every report is built whole and
// sent under the run's lock, together with the state it depends on, so that
// the threads never send reports out of order: no start-up report follows a
// stop, no worker starts after one, and nothing follows SERVICE_STOPPED.
#include <cstdio>
#include <cstring>

#include "service/worker.h"
#include "log/checkpoint_log.h"
#include "service_run.h"

ServiceRun TheServiceRun;

namespace {

// The start-up report's name in the stopped-itself event.
const char* StartupReportName(DWORD state, DWORD checkPoint) {
  if (state == SERVICE_RUNNING) return "the running report";
  return checkPoint == 1 ? "the first start-pending report" : "the second start-pending report";
}

}  // namespace

DWORD ControlsAccepted(DWORD state) {
  if (state == SERVICE_START_PENDING) return SERVICE_ACCEPT_PARAMCHANGE;
  return SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_PARAMCHANGE;
}

DWORD SelfStopExitCode(DWORD error) { return error != NO_ERROR ? error : ERROR_SERVICE_SPECIFIC_ERROR; }

BOOL SendStatus(SERVICE_STATUS_HANDLE handle, DWORD state, DWORD waitHint, DWORD checkPoint, DWORD win32ExitCode) {
  SERVICE_STATUS status;
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  status.dwControlsAccepted = ControlsAccepted(state);
  status.dwWin32ExitCode = win32ExitCode;
  status.dwServiceSpecificExitCode =
      win32ExitCode == ERROR_SERVICE_SPECIFIC_ERROR ? kExitStepFailedWithoutCode : 0;
  status.dwCheckPoint = checkPoint;
  status.dwWaitHint = waitHint;
  return SetServiceStatus(handle, &status);
}

BOOL SendStatusLocked(ServiceRun* run, DWORD state, DWORD waitHint, DWORD checkPoint, DWORD win32ExitCode) {
  if (run->phase >= kRunClosing || run->StatusHandle == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return SendStatus(run->StatusHandle, state, waitHint, checkPoint, win32ExitCode);
}

void ResetServiceRun(ServiceRun* run) {
  AcquireSRWLockExclusive(&run->lock);
  run->phase = kRunStartPending;
  run->StatusHandle = nullptr;
  run->CurrentState = SERVICE_START_PENDING;
  run->StopEvent = nullptr;
  run->worker = nullptr;
  run->killRuns = 0;
  run->exitCode = NO_ERROR;
  run->failedStep[0] = '\0';
  run->failedError = NO_ERROR;
  ReleaseSRWLockExclusive(&run->lock);
  run->closed = false;
  run->handlersUnderway = 0;
  run->handlerReturnedElsewhere = false;
}

bool StopHasBegun(ServiceRun* run) {
  AcquireSRWLockExclusive(&run->lock);
  bool begun = run->phase >= kRunStopping;
  ReleaseSRWLockExclusive(&run->lock);
  return begun;
}

void BeginSelfStopLocked(ServiceRun* run, const char* step, DWORD error, bool killService) {
  // The first cause of a stop gives its exit code: a stop asked for stays a
  // clean one whatever fails after it began.
  if (run->phase < kRunStopping) {
    run->phase = kRunStopping;
    run->exitCode = SelfStopExitCode(error);
  }
  if (run->failedStep[0] == '\0') {
    std::snprintf(run->failedStep, sizeof run->failedStep, "%s", step);
    run->failedError = error;
  }
  if (killService) ++run->killRuns;
  if (run->StopEvent != nullptr) SetEvent(run->StopEvent);
}

void BeginSelfStop(ServiceRun* run, const char* step, DWORD error, bool killService) {
  AcquireSRWLockExclusive(&run->lock);
  BeginSelfStopLocked(run, step, error, killService);
  ReleaseSRWLockExclusive(&run->lock);
}

bool ReportServiceStatus(ServiceRun* run, DWORD state, DWORD waitHint, DWORD checkPoint) {
  AcquireSRWLockExclusive(&run->lock);
  bool sent = false;
  if (run->phase == kRunStartPending) {
    if (state == SERVICE_RUNNING) run->CurrentState = SERVICE_RUNNING;
    sent = SendStatusLocked(run, state, waitHint, checkPoint, NO_ERROR) != FALSE;
    if (!sent) {
      BeginSelfStopLocked(run, StartupReportName(state, checkPoint), GetLastError(), true);
    } else if (state == SERVICE_RUNNING) {
      run->phase = kRunRunning;
    }
  }
  ReleaseSRWLockExclusive(&run->lock);
  return sent;
}

int StartWorkerThread(ServiceRun* run) {
  // Created under the lock: a stop either finds the worker to wait for, or
  // has begun before and no worker starts at all.
  AcquireSRWLockExclusive(&run->lock);
  HANDLE thread = nullptr;
  DWORD error = NO_ERROR;
  bool stopping = run->phase >= kRunStopping;
  if (!stopping) {
    DWORD threadId;
    thread = CreateThread(nullptr, 0, WorkerThreadProc, nullptr, 0, &threadId);
    if (thread == nullptr) error = GetLastError();
    run->worker = thread;
  }
  ReleaseSRWLockExclusive(&run->lock);
  if (thread == nullptr) {
    // Logging must not lose the creation's error code: it is reported.
    if (!stopping) WriteCheckpoint("Start Thread fail");
    SetLastError(error);
    return 0;
  }
  WriteCheckpoint("Start Thread Success");
  return 1;
}
