// Process entry and ServiceMain.
#include "display/display_settings.h"
#include "log/checkpoint_log.h"
#include "log/event_log.h"
#include "service_run.h"

char ServiceName[] = "Quelmo";

namespace {

// The stop event, kept in the run for the handler to signal; false when it
// could not be made (the run then stops itself).
bool MakeStopEvent(ServiceRun* run) {
  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (event == nullptr) {
    BeginSelfStop(run, "creating the stop event", GetLastError(), false);
    return false;
  }
  AcquireSRWLockExclusive(&run->lock);
  run->StopEvent = event;
  // A stop that began before the event existed had nothing to signal:
  // start-up ends here.
  bool stopping = run->phase >= kRunStopping;
  ReleaseSRWLockExclusive(&run->lock);
  return !stopping;
}

// Start-up, up to the wait for a stop. False when it ended early: a step
// failed or a stop began; the run says which.
bool StartUp(ServiceRun* run) {
  if (!ReportServiceStatus(run, SERVICE_START_PENDING, 3000, 1)) return false;
  WriteCheckpoint("ServiceMain 3");
  if (!MakeStopEvent(run)) return false;
  WriteCheckpoint("ServiceMain 4");
  if (!ReportServiceStatus(run, SERVICE_START_PENDING, 1000, 2)) return false;
  if (!ReportServiceStatus(run, SERVICE_RUNNING, 0, 0)) return false;
  WriteCheckpoint("ServiceMain 5");
  if (!StartWorkerThread(run)) {
    // Not started because a stop has begun: that stop goes on.
    DWORD error = GetLastError();
    if (error != NO_ERROR) BeginSelfStop(run, "starting the worker thread", error, false);
    return false;
  }
  WriteCheckpoint("ServiceMain 6");
  return true;
}

}  // namespace

int RunServiceProcess() {
  SERVICE_TABLE_ENTRYA table[] = {{ServiceName, ServiceMain}, {nullptr, nullptr}};
  ServiceRun* run = &TheServiceRun;
  run->dispatcherThreadId = GetCurrentThreadId();
  if (!StartServiceCtrlDispatcherA(table)) return static_cast<int>(GetLastError());
  return 0;
}

void WINAPI ServiceMain(DWORD, LPSTR*) {
  ServiceRun* run = &TheServiceRun;
  ResetServiceRun(run);
  ResetStartOutcome();
  WriteLogHeader();
  WriteCheckpoint("ServiceMain 1");

  SERVICE_STATUS_HANDLE handle = RegisterServiceCtrlHandlerA(ServiceName, ServiceCtrlHandler);
  if (handle == nullptr) {
    // Nothing can be reported to the service control manager, which would
    // wait for this start until it gave up: the event says why, and the
    // process ends so that the failure is recorded and recovery can act.
    DWORD error = GetLastError();
    ReportStoppedItself("registering the control handler", error);
    ExitProcess(SelfStopExitCode(error));
  }
  AcquireSRWLockExclusive(&run->lock);
  run->StatusHandle = handle;
  ReleaseSRWLockExclusive(&run->lock);
  WriteCheckpoint("ServiceMain 2");

  if (StartUp(run)) {
    HANDLE event;
    AcquireSRWLockExclusive(&run->lock);
    event = run->StopEvent;
    ReleaseSRWLockExclusive(&run->lock);
    // Only ServiceMain closes the event, so it is still open here. A wait
    // that fails would leave the service running with nobody to stop it.
    if (WaitForSingleObject(event, INFINITE) != WAIT_OBJECT_0)
      BeginSelfStop(run, "waiting for a stop", GetLastError(), false);
  }
  KillService(run);
}
