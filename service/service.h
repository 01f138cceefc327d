// The service host: process entry, ServiceMain, status reports, the worker
// thread, control handling and stop, for the own-process service "Quelmo".
//
// One service run is one ServiceRun. Its stop is ServiceMain's alone: the
// control handler only logs, answers, records what happened and wakes
// ServiceMain, which waits for the job, reports the outcome, writes "Kill
// Service !!!" and sends SERVICE_STOPPED as its last act. After that report
// nothing runs but returns, so the process is gone as soon as the service
// control manager says stopped (an installer replaces its files then).
#pragma once

#include <atomic>

#include "platform.h"

// The service's name in the dispatch table and at handler registration.
extern char ServiceName[];

// Where a run is, as ServiceMain moves it on.
enum RunPhase {
  kRunStartPending,  // ServiceMain is starting up
  kRunRunning,       // the running report went out and the worker may run
  kRunStopping,      // a stop has begun: no start-up step, no worker, follows
  kRunClosing,       // ServiceMain's last steps: no control is taken any more
  kRunStopped,       // SERVICE_STOPPED has been sent, accepted or not
};

// The state of one service run, shared by the dispatcher's thread (the
// control handler), ServiceMain's thread and, for its outcome, the worker.
// The fields up to failedError are read and written under lock only.
struct ServiceRun {
  SRWLOCK lock;
  RunPhase phase;
  // The status handle RegisterServiceCtrlHandlerA returned; null before.
  SERVICE_STATUS_HANDLE StatusHandle;
  // The state sent in answer to controls: START_PENDING from the start of
  // ServiceMain, RUNNING from the running report, STOP_PENDING from a stop.
  DWORD CurrentState;
  // ServiceMain's manual-reset event, signalled when a stop begins; null
  // before it is made and once ServiceMain has taken it back to close it.
  HANDLE StopEvent;
  // The worker, from its start until the stop takes it to wait for it.
  HANDLE worker;
  // KillService runs asked for: each writes one "Kill Service !!!" line.
  int killRuns;
  // The stopped report's exit code: 0 for a stop that was asked for, else
  // the error of the step that made the service stop itself.
  DWORD exitCode;
  // A step that failed and stopped the service, for the stopped-itself
  // event: empty when the stop was asked for or the step reports its own.
  char failedStep[64];
  DWORD failedError;
  // Not under the lock: a control that comes once the run is closed must
  // not even take it, since the process may be gone the moment after. A
  // handler counts itself in before it looks at closed, and ServiceMain sets
  // closed before it looks at the count, so either ServiceMain waits for the
  // handler or the handler sees closed and returns at once.
  std::atomic<bool> closed;
  std::atomic<int> handlersUnderway;
  // The thread that runs the dispatcher, set before it starts, and whether
  // a handler returned on another one (as under Wine, whose thread then
  // still sends the answer).
  std::atomic<DWORD> dispatcherThreadId;
  std::atomic<bool> handlerReturnedElsewhere;
};

// The one run of this process: the control handler has no context to be
// given it, so it reaches the run here.
extern ServiceRun TheServiceRun;

// main's body: runs the dispatcher. 0 after a service run; the platform's
// error code when the dispatcher cannot start (not started as a service).
int RunServiceProcess();

// The service's main routine; arguments are ignored.
void WINAPI ServiceMain(DWORD argc, LPSTR* argv);

// Receives the control codes the service control manager sends.
void WINAPI ServiceCtrlHandler(DWORD control);

// 8 (parameter change only) while start-pending, 13 (stop, shutdown,
// parameter change) for every other state.
DWORD ControlsAccepted(DWORD state);

// The service-specific exit code that goes with ERROR_SERVICE_SPECIFIC_ERROR:
// the service stopped itself because a step failed without an error code.
const DWORD kExitStepFailedWithoutCode = 1;

// The exit code a self-stop reports for a step that failed with error: the
// error itself, or ERROR_SERVICE_SPECIFIC_ERROR (with the service-specific
// code above) when the platform gave none. Never 0, which the service
// control manager takes for a stop that was asked for.
DWORD SelfStopExitCode(DWORD error);

// Puts the run as a new ServiceMain finds it: start-pending, no handle, no
// event, no worker, nothing asked. dispatcherThreadId is kept.
void ResetServiceRun(ServiceRun* run);

// ServiceMain's start-up reports: nothing is sent once a stop has begun,
// and a running report moves the run to running. True when sent; a refused
// report makes the service stop itself (KillService, with its error).
bool ReportServiceStatus(ServiceRun* run, DWORD state, DWORD waitHint, DWORD checkPoint);

// Makes the service stop itself because step failed with error: the stop
// begins, its exit code is SelfStopExitCode(error) unless a stop had begun
// already, the stopped-itself event names the step, and ServiceMain is
// woken. killService: the failure leads to KillService (one more "Kill
// Service !!!" line), as every refused status report does.
void BeginSelfStop(ServiceRun* run, const char* step, DWORD error, bool killService);

// Starts the worker thread running WorkerThreadProc, unless a stop has
// begun; 1 when started, 0 when not (with the creation's error code left in
// GetLastError, or NO_ERROR when a stop had begun). A started worker is the
// stop's to wait for and close.
int StartWorkerThread(ServiceRun* run);

// ServiceMain's stop, the end of every run that got a status handle: waits
// for a running worker (at most kJobStopWaitMs; past that the job is cut off
// and its event says so), reports the stopped-itself event when a step
// failed, or event 107 when a stop asked for came before any worker, waits for control handlers still running (at most
// kHandlerWaitMs), closes the stop event, writes one "Kill Service !!!" line
// per KillService run, and then sends SERVICE_STOPPED with the run's exit
// code as its last act. A refused SERVICE_STOPPED leaves the service
// control manager thinking the service runs: then the process ends itself
// with that exit code, so that the termination is recorded and recovery can
// act.
void KillService(ServiceRun* run);

// The event that says the service stopped itself, and why: the step or
// status report that failed, its error code and the code's text. Returns
// once the event log has answered; for ServiceMain's thread. Leaves
// GetLastError alone.
void ReportStoppedItself(const char* step, DWORD error);

// How long a stop waits for the job. Within the stop-pending report's wait
// hint (3000 ms), so the service control manager never takes the stop for
// hung; the job takes milliseconds, so only a hung registry call reaches it.
const DWORD kJobStopWaitMs = 2000;
// How long the stop waits for control handlers still running: they write a
// line or two and answer, in microseconds; the rest of the wait hint.
const DWORD kHandlerWaitMs = 500;
// The pause, before SERVICE_STOPPED, for the answer of a handler that
// returned on a thread other than the dispatcher's (Wine's): that thread
// sends it microseconds after the handler returns unless it is preempted
// just then; with every core busy, ending the process at once cut off one
// answer in 300, a 5 ms pause none in 1800.
const DWORD kAnswerLeaveMs = 5;
