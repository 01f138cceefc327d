// Process entry, ServiceMain and the worker thread.
#include <cstdio>

#include "display/display_settings.h"
#include "log/checkpoint_log.h"
#include "log/event_log.h"
#include "service.h"

char ServiceName[] = "Quelmo";

std::atomic<HANDLE> StopEvent{nullptr};

namespace {

// Closes the stop event once nobody can still signal it: when it has been
// signalled, or when KillService never took it. If KillService has taken it
// but not yet signalled it, wait for that first; if even that wait fails,
// leave the event open rather than close it under KillService's hands.
void ReleaseStopEvent(HANDLE event, bool signalled) {
  if (!signalled && StopEvent.exchange(nullptr) != event && WaitForSingleObject(event, INFINITE) != WAIT_OBJECT_0)
    return;
  CloseHandle(event);
}

}  // namespace

int RunServiceProcess() {
  SERVICE_TABLE_ENTRYA table[] = {{ServiceName, ServiceMain}, {nullptr, nullptr}};
  DispatcherThreadId = GetCurrentThreadId();
  HandlerReturnedElsewhere = false;
  if (!StartServiceCtrlDispatcherA(table)) return static_cast<int>(GetLastError());
  WaitForStopToSettle(kStopSettleMs);
  return 0;
}

void WINAPI ServiceMain(DWORD, LPSTR*) {
  ResetServiceStatusState();
  ResetStartOutcome();
  WriteLogHeader();
  WriteCheckpoint("ServiceMain 1");

  SERVICE_STATUS_HANDLE handle = RegisterServiceCtrlHandlerA(ServiceName, ServiceCtrlHandler);
  if (handle == nullptr) {
    // Without a status handle nothing can be reported to the SCM; the event
    // is the only word of why.
    ReportStoppedItself("registering the control handler", GetLastError());
    return;
  }
  StatusHandle = handle;
  WriteCheckpoint("ServiceMain 2");

  if (!ReportStartupStatus(SERVICE_START_PENDING, 3000, 1)) return;
  WriteCheckpoint("ServiceMain 3");

  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (event == nullptr) {
    // A failure, not a clean stop: the exit code tells the SCM why.
    DWORD error = GetLastError();
    ReportStoppedItself("creating the stop event", error);
    ReportServiceStatus(SERVICE_STOPPED, 0, 0, SelfStopExitCode(error));
    return;
  }
  StopEvent = event;
  WriteCheckpoint("ServiceMain 4");

  if (ReportStartupStatus(SERVICE_START_PENDING, 1000, 2) && ReportStartupStatus(SERVICE_RUNNING, 0, 0)) {
    WriteCheckpoint("ServiceMain 5");
    if (StartWorkerThread()) {
      WriteCheckpoint("ServiceMain 6");
      bool signalled = WaitForSingleObject(event, INFINITE) == WAIT_OBJECT_0;
      int stops = EndServiceMainStops();
      ReleaseStopEvent(event, signalled);
      // The stops the handler handed over, last: SERVICE_STOPPED may end the
      // process at once.
      for (int i = 0; i < stops; ++i) KillService(NO_ERROR);
      return;
    }
    // Not started because a stop has begun: the stop reports stopped.
    DWORD error = GetLastError();
    if (error != NO_ERROR) {
      ReportStoppedItself("starting the worker thread", error);
      ReportServiceStatus(SERVICE_STOPPED, 0, 0, error);
    }
  }
  ReleaseStopEvent(event, false);
}
