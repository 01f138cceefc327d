// A service that does nothing, as a yardstick for Quelmo's start-up: the
// same steps in the same order (dispatcher, handler registration, two
// START_PENDING reports around the stop event, RUNNING, a wait for the
// stop, STOP_PENDING and STOPPED from the handler), the same accepted
// controls, but no registry job, no worker thread and no log. Whatever
// Quelmo takes beyond this is its own work.
#include <windows.h>

static char ServiceName[] = "QuelmoIdle";

static SERVICE_STATUS_HANDLE StatusHandle = NULL;
static HANDLE StopEvent = NULL;
static DWORD CurrentState = SERVICE_START_PENDING;
static BOOL Stopping = FALSE;
// ServiceMain's thread and the handler's both report: one at a time, and
// never a start-up report once the stop has begun.
static SRWLOCK StateLock = SRWLOCK_INIT;

// Caller holds StateLock.
static void SendStatus(DWORD state, DWORD waitHint, DWORD checkPoint) {
  SERVICE_STATUS status;
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  // As Quelmo: only parameter changes while starting, so that a stop can
  // arrive only once the event exists.
  status.dwControlsAccepted = state == SERVICE_START_PENDING
                                  ? SERVICE_ACCEPT_PARAMCHANGE
                                  : SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_PARAMCHANGE;
  status.dwWin32ExitCode = NO_ERROR;
  status.dwServiceSpecificExitCode = 0;
  status.dwCheckPoint = checkPoint;
  status.dwWaitHint = waitHint;
  SetServiceStatus(StatusHandle, &status);
}

static BOOL ReportStartup(DWORD state, DWORD waitHint, DWORD checkPoint) {
  BOOL sent = FALSE;
  AcquireSRWLockExclusive(&StateLock);
  if (!Stopping) {
    CurrentState = state;
    SendStatus(state, waitHint, checkPoint);
    sent = TRUE;
  }
  ReleaseSRWLockExclusive(&StateLock);
  return sent;
}

static void WINAPI ControlHandler(DWORD control) {
  AcquireSRWLockExclusive(&StateLock);
  if (control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_SHUTDOWN) {
    if (!Stopping) {
      Stopping = TRUE;
      CurrentState = SERVICE_STOP_PENDING;
      SendStatus(SERVICE_STOP_PENDING, 3000, 1);
      if (StopEvent != NULL) SetEvent(StopEvent);
      CurrentState = SERVICE_STOPPED;
      SendStatus(SERVICE_STOPPED, 0, 0);
    }
  } else {
    SendStatus(CurrentState, 0, 0);
  }
  ReleaseSRWLockExclusive(&StateLock);
}

static void WINAPI IdleServiceMain(DWORD argc, LPSTR* argv) {
  (void)argc;
  (void)argv;
  StatusHandle = RegisterServiceCtrlHandlerA(ServiceName, ControlHandler);
  if (StatusHandle == NULL) return;
  if (!ReportStartup(SERVICE_START_PENDING, 3000, 1)) return;

  HANDLE event = CreateEventA(NULL, TRUE, FALSE, NULL);
  if (event == NULL) {
    AcquireSRWLockExclusive(&StateLock);
    Stopping = TRUE;
    SERVICE_STATUS status = {SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, GetLastError(), 0, 0, 0};
    SetServiceStatus(StatusHandle, &status);
    ReleaseSRWLockExclusive(&StateLock);
    return;
  }
  AcquireSRWLockExclusive(&StateLock);
  StopEvent = event;
  ReleaseSRWLockExclusive(&StateLock);

  if (ReportStartup(SERVICE_START_PENDING, 1000, 2) && ReportStartup(SERVICE_RUNNING, 0, 0))
    WaitForSingleObject(event, INFINITE);
  // Under Wine the process may end as soon as STOPPED is reported, so this
  // may never run; nothing depends on it.
  AcquireSRWLockExclusive(&StateLock);
  StopEvent = NULL;
  ReleaseSRWLockExclusive(&StateLock);
  CloseHandle(event);
}

int main(void) {
  SERVICE_TABLE_ENTRYA table[] = {{ServiceName, IdleServiceMain}, {NULL, NULL}};
  if (!StartServiceCtrlDispatcherA(table)) return (int)GetLastError();
  return 0;
}
