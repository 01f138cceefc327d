// Threads, events, locks, the clock and the last-error code, mapped onto the
// standard library. Handle values are never reused, so a use after close is
// caught.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "host_control.h"
#include "internal.h"

namespace {

// An event, or a thread (signalled once it has finished). Its state is
// guarded by the schedule's lock; waiters wait at the object itself.
struct HostObject {
  bool manualReset = true;
  bool signalled = false;
  bool isThread = false;
};

std::mutex TableLock;
std::map<HANDLE, std::shared_ptr<HostObject>> Table;
uintptr_t NextHandle = 0x1000;
int BadUses = 0;

struct TrackedThread {
  std::thread thread;
  std::shared_ptr<HostObject> done;
  bool created;  // through CreateThread
};
std::mutex ThreadsLock;
// Never destroyed: a thread still running at exit must not take the process
// down with it.
std::vector<TrackedThread>& Threads = *new std::vector<TrackedThread>;
// Where JoinThreads waits for threads to end.
char ThreadEnded;

thread_local DWORD LastError = 0;
thread_local int SlimLocksHeld = 0;
// The slim locks the thread holds: letting go of one it does not hold is
// a fault: "The SRW lock must be released by the same thread that acquired
// it" (https://learn.microsoft.com/en-us/windows/desktop/api/synchapi/nf-synchapi-releasesrwlockexclusive),
// which the real lock does not catch; here it fails the test.
thread_local std::vector<PSRWLOCK> HeldSlimLocks;
// Ids as on Windows: nonzero, one per thread. CreateThread gives its thread
// the id it returns; any other thread takes one when first asked.
std::atomic<DWORD> NextThreadId{100};
thread_local DWORD ThreadId = 0;

HANDLE AddHandle(std::shared_ptr<HostObject> object) {
  std::lock_guard<std::mutex> guard(TableLock);
  HANDLE h = reinterpret_cast<HANDLE>(NextHandle);
  NextHandle += 4;
  Table[h] = std::move(object);
  return h;
}

std::shared_ptr<HostObject> Lookup(HANDLE h) {
  std::lock_guard<std::mutex> guard(TableLock);
  auto it = Table.find(h);
  if (it == Table.end()) {
    ++BadUses;
    return nullptr;
  }
  return it->second;
}

// ModelLock held.
void SignalLocked(HostObject& object) {
  object.signalled = true;
  host::WakeAllAt(&object);
}

std::shared_ptr<HostObject> SpawnTracked(std::function<void()> body, bool created, const std::string& name) {
  auto done = std::make_shared<HostObject>();
  done->isThread = true;
  host::KnowCaller();
  // Runnable from now on: a sleeper must not outrun a thread not yet begun.
  host::KnownThread* known;
  {
    std::lock_guard<std::mutex> model(host::ModelLock());
    known = host::AddProcessThreadLocked(name);
  }
  std::lock_guard<std::mutex> guard(ThreadsLock);
  Threads.push_back(TrackedThread{std::thread([body, done, known] {
                                    {
                                      std::lock_guard<std::mutex> model(host::ModelLock());
                                      host::BecomeLocked(known);
                                    }
                                    try {
                                      body();
                                    } catch (const host::ProcessExit&) {
                                      // The process ended under the thread.
                                    }
                                    std::lock_guard<std::mutex> model(host::ModelLock());
                                    SignalLocked(*done);
                                    host::WakeAllAt(&ThreadEnded);
                                    host::ChangedLocked();
                                    host::Forget(known);
                                  }),
                                  done, created});
  return done;
}

std::string HandleText(HANDLE h) {
  char text[32];
  std::snprintf(text, sizeof text, "%p", static_cast<void*>(h));
  return text;
}

}  // namespace

DWORD GetLastError() { return LastError; }
void SetLastError(DWORD dwErrCode) { LastError = dwErrCode; }

