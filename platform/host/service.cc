// Stand-in service control manager and dispatcher. A test connects it, the
// service's main thread enters StartServiceCtrlDispatcherA, ServiceMain runs
// on a thread of its own, and controls that the test sends are delivered on
// the dispatcher's thread, one at a time and in the order sent. A control
// is first checked as ControlService checks it, against the last status
// report accepted: what a real service control manager refuses never
// reaches the handler. Tests of the handler's own table, and of a control
// that passed the checks just before the service's state changed, hand it
// over as one already on its way, past the checks. The
// dispatcher returns once a SERVICE_STOPPED report has been accepted. As
// under Wine, a test may also hand a control to the handler on a thread of
// its own. When the process would end (the test says so once main has
// returned), what the stand-in got until then is all a real one would ever
// get: later reports are kept but marked lost, and no control is delivered.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>

#include "host_control.h"
#include "internal.h"

namespace {

std::mutex ScmLock;
bool Connected = false;
bool Dispatching = false;
bool Stopped = false;
bool Ended = false;
bool ServiceMainReturned = false;
bool ProcessGone = false;
// The process ended through ExitProcess, with this code.
bool ExitedItself = false;
DWORD ExitedWith = 0;
// A SERVICE_STOPPED report of this run has been accepted.
bool StoppedReported = false;
LPHANDLER_FUNCTION Handler = nullptr;
// The status the service control manager keeps: that of the last accepted
// report. Before the first one a service being started is start-pending
// and accepts nothing.
DWORD ScmState = SERVICE_START_PENDING;
DWORD ScmAccepted = 0;
// StoppedReported, for the checks made at every call without ScmLock.
std::atomic<bool> StoppedSeen{false};
std::mutex AfterStoppedLock;
std::vector<std::string> AfterStopped;
int OwnThreadReturned = 0;
int OwnThreadCutOff = 0;
std::deque<std::pair<unsigned long long, DWORD>> Queue;
unsigned long long Posted = 0;
unsigned long long Handled = 0;
// The last control that could not be handed over: no handler yet.
unsigned long long LastDropped = 0;
std::vector<host::StatusReport> Recorded;
std::vector<DWORD> Delivered;

SERVICE_STATUS_HANDLE const kStatusHandle = reinterpret_cast<SERVICE_STATUS_HANDLE>(0x5C0);

// Caller holds ScmLock.
void Changed() {
  host::NotifyChanged();
}

unsigned long long Enqueue(DWORD control) {
  Queue.emplace_back(++Posted, control);
  Changed();
  return Posted;
}

// The codes ControlService takes: stop to interrogate, parameter change,
// the network-binding codes and the user-defined 128 to 255. Shutdown, the
// device, power and session codes are the system's own (87 under Wine, as
// for 0 and 0x40).
bool ControlServiceTakes(DWORD control) {
  return (control >= SERVICE_CONTROL_STOP && control <= SERVICE_CONTROL_INTERROGATE) ||
         (control >= SERVICE_CONTROL_PARAMCHANGE && control <= SERVICE_CONTROL_NETBINDDISABLE) ||
         (control >= 128 && control <= 255);
}

// The bit of the accepted controls a code needs; 0 for those that need none
// (interrogate and the user-defined codes, delivered whatever the mask).
DWORD AcceptBit(DWORD control) {
  switch (control) {
    case SERVICE_CONTROL_STOP: return SERVICE_ACCEPT_STOP;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE: return SERVICE_ACCEPT_PAUSE_CONTINUE;
    case SERVICE_CONTROL_SHUTDOWN: return SERVICE_ACCEPT_SHUTDOWN;
    case SERVICE_CONTROL_PARAMCHANGE: return SERVICE_ACCEPT_PARAMCHANGE;
    case SERVICE_CONTROL_NETBINDADD:
    case SERVICE_CONTROL_NETBINDREMOVE:
    case SERVICE_CONTROL_NETBINDENABLE:
    case SERVICE_CONTROL_NETBINDDISABLE: return SERVICE_ACCEPT_NETBINDCHANGE;
    default: return 0;
  }
}

// A process that is not dispatching (never started, stopped, or ended
// without a stopped report: Windows then records it stopped) takes nothing.
bool ServiceActive() { return Dispatching && !ProcessGone && ScmState != SERVICE_STOPPED; }

// What ControlService answers for this code now, in the order its checks
// were seen under Wine: the code, a stopped service, a pending state, the
// accepted controls. NO_ERROR when it would deliver the control. Caller
// holds ScmLock.
// Wine delivers a stop while START_PENDING when the stop is accepted; the
// documented answer in START_PENDING is ERROR_SERVICE_CANNOT_ACCEPT_CTRL
// for every code, which is what this gives
// (https://learn.microsoft.com/en-us/windows/win32/api/winsvc/nf-winsvc-controlservice).
DWORD ControlServiceAnswer(DWORD control) {
  if (!ControlServiceTakes(control)) return ERROR_INVALID_PARAMETER;
  if (!ServiceActive()) return ERROR_SERVICE_NOT_ACTIVE;
  if (ScmState == SERVICE_START_PENDING || ScmState == SERVICE_STOP_PENDING) return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
  DWORD bit = AcceptBit(control);
  if (bit != 0 && (ScmAccepted & bit) == 0) return ERROR_INVALID_SERVICE_CONTROL;
  return NO_ERROR;
}

// What the system's shutdown does with this service: it notifies services
// that accept the shutdown control, as only the system can send it
// (https://learn.microsoft.com/en-us/windows/win32/services/service-control-handler-function);
// one still starting or already stopped gets nothing. Caller holds ScmLock.
DWORD ShutdownAnswer() {
  if (!ServiceActive()) return ERROR_SERVICE_NOT_ACTIVE;
  if (ScmState == SERVICE_START_PENDING) return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
  if ((ScmAccepted & SERVICE_ACCEPT_SHUTDOWN) == 0) return ERROR_INVALID_SERVICE_CONTROL;
  return NO_ERROR;
}

// Waits until the queued control seq has been handed over (or the
// dispatcher has stopped); true when the handler got it and returned.
bool WaitHandled(unsigned long long seq, DWORD control, DWORD timeoutMs) {
  host::WaitUntilFor(
      [seq] {
        std::lock_guard<std::mutex> guard(ScmLock);
        return Handled >= seq || !Dispatching;
      },
      timeoutMs, "for control " + std::to_string(control) + " to be handled");
  // Drops happen only before the handler is registered, so every control
  // up to the last one dropped was dropped too.
  std::lock_guard<std::mutex> guard(ScmLock);
  return Handled >= seq && seq > LastDropped;
}

// Checked as ControlService or, for the system's shutdown, as the system
// does, then queued and, with wait, waited for.
DWORD SendChecked(DWORD control, bool bySystem, bool wait, DWORD timeoutMs) {
  unsigned long long seq;
  {
    std::lock_guard<std::mutex> guard(ScmLock);
    DWORD refused = bySystem ? ShutdownAnswer() : ControlServiceAnswer(control);
    if (refused != NO_ERROR) return refused;
    seq = Enqueue(control);
  }
  if (!wait) return NO_ERROR;
  // Past the checks a report was accepted, so a handler is registered: only
  // one that has not returned in time fails here.
  return WaitHandled(seq, control, timeoutMs) ? NO_ERROR : ERROR_SERVICE_REQUEST_TIMEOUT;
}

}  // namespace

