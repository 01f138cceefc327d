// Threads, events, locks, the clock and the last-error code, mapped onto the
// standard library. Handle values are never reused, so a use after close is
// caught.
#include <chrono>
#include <condition_variable>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "host_control.h"
#include "internal.h"

namespace {

// An event, or a thread (signalled once it has finished).
struct HostObject {
  std::mutex lock;
  std::condition_variable changed;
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

thread_local DWORD LastError = 0;
// Ids as on Windows: nonzero, one per thread. CreateThread gives its thread
// the id it returns; any other thread takes one when first asked.
std::atomic<DWORD> NextThreadId{100};
thread_local DWORD ThreadId = 0;

// Threads the layer started that are neither finished nor waiting: Sleep
// lets them all reach a wait or their end before it returns.
std::mutex IdleLock;
std::condition_variable IdleChanged;
int Busy = 0;
int SleepsCut = 0;
thread_local bool TrackedHere = false;
thread_local int BlockDepth = 0;

// The tick count, in microseconds: it moves only in Sleep, a tick at a time.
const unsigned long long kTickUs = 15625;
std::mutex ClockLock;
unsigned long long ClockUs = 1000 * kTickUs;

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

void Signal(HostObject& object) {
  std::lock_guard<std::mutex> guard(object.lock);
  object.signalled = true;
  object.changed.notify_all();
}

std::shared_ptr<HostObject> SpawnTracked(std::function<void()> body, bool created) {
  auto done = std::make_shared<HostObject>();
  done->isThread = true;
  {
    std::lock_guard<std::mutex> idle(IdleLock);
    ++Busy;
  }
  std::lock_guard<std::mutex> guard(ThreadsLock);
  Threads.push_back(TrackedThread{std::thread([body, done] {
                                    TrackedHere = true;
                                    body();
                                    {
                                      std::lock_guard<std::mutex> idle(IdleLock);
                                      --Busy;
                                    }
                                    IdleChanged.notify_all();
                                    Signal(*done);
                                    host::NotifyChanged();
                                  }),
                                  done, created});
  return done;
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
      true));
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
  Signal(*event);
  return TRUE;
}

BOOL ResetEvent(HANDLE hEvent) {
  std::shared_ptr<HostObject> event = Lookup(hEvent);
  if (!event) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  std::lock_guard<std::mutex> guard(event->lock);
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
  host::BeginBlocking();
  std::unique_lock<std::mutex> guard(object->lock);
  auto ready = [&] { return object->signalled; };
  bool signalled = true;
  if (dwMilliseconds == INFINITE) {
    object->changed.wait(guard, ready);
  } else {
    signalled = object->changed.wait_for(guard, std::chrono::milliseconds(dwMilliseconds), ready);
  }
  if (signalled && !object->manualReset) object->signalled = false;
  guard.unlock();
  host::EndBlocking();
  return signalled ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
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

// As on Windows, a sleep lasts at least its time and ends on a tick. The
// clock is the layer's own, so no test depends on the machine's speed: time
// passes only here, and a sleeper returns once every other thread the layer
// started has ended or waits, as if the sleep had been long enough for them.
void Sleep(DWORD dwMilliseconds) {
  host::NotifyHook("Sleep");
  if (dwMilliseconds > 0) {
    std::lock_guard<std::mutex> guard(ClockLock);
    unsigned long long end = ClockUs + 1000ull * dwMilliseconds;
    ClockUs = (end + kTickUs - 1) / kTickUs * kTickUs;
  }
  host::NotifyChanged();
  host::BeginBlocking();
  {
    std::unique_lock<std::mutex> guard(IdleLock);
    // Bounded: a thread that never waits would otherwise hang the sleeper.
    if (!IdleChanged.wait_for(guard, std::chrono::seconds(10), [] { return Busy == 0; })) ++SleepsCut;
  }
  host::EndBlocking();
}

ULONGLONG GetTickCount64() {
  std::lock_guard<std::mutex> guard(ClockLock);
  return ClockUs / 1000;
}

DWORD GetTickCount() { return static_cast<DWORD>(GetTickCount64()); }

// The hook sees both ends of every slim lock: a test can hold a thread just
// before it takes a lock, or just after it let one go.
void AcquireSRWLockExclusive(PSRWLOCK SRWLock) {
  host::NotifyHook("AcquireSRWLockExclusive");
  if (SRWLock->lock.try_lock()) return;
  host::BeginBlocking();
  SRWLock->lock.lock();
  host::EndBlocking();
}

void ReleaseSRWLockExclusive(PSRWLOCK SRWLock) {
  SRWLock->lock.unlock();
  host::NotifyHook("ReleaseSRWLockExclusive");
}

namespace host {

void SpawnThread(std::function<void()> body) { SpawnTracked(std::move(body), false); }

void BeginBlocking() {
  if (!TrackedHere || BlockDepth++ > 0) return;
  {
    std::lock_guard<std::mutex> guard(IdleLock);
    --Busy;
  }
  IdleChanged.notify_all();
}

void EndBlocking() {
  if (!TrackedHere || --BlockDepth > 0) return;
  std::lock_guard<std::mutex> guard(IdleLock);
  ++Busy;
}

int SleepsCutShort() {
  std::lock_guard<std::mutex> guard(IdleLock);
  return SleepsCut;
}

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
  std::lock_guard<std::mutex> guard(ThreadsLock);
  int running = 0;
  for (auto& tracked : Threads) {
    if (!tracked.created) continue;
    std::lock_guard<std::mutex> done(tracked.done->lock);
    running += !tracked.done->signalled;
  }
  return running;
}

bool JoinThreads(DWORD timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::vector<TrackedThread> finished;
  bool all = true;
  {
    std::lock_guard<std::mutex> guard(ThreadsLock);
    finished.swap(Threads);
  }
  std::vector<TrackedThread> running;
  for (auto& tracked : finished) {
    std::unique_lock<std::mutex> guard(tracked.done->lock);
    if (tracked.done->changed.wait_until(guard, deadline, [&] { return tracked.done->signalled; })) {
      guard.unlock();
      tracked.thread.join();
    } else {
      all = false;
      running.push_back(std::move(tracked));
    }
  }
  // Threads still running stay tracked; a later call may join them.
  std::lock_guard<std::mutex> guard(ThreadsLock);
  for (auto& tracked : running) Threads.push_back(std::move(tracked));
  return all;
}

void ResetHandles() {
  {
    std::lock_guard<std::mutex> guard(TableLock);
    Table.clear();
    BadUses = 0;
  }
  std::lock_guard<std::mutex> guard(IdleLock);
  SleepsCut = 0;
}

}  // namespace host
