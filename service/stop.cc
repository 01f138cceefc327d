// The stop: every run that got a status handle ends here, on ServiceMain's
// thread, with SERVICE_STOPPED as the last thing the process does.
#include <cstdio>

#include "job_outcome.h"
#include "log/checkpoint_log.h"
#include "log/event_log.h"
#include "service_run.h"

namespace {

// The worker writes its values and reports its event, then ends. A job
// that has not ended by the bound (a registry call that hangs) is cut off:
// its outcome event says so instead, unless the job has begun reporting its
// own; it ends with the process. False when no worker was ever started:
// the stop came first, or its creation failed.
bool WaitForJob(ServiceRun* run) {
  AcquireSRWLockExclusive(&run->lock);
  HANDLE worker = run->worker;
  run->worker = nullptr;
  ReleaseSRWLockExclusive(&run->lock);
  if (worker == nullptr) return false;
  if (WaitForSingleObject(worker, kJobStopWaitMs) != WAIT_OBJECT_0 && AbandonStartOutcome()) {
    char waited[16];
    std::snprintf(waited, sizeof waited, "%u", static_cast<unsigned>(kJobStopWaitMs));
    const char* strings[] = {waited};
    ReportServiceEvent(EVENTLOG_ERROR_TYPE, kEventJobCutOff, strings, 1);
  }
  CloseHandle(worker);
  return true;
}

// What the stop's last steps need of the run, once no control can change it.
struct Closed {
  HANDLE stopEvent;
  int killRuns;
  DWORD exitCode;
  char failedStep[sizeof(ServiceRun{}.failedStep)];
  DWORD failedError;
  bool answerOnItsWay;
};

// From here on no control is taken; those still running are waited for, at
// most kHandlerWaitMs by the tick count (each Sleep lasts at least a system
// tick, so adding up the steps would overrun the bound several times).
// Then the stop event is ServiceMain's to close: nobody signals it any more.
Closed CloseToControls(ServiceRun* run) {
  const DWORD kStepMs = 1;
  const ULONGLONG start = GetTickCount64();
  AcquireSRWLockExclusive(&run->lock);
  run->phase = kRunClosing;
  ReleaseSRWLockExclusive(&run->lock);
  run->closed = true;
  while (run->handlersUnderway.load() > 0 && GetTickCount64() - start < kHandlerWaitMs) Sleep(kStepMs);
  AcquireSRWLockExclusive(&run->lock);
  Closed closed;
  closed.stopEvent = run->StopEvent;
  run->StopEvent = nullptr;
  closed.killRuns = run->killRuns;
  closed.exitCode = run->exitCode;
  std::snprintf(closed.failedStep, sizeof closed.failedStep, "%s", run->failedStep);
  closed.failedError = run->failedError;
  closed.answerOnItsWay = run->handlerReturnedElsewhere;
  ReleaseSRWLockExclusive(&run->lock);
  return closed;
}

}  // namespace

void KillService(ServiceRun* run) {
  AcquireSRWLockExclusive(&run->lock);
  if (run->phase < kRunStopping) run->phase = kRunStopping;
  ReleaseSRWLockExclusive(&run->lock);
  // Controls are still answered meanwhile, with STOP_PENDING after a stop.
  const bool jobStarted = WaitForJob(run);
  const Closed closed = CloseToControls(run);
  if (closed.stopEvent != nullptr) CloseHandle(closed.stopEvent);
  // Each start leaves one outcome: a self-stop's event says why no job ran;
  // a stop asked for before the worker started needs one of its own, or the
  // start would leave none. On Windows such a stop comes between the running
  // report and the worker's start (ControlService refuses every control while
  // start-pending, https://learn.microsoft.com/en-us/windows/win32/api/winsvc/nf-winsvc-controlservice);
  // Wine lets one through earlier.
  if (closed.failedStep[0] != '\0')
    ReportStoppedItself(closed.failedStep, closed.failedError);
  else if (!jobStarted)
    ReportStoppedBeforeTheJob();
  for (int i = 0; i < closed.killRuns; ++i) WriteCheckpoint("Kill Service !!!");
  // The thread that ran a handler may not have sent its answer yet, and
  // nothing shows when it has: give it a moment before the process goes.
  if (closed.answerOnItsWay) Sleep(kAnswerLeaveMs);

  // Sent without the lock, so that nothing at all follows it: no control
  // sends a report once the run is closing.
  AcquireSRWLockExclusive(&run->lock);
  run->phase = kRunStopped;
  SERVICE_STATUS_HANDLE handle = run->StatusHandle;
  ReleaseSRWLockExclusive(&run->lock);
  // "Call SetServiceStatus one time only" with SERVICE_STOPPED: the first
  // such call closes the connection to the service control manager, and a
  // later one may crash the process (SetServiceStatus, Remarks). So it is
  // never retried.
  if (SendStatus(handle, SERVICE_STOPPED, 0, 0, closed.exitCode)) return;
  // The service control manager still takes the service for running, and
  // would wait for it for ever: the process ends instead, which it records
  // as a termination that the recovery actions act on
  // (SERVICE_FAILURE_ACTIONS_FLAG). A refused report leads to KillService,
  // whose line a stop that wrote none still owes.
  if (closed.killRuns == 0) WriteCheckpoint("Kill Service !!!");
  ExitProcess(closed.exitCode);
}