BOOL StartServiceCtrlDispatcherA(const SERVICE_TABLE_ENTRYA* lpServiceStartTable) {
  DWORD injected;
  if (host::Announce("StartServiceCtrlDispatcherA", &injected)) {
    SetLastError(injected);
    return FALSE;
  }
  std::unique_lock<std::mutex> guard(ScmLock);
  if (!Connected || !lpServiceStartTable || !lpServiceStartTable[0].lpServiceProc) {
    SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    return FALSE;
  }
  Connected = false;
  Dispatching = true;
  ScmState = SERVICE_START_PENDING;
  ScmAccepted = 0;
  Stopped = false;
  Ended = false;
  ServiceMainReturned = false;
  LPSERVICE_MAIN_FUNCTIONA serviceMain = lpServiceStartTable[0].lpServiceProc;
  std::string name = lpServiceStartTable[0].lpServiceName ? lpServiceStartTable[0].lpServiceName : "";
  host::SpawnThread(
      [serviceMain, name] {
    std::string argv0 = name;
    LPSTR argv[] = {&argv0[0], nullptr};
        serviceMain(1, argv);
        std::lock_guard<std::mutex> done(ScmLock);
        ServiceMainReturned = true;
        Changed();
      },
      "ServiceMain");

  Changed();
  for (;;) {
    // A wait of the schedule's: a control posted marks this thread runnable.
    guard.unlock();
    host::WaitUntilFor(
        [] {
          std::lock_guard<std::mutex> guard(ScmLock);
          return Stopped || Ended || ExitedItself || !Queue.empty();
        },
        INFINITE, "in StartServiceCtrlDispatcherA for a control");
    guard.lock();
    // Ended through ExitProcess: main goes no further either.
    if (ExitedItself) throw host::ProcessExit{};
    if (Stopped || Ended) break;
    auto control = Queue.front();
    Queue.pop_front();
    LPHANDLER_FUNCTION handler = Handler;
    guard.unlock();
    if (handler) handler(control.second);  // Not yet registered: not delivered.
    guard.lock();
    if (handler) Delivered.push_back(control.second);
    Handled = control.first;
    if (!handler) LastDropped = control.first;
    Changed();
  }
  Dispatching = false;
  Queue.clear();
  Changed();
  bool ended = Ended;
  guard.unlock();
  host::NotifyHook("DispatcherReturning");
  if (ended) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  SetLastError(NO_ERROR);
  return TRUE;
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerA(LPCSTR, LPHANDLER_FUNCTION lpHandlerProc) {
  DWORD injected;
  if (host::Announce("RegisterServiceCtrlHandlerA", &injected)) {
    SetLastError(injected);
    return nullptr;
  }
  {
    std::lock_guard<std::mutex> guard(ScmLock);
    Handler = lpHandlerProc;
  }
  // Controls may reach the handler from now on, before the caller has the
  // status handle.
  host::NotifyHook("HandlerRegistered");
  return kStatusHandle;
}

BOOL SetServiceStatus(SERVICE_STATUS_HANDLE hServiceStatus, LPSERVICE_STATUS lpServiceStatus) {
  DWORD injected;
  bool refused = host::Announce("SetServiceStatus", &injected);
  std::lock_guard<std::mutex> guard(ScmLock);
  if (hServiceStatus != kStatusHandle || !lpServiceStatus) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  Recorded.push_back(host::StatusReport{*lpServiceStatus, !refused, ProcessGone, StoppedReported});
  Changed();
  if (refused) {
    SetLastError(injected);
    return FALSE;
  }
  if (!ProcessGone) {
    ScmState = lpServiceStatus->dwCurrentState;
    ScmAccepted = lpServiceStatus->dwControlsAccepted;
  }
  if (lpServiceStatus->dwCurrentState == SERVICE_STOPPED) {
    StoppedReported = true;
    StoppedSeen = true;
  }
  if (lpServiceStatus->dwCurrentState == SERVICE_STOPPED && !ProcessGone) Stopped = true;
  return TRUE;
}

void ExitProcess(UINT uExitCode) {
  host::NotifyHook("ExitProcess");
  {
    std::lock_guard<std::mutex> guard(ScmLock);
    if (!ProcessGone) {
      ExitedItself = true;
      ExitedWith = uExitCode;
      ProcessGone = true;
    }
    Changed();
  }
  throw host::ProcessExit{};
}

namespace host {

void NoteIfAfterStopped(const char* call) {
  // The layer's own points on the dispatcher's way out are not the service's,
  // and a slim lock's release is seen only after it took effect (a use of
  // the lock after the report shows as its acquire).
  if (!StoppedSeen.load() || std::strcmp(call, "DispatcherReturning") == 0 || std::strcmp(call, "AnswerSending") == 0 ||
      std::strcmp(call, "ReleaseSRWLockExclusive") == 0)
    return;
  const char* thread = ProcessThreadName();
  if (thread == nullptr) return;
  std::lock_guard<std::mutex> guard(AfterStoppedLock);
  AfterStopped.push_back(std::string(thread) + ": " + call);
}

std::vector<std::string> CallsAfterStopped() {
  std::lock_guard<std::mutex> guard(AfterStoppedLock);
  return AfterStopped;
}

bool ExitProcessCode(DWORD* code) {
  std::lock_guard<std::mutex> guard(ScmLock);
  if (ExitedItself && code) *code = ExitedWith;
  return ExitedItself;
}

void ResetServiceState() {
  std::lock_guard<std::mutex> guard(ScmLock);
  ExitedItself = false;
  ExitedWith = 0;
  StoppedSeen = false;
  {
    std::lock_guard<std::mutex> after(AfterStoppedLock);
    AfterStopped.clear();
  }
  Connected = false;
  Stopped = false;
  Ended = false;
  ServiceMainReturned = false;
  ProcessGone = false;
  StoppedReported = false;
  Handler = nullptr;
  ScmState = SERVICE_START_PENDING;
  ScmAccepted = 0;
  OwnThreadReturned = OwnThreadCutOff = 0;
  Queue.clear();
  Posted = Handled = LastDropped = 0;
  Recorded.clear();
  Delivered.clear();
}

void ConnectDispatcher() {
  ResetServiceState();
  std::lock_guard<std::mutex> guard(ScmLock);
  Connected = true;
}

std::vector<StatusReport> Reports() {
  std::lock_guard<std::mutex> guard(ScmLock);
  return Recorded;
}

int ReportsAfterStopped() {
  std::lock_guard<std::mutex> guard(ScmLock);
  int count = 0;
  for (const auto& report : Recorded) count += report.afterStopped;
  return count;
}

std::vector<DWORD> DeliveredControls() {
  std::lock_guard<std::mutex> guard(ScmLock);
  return Delivered;
}

// The waits below are WaitUntil's: they may run in a call hook on a thread of
// the service, which then waits as in any other wait of the layer.
bool WaitForState(DWORD state, DWORD timeoutMs) {
  return WaitUntilFor(
      [state] {
        std::lock_guard<std::mutex> guard(ScmLock);
        for (const auto& report : Recorded)
          if (report.accepted && report.status.dwCurrentState == state) return true;
        return false;
      },
      timeoutMs, "in WaitForState(" + std::to_string(state) + ")");
}

DWORD SendControl(DWORD control, DWORD timeoutMs) { return SendChecked(control, false, true, timeoutMs); }

DWORD PostControl(DWORD control) { return SendChecked(control, false, false, 0); }

DWORD SendShutdown(DWORD timeoutMs) { return SendChecked(SERVICE_CONTROL_SHUTDOWN, true, true, timeoutMs); }

DWORD PostShutdown() { return SendChecked(SERVICE_CONTROL_SHUTDOWN, true, false, 0); }

bool PostControlOnItsWay(DWORD control) {
  std::lock_guard<std::mutex> guard(ScmLock);
  if (!Dispatching) return false;
  Enqueue(control);
  return true;
}

bool SendControlOnItsWay(DWORD control, DWORD timeoutMs) {
  unsigned long long seq;
  {
    std::lock_guard<std::mutex> guard(ScmLock);
    if (!Dispatching) return false;
    seq = Enqueue(control);
  }
  return WaitHandled(seq, control, timeoutMs);
}

bool WaitForServiceMainReturn(DWORD timeoutMs) {
  return WaitUntilFor(
      [] {
        std::lock_guard<std::mutex> guard(ScmLock);
        return ServiceMainReturned;
      },
      timeoutMs, "in WaitForServiceMainReturn");
}

void EndDispatcher() {
  std::lock_guard<std::mutex> guard(ScmLock);
  Ended = true;
  Changed();
}

void EndProcess() {
  std::lock_guard<std::mutex> guard(ScmLock);
  ProcessGone = true;
  Changed();
}

bool ProcessEnded() {
  std::lock_guard<std::mutex> guard(ScmLock);
  return ProcessGone;
}

namespace {

void RunOnOwnThread(LPHANDLER_FUNCTION handler, DWORD control);

}  // namespace

DWORD DeliverOnOwnThread(DWORD control) {
  LPHANDLER_FUNCTION handler;
  {
    std::lock_guard<std::mutex> guard(ScmLock);
    DWORD refused = ControlServiceAnswer(control);
    // A service that reported a state has its handler registered.
    if (refused != NO_ERROR) return refused;
    handler = Handler;
  }
  RunOnOwnThread(handler, control);
  return NO_ERROR;
}

bool DeliverOnItsWayOnOwnThread(DWORD control) {
  LPHANDLER_FUNCTION handler;
  {
    std::lock_guard<std::mutex> guard(ScmLock);
    if (ProcessGone || !Handler) return false;
    handler = Handler;
  }
  RunOnOwnThread(handler, control);
  return true;
}

namespace {

void RunOnOwnThread(LPHANDLER_FUNCTION handler, DWORD control) {
  char name[48];
  std::snprintf(name, sizeof name, "handler of control 0x%lx", static_cast<unsigned long>(control));
  SpawnThread(
      [handler, control] {
    handler(control);
    // The handler has returned; its answer is not sent yet.
    host::NotifyHook("AnswerSending");
    std::lock_guard<std::mutex> guard(ScmLock);
    Delivered.push_back(control);
    ++OwnThreadReturned;
    // The process ended under the handler: its control's caller saw a
    // broken pipe, not the answer.
    if (ProcessGone) ++OwnThreadCutOff;
    Changed();
      },
      name);
}

}  // namespace

int OwnThreadControlsReturned() {
  std::lock_guard<std::mutex> guard(ScmLock);
  return OwnThreadReturned;
}

int ControlsCutOff() {
  std::lock_guard<std::mutex> guard(ScmLock);
  return OwnThreadCutOff;
}

bool DispatcherRunning() {
  std::lock_guard<std::mutex> guard(ScmLock);
  return Dispatching;
}

}  // namespace host
