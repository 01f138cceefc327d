// Shared between the host layer's own files; not part of the seam.
#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "host_control.h"
#include "platform.h"

namespace host {

// Announces a faultable call: runs the call hook, counts the call, and
// returns true (with the code in *error) when an injected fault says the
// call must fail. Never call it while holding a lock of the layer.
bool Announce(const char* call, DWORD* error);
// The same for a call that says what it touches, for FailCallWhere's rules.
bool Announce(const CallInfo& info, DWORD* error);
// True while a FailCallWhere rule exists: only then is a CallInfo worth
// building.
bool CallsDescribed();

// Runs the call hook for a point that is neither counted as a call nor
// faultable ("Sleep", "SetEvent", the slim lock's two ends). Never call it
// while holding a lock of the layer.
void NotifyHook(const char* point);

// Thrown by ExitProcess, and by the dispatcher once the process has ended
// that way, to end the thread: caught where the layer started it, so that
// nothing of the thread runs on, as in a process that has ended.
struct ProcessExit {};

// Resets what the service stand-in and the thread layer keep between tests.
void ResetServiceState();

// Forgets every event source and logged event; the log runs again.
void ResetEventLog();

// Standard output back to a redirected file, the code pages to ResetAll's,
// nothing written (console.cc).
void ResetConsole();

// Forgets the recorded registry calls (RegistryCalls).
void ClearRegistryCalls();

// Starts a thread of the process that JoinThreads waits for, outside any
// fault rule; name is what reports of the schedule call it.
void SpawnThread(std::function<void()> body, const std::string& name);
// Forgets every event and thread handle and the count of bad uses.
void ResetHandles();

// --- The schedule (schedule.cc) ---------------------------------------------
// The innermost lock of the layer: it guards every known thread's state, the
// clock, and the state of events and slim-lock waiters. Nothing else is
// taken while it is held.
std::mutex& ModelLock();
// Records a misuse of the platform that Windows would not survive (a slim
// lock let go by a thread that does not hold it) as a failure of the
// schedule, so that the test fails.
void ReportMisuse(const std::string& what);
// The calling thread's name when it is one of the process's, else null.
const char* ProcessThreadName();
// Notes a call or point of a thread of the process made after the run's
// SERVICE_STOPPED was accepted (service.cc).
void NoteIfAfterStopped(const char* call);
struct KnownThread;
// Makes the calling thread known (a test's thread, when the layer did not
// start it); the Locked form with ModelLock held.
void KnowCaller();
KnownThread* KnowCallerLocked();
// A thread of the process, runnable from now on, before its body has run;
// the new thread then takes it as its own with BecomeLocked.
KnownThread* AddProcessThreadLocked(const std::string& name);
void BecomeLocked(KnownThread* thread);
// The thread has ended: it is forgotten.
void Forget(KnownThread* thread);
// Waits at site, with ModelLock held by guard, until a waker marks the
// caller runnable (WakeAllAt) or, when timed, the clock reaches deadlineUs.
// what says what the thread waits on, for reports. The caller looks at its
// own condition again afterwards. False when the real-time safety net ended
// the wait (reported as a failure of the schedule).
bool BlockAt(std::unique_lock<std::mutex>& guard, const void* site, const std::string& what, bool timed,
             unsigned long long deadlineUs);
// Marks every thread waiting at site runnable. ModelLock held.
void WakeAllAt(const void* site);
// Wakes every WaitUntil to look again. ModelLock held.
void ChangedLocked();
// The clock in microseconds. ModelLock held.
unsigned long long NowUs();
// Moves the clock when no known thread can run. ModelLock held.
void Settle();
void SleepOnClock(DWORD ms);
// WaitUntil, saying what it waits for in reports.
bool WaitUntilFor(const std::function<bool()>& cond, DWORD timeoutMs, const std::string& what);
void ClearScheduleFailures();

}  // namespace host
