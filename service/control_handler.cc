// Control handling and stop.
#include <cstdio>

#include "log/checkpoint_log.h"
#include "log/event_log.h"
#include "service.h"

std::atomic<DWORD> DispatcherThreadId{0};
std::atomic<bool> HandlerReturnedElsewhere{false};

namespace {

// KillService runs that have not yet written their line, and control
// handler calls that have not yet returned.
std::atomic<int> KillsUnderway{0};
std::atomic<int> HandlersUnderway{0};

// The checkpoint message of a control, or null for codes that have none.
const char* ControlMessage(DWORD control) {
  switch (control) {
    case SERVICE_CONTROL_PAUSE: return "SERVICE_CONTROL_PAUSE !!!";
    case SERVICE_CONTROL_CONTINUE: return "SERVICE_CONTROL_CONTINUE !!!";
    case SERVICE_CONTROL_INTERROGATE: return "SERVICE_CONTROL_INTERROGATE !!!";
    case SERVICE_CONTROL_DEVICEEVENT: return "SERVICE_CONTROL_DEVICEEVENT !!!";
    case SERVICE_CONTROL_HARDWAREPROFILECHANGE: return "SERVICE_CONTROL_HARDWAREPROFILECHANGE !!!";
    default: return nullptr;
  }
}

// One KillService at a time: a second one (a refused answer's, say, while
// a stop's waits for the job) must not report SERVICE_STOPPED while the
// first still waits for the worker.
SRWLOCK StopLock = SRWLOCK_INIT;

// The worker writes its values and reports its event, then ends: a stop
// waits for that before SERVICE_STOPPED, since the process may be ended at
// once after it. A job that has not ended by the bound (a registry call
// that hangs) is cut off: its outcome event says so instead, unless the job
// has begun reporting its own.
void WaitForJob() {
  HANDLE worker = TakeWorkerForStop();
  if (worker == nullptr) return;
  if (WaitForSingleObject(worker, kJobStopWaitMs) != WAIT_OBJECT_0 && AbandonStartOutcome()) {
    char waited[16];
    std::snprintf(waited, sizeof waited, "%u", static_cast<unsigned>(kJobStopWaitMs));
    const char* strings[] = {waited};
    ReportServiceEvent(EVENTLOG_ERROR_TYPE, kEventJobCutOff, strings, 1);
  }
  // Closing the handle does not end the thread: a cut-off job ends with
  // the process.
  CloseHandle(worker);
}

void HandleControl(DWORD control) {
  char message[256];
  std::snprintf(message, sizeof message, "ServiceCtrlHandler 0x%x\n", static_cast<unsigned>(control));
  WriteCheckpoint(message);

  if (control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_SHUTDOWN) {
    WriteCheckpoint("SERVICE_CONTROL_STOP !!!");
    ReportStopPending();
    // Asked for: exit code 0, whatever the stop-pending report got.
    StopAsked();
    return;
  }
  if (const char* text = ControlMessage(control)) WriteCheckpoint(text);
  ReportCurrentStatus(control);
}

}  // namespace

void StopAsked() {
  if (!HandStopToServiceMain()) {
    KillService(NO_ERROR);
    return;
  }
  // "The control handler function is intended to receive notification and
  // return immediately" (LPHANDLER_FUNCTION, Remarks): ServiceMain's thread
  // waits for the job.
  HANDLE event = StopEvent.exchange(nullptr);
  if (event != nullptr) SetEvent(event);
}

void KillService(DWORD win32ExitCode) {
  ++KillsUnderway;
  // Taking the event out first means it is signalled at most once, and
  // never after ServiceMain has closed it.
  HANDLE event = StopEvent.exchange(nullptr);
  if (event != nullptr) SetEvent(event);
  AcquireSRWLockExclusive(&StopLock);
  WaitForJob();
  ReportStopped(win32ExitCode);
  ReleaseSRWLockExclusive(&StopLock);
  WriteCheckpoint("Kill Service !!!");
  --KillsUnderway;
}

void WaitForStopToSettle(DWORD timeoutMs) {
  const DWORD kStepMs = 5;
  // Measured on the tick count: each Sleep lasts at least a system tick, so
  // adding up the steps would overrun the bound several times.
  const ULONGLONG start = GetTickCount64();
  while ((KillsUnderway.load() > 0 || HandlersUnderway.load() > 0 || EventsUnderway() > 0) &&
         GetTickCount64() - start < timeoutMs)
    Sleep(kStepMs);
  // Whether main had to wait or not, the thread that ran a handler may not
  // have sent its answer yet; nothing shows when it has.
  if (HandlerReturnedElsewhere.load()) Sleep(kAnswerLeaveMs);
}

void WINAPI ServiceCtrlHandler(DWORD control) {
  ++HandlersUnderway;
  HandleControl(control);
  // Before the count drops, so that main, seeing no handler underway, also
  // sees this.
  if (GetCurrentThreadId() != DispatcherThreadId.load()) HandlerReturnedElsewhere = true;
  --HandlersUnderway;
}
