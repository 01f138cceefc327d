// Control handling. The handler logs the control, answers it or begins the
// stop, and returns at once: "The control handler function is intended to
// receive notification and return immediately" (LPHANDLER_FUNCTION,
// Remarks). Every step of the stop itself is ServiceMain's.
#include <cstdio>

#include "log/checkpoint_log.h"
#include "service_run.h"

namespace {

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

// Counted in, unless ServiceMain has begun its last steps: then the process
// is about to end, and a control that reaches it now is not handled and
// touches nothing of the platform's.
bool EnterHandler(ServiceRun* run) {
  ++run->handlersUnderway;
  if (!run->closed.load()) return true;
  --run->handlersUnderway;
  return false;
}

void LeaveHandler(ServiceRun* run) {
  if (GetCurrentThreadId() != run->dispatcherThreadId) run->handlerReturnedElsewhere = true;
  --run->handlersUnderway;
}

// A stop or shutdown: stop-pending is reported and ServiceMain woken. A
// stop asked for keeps exit code 0, whatever the stop-pending report got;
// a refused one leads to a KillService run of its own, before the stop's.
void BeginStop(ServiceRun* run) {
  AcquireSRWLockExclusive(&run->lock);
  if (run->phase < kRunStopping) run->phase = kRunStopping;
  run->CurrentState = SERVICE_STOP_PENDING;
  if (run->StatusHandle != nullptr && run->phase < kRunClosing &&
      SendStatusLocked(run, SERVICE_STOP_PENDING, 3000, 1, NO_ERROR) == FALSE)
    ++run->killRuns;
  ++run->killRuns;
  if (run->StopEvent != nullptr) SetEvent(run->StopEvent);
  ReleaseSRWLockExclusive(&run->lock);
}

// Any other control is answered with CurrentState. A refused answer makes
// the service stop itself at once: no start-up report follows, no worker
// starts, and ServiceMain reports why.
void Answer(ServiceRun* run, DWORD control) {
  AcquireSRWLockExclusive(&run->lock);
  // A control can reach the handler as soon as it is registered, before
  // ServiceMain holds the status handle: there is nothing to answer it on.
  if (run->StatusHandle != nullptr && run->phase < kRunClosing &&
      SendStatusLocked(run, run->CurrentState, 0, 0, NO_ERROR) == FALSE) {
    DWORD error = GetLastError();
    char step[64];
    std::snprintf(step, sizeof step, "the answer to control 0x%x", static_cast<unsigned>(control));
    BeginSelfStopLocked(run, step, error, true);
  }
  ReleaseSRWLockExclusive(&run->lock);
}

}  // namespace

void WINAPI ServiceCtrlHandler(DWORD control) {
  ServiceRun* run = &TheServiceRun;
  if (!EnterHandler(run)) return;
  char message[256];
  std::snprintf(message, sizeof message, "ServiceCtrlHandler 0x%x\n", static_cast<unsigned>(control));
  WriteCheckpoint(message);
  if (control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_SHUTDOWN) {
    WriteCheckpoint("SERVICE_CONTROL_STOP !!!");
    BeginStop(run);
  } else {
    if (const char* text = ControlMessage(control)) WriteCheckpoint(text);
    Answer(run, control);
  }
  LeaveHandler(run);
}
