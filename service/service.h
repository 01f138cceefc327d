// The service host: process entry, ServiceMain, status reports, the worker
// thread, control handling and stop, for the own-process service "Quelmo".
#pragma once

#include <atomic>

#include "platform.h"

// The service's name in the dispatch table and at handler registration.
extern char ServiceName[];

// Process-wide state shared by the main thread (dispatcher and control
// handler), ServiceMain's thread and KillService on either of them.
// The status handle RegisterServiceCtrlHandlerA returned; set once, before
// any report.
extern std::atomic<SERVICE_STATUS_HANDLE> StatusHandle;
// The manual-reset event ServiceMain waits on. KillService takes it out
// (leaving null) before signalling it, so it is signalled at most once, and
// ServiceMain closes it only when nobody can signal it any more.
extern std::atomic<HANDLE> StopEvent;
// The state sent in answer to controls: START_PENDING from the start of
// ServiceMain, RUNNING from the running report, STOP_PENDING from a stop.
extern std::atomic<DWORD> CurrentState;

// The thread that runs the dispatcher, set by RunServiceProcess before it
// starts it. Windows calls the control handler there; Wine on a thread of
// its own, which sends the control's answer only once the handler returned.
extern std::atomic<DWORD> DispatcherThreadId;
// Set when a control handler returned on a thread other than the
// dispatcher's: its answer may still be on its way when the dispatcher
// returns. Cleared by RunServiceProcess.
extern std::atomic<bool> HandlerReturnedElsewhere;

// main's body: runs the dispatcher. 0 after a service run; the platform's
// error code when the dispatcher cannot start (not started as a service).
int RunServiceProcess();

// The service's main routine; arguments are ignored.
void WINAPI ServiceMain(DWORD argc, LPSTR* argv);

// Starts the worker thread running WorkerThreadProc, unless a stop has
// begun; 1 when started, 0 when not (with the creation's error code left in
// GetLastError, or NO_ERROR when a stop had begun). A started worker is
// the stop's to wait for and close.
int StartWorkerThread();

// 8 (parameter change only) while start-pending, 13 (stop, shutdown,
// parameter change) for every other state.
DWORD ControlsAccepted(DWORD state);

// Puts the status state as a new service run finds it: no stop begun,
// nothing reported, no status handle, CurrentState START_PENDING.
// ServiceMain's first step.
void ResetServiceStatusState();

// The service-specific exit code that goes with ERROR_SERVICE_SPECIFIC_ERROR:
// the service stopped itself because a step failed without an error code.
const DWORD kExitStepFailedWithoutCode = 1;

// The exit code a self-stop reports for a step that failed with error: the
// error itself, or ERROR_SERVICE_SPECIFIC_ERROR (with the service-specific
// code above) when the platform gave none. Never 0, which the service
// control manager takes for a stop that was asked for.
DWORD SelfStopExitCode(DWORD error);

// Sends a whole status report: own process, this state, the accepted
// controls for it, the exit code, the service-specific code that goes with
// it, checkpoint and wait hint. Nonzero on success; a refused report runs
// KillService with its error as the exit code and gives 0. Once
// SERVICE_STOPPED has been sent, accepted or not, nothing goes out (and 0
// is given).
BOOL ReportServiceStatus(DWORD state, DWORD waitHint, DWORD checkPoint, DWORD win32ExitCode = NO_ERROR);

// ServiceMain's own start-up reports: nothing is sent once a stop has begun,
// and a running report sets CurrentState with it. True when sent; a refused
// report is reported as the stopped-itself event, runs KillService with its
// error and gives false.
bool ReportStartupStatus(DWORD state, DWORD waitHint, DWORD checkPoint);

// Answers a control with CurrentState (checkpoint 0, wait hint 0). A refused
// report begins the stop at once (no start-up report follows, no worker
// starts) and posts the stopped-itself event naming the control; its thread
// then runs KillService with the answer's error, so that the event comes
// before SERVICE_STOPPED while the handler never waits on the event log.
// Nothing is sent before the status handle is known or once SERVICE_STOPPED
// has been sent.
void ReportCurrentStatus(DWORD control);

// Marks the stop as begun, sets CurrentState to STOP_PENDING and reports it
// (controls 13, checkpoint 1, wait hint 3000). A refused report leads to
// StopAsked (exit code 0: the stop was asked for); true when sent.
bool ReportStopPending();

// Sends SERVICE_STOPPED (controls 13, checkpoint and hint 0, this exit
// code) without the KillService that a refused report otherwise leads to.
// Sent once only, accepted or not: the first SERVICE_STOPPED call closes
// the status handle's connection. True when this or an earlier one was
// accepted.
bool ReportStopped(DWORD win32ExitCode);

// Takes the worker's handle for the stop, and marks the stop as begun so
// that no worker starts after it; null when none was started, or when
// another stop took it already.
HANDLE TakeWorkerForStop();

// Reports the event that the service stopped itself because step (text such
// as "the running report") failed with error, and returns once the event
// log has answered; for ServiceMain's thread. Leaves GetLastError alone.
void ReportStoppedItself(const char* step, DWORD error);

// The same for the control handler, which must not wait: the event is
// posted, and its thread then runs KillService(SelfStopExitCode(error)).
void PostStoppedItselfThenStop(const char* step, DWORD error);

// Hands a stop that the control handler would run to ServiceMain's thread,
// when that runs from the worker's start until its wait has ended: true
// when handed (the stop has begun, and ServiceMain runs one KillService per
// stop handed).
bool HandStopToServiceMain();

// ServiceMain, once its wait has ended: takes no more stops, and gives how
// many were handed to it.
int EndServiceMainStops();

// A stop that was asked for, from the control handler: KillService(0), on
// ServiceMain's thread when it takes stops (the handler then only releases
// its wait and returns: a handler must not block, and KillService waits for
// the job), else here, where no worker runs to be waited for.
void StopAsked();

// Receives the control codes the service control manager sends.
void WINAPI ServiceCtrlHandler(DWORD control);

// Ends the service: releases ServiceMain's wait, waits for a running worker
// (at most kJobStopWaitMs; past that the job is cut off and its event says
// so), reports SERVICE_STOPPED with this exit code (0 for a stop that was
// asked for), and logs "Kill Service !!!". Runs one at a time.
void KillService(DWORD win32ExitCode);

// How long a stop waits for the job. Within the stop-pending report's wait
// hint (3000 ms), so the service control manager never takes the stop for
// hung; the job takes milliseconds, so only a hung registry call reaches it.
const DWORD kJobStopWaitMs = 2000;

// Waits, at most timeoutMs by the tick count (a little more: one step),
// until no KillService is still on its way to its log line, no control
// handler is still running and no posted event is still on its way: the
// dispatcher may return as soon as the stop is reported, and the process
// would end under them (losing the line, the answer to the stop control, or
// the event). Then, if a handler returned on a thread other
// than the dispatcher's, it pauses kAnswerLeaveMs for that thread to send
// the answer. Returns at once when neither applies, as always on Windows.
void WaitForStopToSettle(DWORD timeoutMs);

// main's bound on that wait.
const DWORD kStopSettleMs = 2000;
// The pause for an answer still to be sent. The answering thread sends it
// microseconds after the handler returns unless it is preempted just then:
// with every core busy, ending the process at once cut off one answer in
// 300, a 5 ms pause none in 1800. Not longer: the process must be gone soon
// after it reported SERVICE_STOPPED, or an installer that then removes the
// program finds it still in use (with 50 ms, Wine's msiexec left it behind).
const DWORD kAnswerLeaveMs = 5;
