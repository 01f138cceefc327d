// Stand-in service control manager and dispatcher. A test connects it, the
// service's main thread enters StartServiceCtrlDispatcherA, ServiceMain runs
// on a thread of its own, and controls that the test sends are delivered on
// the dispatcher's thread, one at a time and in the order sent. The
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

bool SendControl(DWORD control, DWORD timeoutMs) {
  unsigned long long seq;
  {
    std::lock_guard<std::mutex> guard(ScmLock);
    if (!Dispatching) return false;
    seq = Enqueue(control);
  }
  WaitUntilFor(
      [seq] {
        std::lock_guard<std::mutex> guard(ScmLock);
        return Handled >= seq || !Dispatching;
      },
      timeoutMs, "in SendControl(" + std::to_string(control) + ")");
  // Drops happen only before the handler is registered, so every control
  // up to the last one dropped was dropped too.
  std::lock_guard<std::mutex> guard(ScmLock);
  return Handled >= seq && seq > LastDropped;
}

void PostControl(DWORD control) {
  std::lock_guard<std::mutex> guard(ScmLock);
  Enqueue(control);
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

bool DeliverOnOwnThread(DWORD control) {
  LPHANDLER_FUNCTION handler;
  {
    std::lock_guard<std::mutex> guard(ScmLock);
    if (ProcessGone || !Handler) return false;
    handler = Handler;
  }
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
  return true;
}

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
