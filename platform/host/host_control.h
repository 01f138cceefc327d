// Test-only control of the host platform layer: resetting it between tests,
// injecting failures at the seam, counting what is open, and driving the
// stand-in service control manager. The system's code never includes this.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform.h"

namespace host {

// Puts the whole layer back as a new process finds it: empty registry, no
// faults, no hook, no counts, no handles, dispatcher not connected. Threads
// must have been joined first (JoinThreads).
void ResetAll();

// --- Calls and faults -------------------------------------------------------
// Every faultable platform call first announces its name ("RegOpenKeyExA",
// "SetServiceStatus", ...). A fault rule makes matching calls fail with a
// chosen code: the nth matching call only (once) or the nth and every later
// one (persistent). A pattern is a call name, or a prefix ending in '*'
// ("Reg*" is every registry call), or "*" for all.

// Adds a rule; nth counts from 1 among the calls the pattern matches, from now.
void FailCall(const std::string& pattern, int nth, bool persistent, DWORD error);

// What a faultable call was given, for rules that pick calls by what they
// touch rather than by their place in the run.
struct CallInfo {
  std::string call;       // "RegSetValueExA", ...
  std::string keyPath;    // registry calls: the key's path below HKEY_LOCAL_MACHINE as
                          // the caller named it (the handle's own path and the subkey
                          // given), "" for HKEY_LOCAL_MACHINE itself or an unknown handle
  std::string valueName;  // calls that name a value: its name; else ""
  REGSAM rights;          // opens and creates: the rights asked for; else 0
};
typedef std::function<bool(const CallInfo&)> CallPredicate;
// Adds a rule that fails the first call the pattern matches for which pred
// holds (persistent: that one and every later one for which it holds). pred
// runs under the layer's fault lock, once per matching call, in call order:
// it may count, but must not call the platform.
void FailCallWhere(const std::string& pattern, CallPredicate pred, bool persistent, DWORD error);
void ClearFaults();
// How many injected failures have fired since the last ClearFaults, and at
// which calls, in order.
int FaultsFired();
std::vector<std::string> FiredCalls();

// Counts of announced calls since ResetCallCounts, by pattern.
void ResetCallCounts();
int CallCount(const std::string& pattern);
// Names of announced calls since ResetCallCounts, in order.
std::vector<std::string> CallLog();

// Runs before every announced call, outside any lock of the layer, so it may
// itself call the platform (to delete a key under a walk, or send a control).
// The hook sees the call's name and how many calls of that name came before it.
// It also sees points that are neither counted nor faultable: "Sleep" and
// "SetEvent" before they act, "AcquireSRWLockExclusive" before the lock is
// taken, "ReleaseSRWLockExclusive" after it was let go, and
// "HandlerRegistered" once RegisterServiceCtrlHandlerA has registered the
// handler but not yet returned, "DispatcherReturning" when the dispatcher
// has stopped dispatching but not yet returned, and "AnswerSending" when a
// handler on a thread of its own (DeliverOnOwnThread) has returned but its
// answer is not yet sent. A thread inside the hook counts as waiting
// only while in one of the layer's waits (WaitUntil, SendControl, ...).
typedef std::function<void(const char* call, int callsBefore)> CallHook;
void SetCallHook(CallHook hook);

// Waits, at most timeoutMs on the layer's clock (INFINITE: no bound), until
// cond holds. cond is looked at again after every change in the layer: a
// call or point announced, a thread ended, a report made, a control handled,
// the process ended, the clock moved. It must not block.
bool WaitUntil(const std::function<bool()>& cond, DWORD timeoutMs);
// Marks every thread in WaitUntil able to run and wakes it to look at its
// condition again: the layer calls it on each change, and a test after
// changing a flag of its own. Safe under any lock.
void NotifyChanged();

// --- Registry ---------------------------------------------------------------
// Empties HKEY_LOCAL_MACHINE; open handles go stale (ERROR_KEY_DELETED).
void ResetRegistry();
// Registry handles opened and not yet closed.
int OpenKeyCount();

// Access rights, checked as the real registry does: a handle holds the rights
// its open asked for, and a call that needs one it lacks fails with
// ERROR_ACCESS_DENIED (enumerating subkeys needs KEY_ENUMERATE_SUB_KEYS; reading
// values, KEY_QUERY_VALUE; setting or deleting them, KEY_SET_VALUE). Opening a
// subkey through a handle needs no right on that handle. Deleting keys is not
// checked.
// Makes the key at path (below HKEY_LOCAL_MACHINE) refuse these rights, as a
// key whose access list does not grant them: an open or create of it that asks
// for any of them fails with ERROR_ACCESS_DENIED. 0 refuses nothing again.
// False when there is no such key.
bool RefuseKeyRights(const std::string& path, REGSAM rights);

// One registry call as the layer saw it: what was passed in and the code that
// came back, for tests of the exact calls a search makes.
struct RegistryCall {
  std::string call;   // "RegEnumValueA", ...
  int handle;         // the key handle passed: 0 for HKEY_LOCAL_MACHINE, -1 for
                      // none open, else the number the layer gave it (from 1)
  std::string subKey; // the path passed ("" for none)
  DWORD index;        // enumerations
  REGSAM rights;      // opens and creates
  long nameLength;    // the name length passed in; -1 without one
  long dataSize;      // the data size passed in; -1 without one
  bool dataBuffer;    // a data buffer was passed
  long dataSizeOut;   // the data size after the call; -1 without one
  LONG result;
  int opened;         // the number of the handle an open or create gave, or 0
};
// Starts or stops recording registry calls; ResetAll stops it.
void RecordRegistryCalls(bool on);
// The registry calls recorded since ResetCallCounts, in order.
std::vector<RegistryCall> RegistryCalls();

// --- Handles, threads -------------------------------------------------------
// Event and thread handles created and not yet closed; events alone.
int OpenHandleCount();
int OpenEventCount();
// Uses of a handle that was closed or never existed (SetEvent, waits, closes).
int BadHandleUses();
// Slim locks the calling thread holds (or waits to take): 0 at a point
// where a hook may hold it without holding up the locks' other users.
int SlimLocksHeldHere();
// Threads created through CreateThread that have not finished yet.
int RunningCreatedThreads();
// Waits until every thread created through CreateThread (and the service's
// own thread) has finished, and joins them; false on time-out.
bool JoinThreads(DWORD timeoutMs);

// --- Event log --------------------------------------------------------------
// An event the stand-in Application log took: what ReportEventA was given.
struct LoggedEvent {
  std::string source;  // the name the handle was registered under
  WORD type;
  WORD category;
  DWORD id;
  std::vector<std::string> strings;
  bool lost;  // reported after the process ended: a real one never sent it
};
// Accepted events, in the order they were reported.
std::vector<LoggedEvent> Events();
// Event source handles registered and not yet deregistered.
int OpenEventSourceCount();
// Makes the event log behave as when its service is not running (at boot, or
// disabled): RegisterEventSourceA and ReportEventA fail with
// RPC_S_SERVER_UNAVAILABLE. Injected faults still come first.
void SetEventLogRunning(bool running);
// Makes FormatMessageA give this text (line break and all, as given) for
// the code: for texts longer than a buffer, or holding inserts ("%1").
// ResetAll forgets it.
void SetSystemText(DWORD code, const std::string& text);

// --- Standard output and code pages -----------------------------------------
// Where the process's standard output goes. ResetAll makes it a file of a
// process with a console of page 437, ANSI page 1252 and OEM page 437: a US
// English Windows, output redirected.
enum StdOutput {
  kStdOutputConsole,     // the console itself: GetConsoleMode succeeds, WriteConsoleW shows
  kStdOutputRedirected,  // a file or pipe of a process with a console: GetConsoleMode fails
  kStdOutputNoConsole,   // a file or pipe of a process without one: GetConsoleOutputCP gives 0
};
// consoleCodePage: the console's output code page (not used without one).
void SetStdOutput(StdOutput where, UINT consoleCodePage);
void SetCodePages(UINT ansi, UINT oem);
// What reached standard output, in order: the text WriteConsoleW wrote, and
// the bytes WriteFile wrote (to the console or to the file alike).
std::u16string ConsoleText();
std::string StdOutputBytes();

// --- Threads and the clock -------------------------------------------------
// Every thread that calls the layer is known to it: the threads it starts
// (CreateThread, the service's own thread, handlers on threads of their own,
// StartThread) are the process's; any other thread (a test's) is known from
// its first call to the layer until it ends. A known thread counts as able
// to run unless it waits in one of the layer's waits (on an object, a slim
// lock, Sleep, WaitUntil and the waits built on it, JoinThreads). Whoever
// wakes a waiting thread (SetEvent, letting a lock go, NotifyChanged, a
// thread ending) marks it able to run before going on, so a thread woken is
// never taken for an idle one; one that wakes and must wait again goes back
// to waiting.
//
// GetTickCount64 gives the layer's one clock, which every timed wait uses.
// It moves only when no known thread can run, and then straight to the
// earliest deadline: a Sleep's end (Sleep(n) ends at least n ms on, on a
// 15.625 ms tick, as on Windows) or a timed wait's. So a sleeper returns
// only once every other thread has ended or waits, and no result depends on
// the machine's speed.

// Runs body on a new thread of the process (as the process's main thread);
// JoinThreads joins it with the others. name is what reports call it.
void StartThread(std::function<void()> body, const std::string& name);

// Failures of the schedule since ResetAll, each also written to stderr with
// what every known thread was doing:
// - "deadlock: ...": no known thread could run, and no Sleep or timed wait of
//   the process's threads could end. The test's own timed waits then end at
//   their deadlines, so that the test goes on and fails.
// - "stalled: ...": a timed wait ran out a minute of real time, because a
//   thread counted as able to run never waited (it spun, or blocked outside
//   the layer): a last-resort bound, never a result.
std::vector<std::string> ScheduleFailures();

// --- Service control manager stand-in ---------------------------------------
struct StatusReport {
  SERVICE_STATUS status;
  bool accepted;  // false when an injected fault refused it
  bool lost;      // made after the process ended: never sent by a real one
  // Made after a SERVICE_STOPPED report of the same run had been accepted:
  // a fault of the service's, since the process may be ended at any moment
  // after that report and the service must send nothing more. Accepted, as
  // a real service control manager does.
  bool afterStopped;
};
// Reports of the current run made after its accepted SERVICE_STOPPED.
int ReportsAfterStopped();
// Platform calls and points ("thread 101: RegSetValueExA") that threads of
// the process made after the run's SERVICE_STOPPED was accepted: that report
// must be the service's last act, since the process may be ended (and its
// files replaced) at once after it.
std::vector<std::string> CallsAfterStopped();

// Makes the next StartServiceCtrlDispatcherA connect as if the service control
// manager had started the process; without it the dispatcher fails with 1063.
// Clears the recorded reports and the control queue.
void ConnectDispatcher();
// Status reports in the order they were made, refused ones included.
std::vector<StatusReport> Reports();
// Controls handed to the handler, in the order it got them.
std::vector<DWORD> DeliveredControls();
// Waits until a report with this state has been accepted; false on time-out.
bool WaitForState(DWORD state, DWORD timeoutMs);
// ControlService: the control is checked against the last status report
// accepted, as the real service control manager checks it, and only then
// queued for the dispatcher's thread; waits until the handler has returned.
// NO_ERROR when it was delivered and the handler returned; else what
// ControlService fails with, and nothing reaches the handler:
// ERROR_INVALID_PARAMETER for a code it does not send (shutdown, the
// device and other system codes, 0, 11 to 127 and above 255),
// ERROR_SERVICE_NOT_ACTIVE when the service is not running at all (never
// started, stopped, or its process gone), ERROR_SERVICE_CANNOT_ACCEPT_CTRL
// for every code while start-pending or stop-pending, and
// ERROR_INVALID_SERVICE_CONTROL for a code the report does not accept
// (interrogate and 128 to 255 need no bit). ERROR_SERVICE_REQUEST_TIMEOUT
// when the handler has not returned within timeoutMs.
DWORD SendControl(DWORD control, DWORD timeoutMs);
// The same checks; the control is queued without waiting. NO_ERROR when
// queued, else the refusal.
DWORD PostControl(DWORD control);
// The system shutting down: SERVICE_CONTROL_SHUTDOWN, which ControlService
// cannot send, to a service that accepts it and is running or stopping.
// NO_ERROR once delivered and the handler returned; else
// ERROR_SERVICE_NOT_ACTIVE, ERROR_SERVICE_CANNOT_ACCEPT_CTRL (start-pending)
// or ERROR_INVALID_SERVICE_CONTROL (not accepted), and nothing is sent.
DWORD SendShutdown(DWORD timeoutMs);
DWORD PostShutdown();
// Past the checks: a control as one already on its way to the dispatcher's
// thread, whatever the state and the accepted controls. Only for tests of
// the handler's own table of codes, or of a control that passed the checks
// just before the service's state changed. Post queues it (false when the
// dispatcher is not running); Send waits until the handler has returned
// (false also when no handler was registered yet, or on time-out).
bool PostControlOnItsWay(DWORD control);
bool SendControlOnItsWay(DWORD control, DWORD timeoutMs);
// True while StartServiceCtrlDispatcherA runs.
bool DispatcherRunning();
// Waits until ServiceMain has returned; false on time-out.
bool WaitForServiceMainReturn(DWORD timeoutMs);
// Makes a running dispatcher return FALSE with ERROR_INVALID_HANDLE, as if
// the process had been ended from outside (for a service that never reports
// stopped).
void EndDispatcher();

// The process has ended (main returned): every thread of a real one ends with
// it. Later reports are marked lost; no control is delivered any more.
void EndProcess();
bool ProcessEnded();
// True when the process ended itself through ExitProcess, with its code.
bool ExitProcessCode(DWORD* code);
// Hands a control to the registered handler on a thread of its own, as Wine
// does, without waiting, once it has passed ControlService's checks (as
// SendControl): NO_ERROR when handed over, else the refusal. The control
// counts as delivered once the handler has returned.
DWORD DeliverOnOwnThread(DWORD control);
// The same past the checks, as a control already on its way (see
// PostControlOnItsWay); false when there is no handler or no process.
bool DeliverOnItsWayOnOwnThread(DWORD control);
// Such handlers that have returned; those that returned only after the
// process had ended (their caller got a broken pipe, not the answer).
int OwnThreadControlsReturned();
int ControlsCutOff();

}  // namespace host