DWORD GetCurrentThreadId() {
  if (ThreadId == 0) ThreadId = NextThreadId++;
  return ThreadId;
}

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, size_t, LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter,
                    DWORD, LPDWORD lpThreadId) {
  DWORD injected;
  if (host::Announce("CreateThread", &injected)) {
    SetLastError(injected);
    return nullptr;
  }
  DWORD id = NextThreadId++;
  if (lpThreadId) *lpThreadId = id;
  return AddHandle(SpawnTracked(
      [lpStartAddress, lpParameter, id] {
        ThreadId = id;
        lpStartAddress(lpParameter);
      },
      true, "thread " + std::to_string(id)));
}

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES, BOOL bManualReset, BOOL bInitialState, LPCSTR) {
  DWORD injected;
  if (host::Announce("CreateEventA", &injected)) {
    SetLastError(injected);
    return nullptr;
  }
  auto event = std::make_shared<HostObject>();
  event->manualReset = bManualReset != FALSE;
  event->signalled = bInitialState != FALSE;
  return AddHandle(event);
}

// Not faultable: on a valid event it cannot fail, and the tests count uses
// of invalid handles instead. The hook still sees it, so a test can hold a
// thread between taking an event and signalling it.
BOOL SetEvent(HANDLE hEvent) {
  host::NotifyHook("SetEvent");
  std::shared_ptr<HostObject> event = Lookup(hEvent);
  if (!event) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  std::lock_guard<std::mutex> guard(host::ModelLock());
  host::KnowCallerLocked();
  SignalLocked(*event);
  return TRUE;
}

BOOL ResetEvent(HANDLE hEvent) {
  std::shared_ptr<HostObject> event = Lookup(hEvent);
  if (!event) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  std::lock_guard<std::mutex> guard(host::ModelLock());
  event->signalled = false;
  return TRUE;
}

DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
  DWORD injected;
  if (host::Announce("WaitForSingleObject", &injected)) {
    SetLastError(injected);
    return WAIT_FAILED;
  }
  // The object stays alive while waited on, even if its handle is closed.
  std::shared_ptr<HostObject> object = Lookup(hHandle);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  std::unique_lock<std::mutex> guard(host::ModelLock());
  const bool timed = dwMilliseconds != INFINITE;
  const unsigned long long deadline = host::NowUs() + 1000ull * (timed ? dwMilliseconds : 0);
  const std::string what = "in WaitForSingleObject on " + std::string(object->isThread ? "thread " : "event ") +
                           HandleText(hHandle);
  // Another thread woken with it may have taken an auto-reset event first:
  // then this one waits again.
  while (!object->signalled) {
    if (timed && host::NowUs() >= deadline) return WAIT_TIMEOUT;
    if (!host::BlockAt(guard, object.get(), what, timed, deadline) && !object->signalled) return WAIT_TIMEOUT;
  }
  if (!object->manualReset) object->signalled = false;
  return WAIT_OBJECT_0;
}

