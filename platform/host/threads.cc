// Threads, events, locks and the last-error code, mapped onto the standard
// library. Handle values are never reused, so a use after close is caught.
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
};

std::mutex TableLock;
std::map<HANDLE, std::shared_ptr<HostObject>> Table;
uintptr_t NextHandle = 0x1000;
int BadUses = 0;

struct TrackedThread {
  std::thread thread;
  std::shared_ptr<HostObject> done;
};
std::mutex ThreadsLock;
// Never destroyed: a thread still running at exit must not take the process
// down with it.
std::vector<TrackedThread>& Threads = *new std::vector<TrackedThread>;

thread_local DWORD LastError = 0;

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

std::shared_ptr<HostObject> SpawnTracked(std::function<void()> body) {
  auto done = std::make_shared<HostObject>();
  std::lock_guard<std::mutex> guard(ThreadsLock);
  Threads.push_back(TrackedThread{std::thread([body, done] {
                                    body();
                                    Signal(*done);
                                  }),
                                  done});
  return done;
}

}  // namespace

DWORD GetLastError() { return LastError; }
void SetLastError(DWORD dwErrCode) { LastError = dwErrCode; }

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, size_t, LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter,
                    DWORD, LPDWORD lpThreadId) {
  DWORD injected;
  if (host::Announce("CreateThread", &injected)) {
    SetLastError(injected);
    return nullptr;
  }
  static std::atomic<DWORD> nextId{100};
  if (lpThreadId) *lpThreadId = nextId++;
  return AddHandle(SpawnTracked([lpStartAddress, lpParameter] { lpStartAddress(lpParameter); }));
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
// of invalid handles instead.
BOOL SetEvent(HANDLE hEvent) {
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
  std::unique_lock<std::mutex> guard(object->lock);
  auto ready = [&] { return object->signalled; };
  if (dwMilliseconds == INFINITE) {
    object->changed.wait(guard, ready);
  } else if (!object->changed.wait_for(guard, std::chrono::milliseconds(dwMilliseconds), ready)) {
    return WAIT_TIMEOUT;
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

void Sleep(DWORD dwMilliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(dwMilliseconds)); }

DWORD GetTickCount() {
  using namespace std::chrono;
  return static_cast<DWORD>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

void AcquireSRWLockExclusive(PSRWLOCK SRWLock) { SRWLock->lock.lock(); }
void ReleaseSRWLockExclusive(PSRWLOCK SRWLock) { SRWLock->lock.unlock(); }

namespace host {

void SpawnThread(std::function<void()> body) { SpawnTracked(std::move(body)); }

int OpenHandleCount() {
  std::lock_guard<std::mutex> guard(TableLock);
  return static_cast<int>(Table.size());
}

int BadHandleUses() {
  std::lock_guard<std::mutex> guard(TableLock);
  return BadUses;
}

int RunningThreads() {
  std::lock_guard<std::mutex> guard(ThreadsLock);
  int running = 0;
  for (auto& tracked : Threads) {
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
  std::lock_guard<std::mutex> guard(TableLock);
  Table.clear();
  BadUses = 0;
}

}  // namespace host