BOOL CloseHandle(HANDLE hObject) {
  std::lock_guard<std::mutex> guard(TableLock);
  if (Table.erase(hObject) == 0) {
    ++BadUses;
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

// The hook sees both ends of every slim lock: a test can hold a thread just
// before it takes a lock, or just after it let one go. The lock is one word:
// bit 0 held, the rest the number of threads waiting for it, so that letting
// it go sees in the same step whether anyone must be woken, and a lock
// nobody waits for never takes the schedule's lock (which would order
// threads that the system's own code does not order).
void AcquireSRWLockExclusive(PSRWLOCK SRWLock) {
  host::NotifyHook("AcquireSRWLockExclusive");
  ++SlimLocksHeld;
  unsigned free = 0;
  if (SRWLock->state.compare_exchange_strong(free, 1u, std::memory_order_acquire)) {
    HeldSlimLocks.push_back(SRWLock);
    return;
  }
  std::unique_lock<std::mutex> guard(host::ModelLock());
  SRWLock->state.fetch_add(2u, std::memory_order_relaxed);
  for (;;) {
    unsigned now = SRWLock->state.load(std::memory_order_relaxed);
    // A thread woken with others goes back to waiting if one of them won.
    if ((now & 1u) == 0 && SRWLock->state.compare_exchange_strong(now, (now - 2u) | 1u, std::memory_order_acquire)) {
      HeldSlimLocks.push_back(SRWLock);
      return;
    }
    if ((now & 1u) != 0) host::BlockAt(guard, SRWLock, "for a slim lock at " + HandleText(SRWLock), false, 0);
  }
}

void ReleaseSRWLockExclusive(PSRWLOCK SRWLock) {
  auto held = std::find(HeldSlimLocks.begin(), HeldSlimLocks.end(), SRWLock);
  if (held == HeldSlimLocks.end()) {
    host::ReportMisuse("a slim lock at " + HandleText(SRWLock) + " let go by a thread that does not hold it");
  } else {
    HeldSlimLocks.erase(held);
  }
  --SlimLocksHeld;
  unsigned before = SRWLock->state.fetch_and(~1u, std::memory_order_acq_rel);
  if (before > 1u) {
    // Waiting at the lock, or about to (they hold the schedule's lock until
    // they wait): either way woken after this.
    std::lock_guard<std::mutex> guard(host::ModelLock());
    host::WakeAllAt(SRWLock);
  }
  host::NotifyHook("ReleaseSRWLockExclusive");
}

namespace host {

void SpawnThread(std::function<void()> body, const std::string& name) { SpawnTracked(std::move(body), false, name); }

void StartThread(std::function<void()> body, const std::string& name) { SpawnThread(std::move(body), name); }

int SlimLocksHeldHere() { return SlimLocksHeld; }

int OpenHandleCount() {
  std::lock_guard<std::mutex> guard(TableLock);
  return static_cast<int>(Table.size());
}

int OpenEventCount() {
  std::lock_guard<std::mutex> guard(TableLock);
  int events = 0;
  for (const auto& entry : Table) events += !entry.second->isThread;
  return events;
}

int BadHandleUses() {
  std::lock_guard<std::mutex> guard(TableLock);
  return BadUses;
}

int RunningCreatedThreads() {
  std::vector<std::shared_ptr<HostObject>> created;
  {
    std::lock_guard<std::mutex> guard(ThreadsLock);
    for (auto& tracked : Threads)
      if (tracked.created) created.push_back(tracked.done);
  }
  std::lock_guard<std::mutex> model(ModelLock());
  int running = 0;
  for (auto& done : created) running += !done->signalled;
  return running;
}

bool JoinThreads(DWORD timeoutMs) {
  std::vector<TrackedThread> tracked;
  {
    std::lock_guard<std::mutex> guard(ThreadsLock);
    tracked.swap(Threads);
  }
  bool all = true;
  {
    std::unique_lock<std::mutex> model(ModelLock());
    const unsigned long long deadline = NowUs() + 1000ull * timeoutMs;
    auto ended = [&] {
      for (auto& t : tracked)
        if (!t.done->signalled) return false;
      return true;
    };
    while (!ended()) {
      if (NowUs() >= deadline || !BlockAt(model, &ThreadEnded, "in JoinThreads", true, deadline)) {
        all = ended();
        break;
      }
    }
  }
  // Threads still running stay tracked; a later call may join them.
  std::vector<TrackedThread> running;
  for (auto& t : tracked) {
    bool done;
    {
      std::lock_guard<std::mutex> model(ModelLock());
      done = t.done->signalled;
    }
    if (done)
      t.thread.join();
    else
      running.push_back(std::move(t));
  }
  std::lock_guard<std::mutex> guard(ThreadsLock);
  for (auto& t : running) Threads.push_back(std::move(t));
  return all;
}

void ResetHandles() {
  {
    std::lock_guard<std::mutex> guard(TableLock);
    Table.clear();
    BadUses = 0;
  }
  ClearScheduleFailures();
}

}  // namespace host
