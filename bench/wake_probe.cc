// Counts how often a sleeper on the host layer returns before a thread it
// has just woken has run: main wakes a layer thread (by an event, by letting
// a slim lock go, or by NotifyChanged for a thread in host::WaitUntil) and
// then calls Sleep(1). The layer promises that a sleeper returns only once
// every other thread has ended or waits, so the woken thread must always
// have run first. It measures and prints; the layer's own tests assert it.
//
//   wake_probe [tries]        default: 20000
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "host_control.h"

namespace {

struct Probe {
  HANDLE event = nullptr;
  SRWLOCK lock = SRWLOCK_INIT;
  std::atomic<bool> go{false};
  std::atomic<bool> ran{false};
};

DWORD WINAPI EventWaiter(LPVOID p) {
  Probe* probe = static_cast<Probe*>(p);
  WaitForSingleObject(probe->event, INFINITE);
  probe->ran = true;
  return 0;
}

DWORD WINAPI LockWaiter(LPVOID p) {
  Probe* probe = static_cast<Probe*>(p);
  AcquireSRWLockExclusive(&probe->lock);
  probe->ran = true;
  ReleaseSRWLockExclusive(&probe->lock);
  return 0;
}

DWORD WINAPI ChangeWaiter(LPVOID p) {
  Probe* probe = static_cast<Probe*>(p);
  host::WaitUntil([probe] { return probe->go.load(); }, 60000);
  probe->ran = true;
  return 0;
}

enum class Waker { kEvent, kLock, kNotify };

// One try: the waiter is made to wait, woken, and main sleeps at once.
// True when the woken thread had run by the time Sleep returned.
bool Try(Waker waker) {
  Probe probe;
  probe.event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  if (waker == Waker::kLock) AcquireSRWLockExclusive(&probe.lock);
  LPTHREAD_START_ROUTINE body = waker == Waker::kEvent  ? EventWaiter
                                : waker == Waker::kLock ? LockWaiter
                                                        : ChangeWaiter;
  DWORD id;
  HANDLE thread = CreateThread(nullptr, 0, body, &probe, 0, &id);
  // Returns once the waiter waits: it has nothing else to do first.
  Sleep(1);
  switch (waker) {
    case Waker::kEvent: SetEvent(probe.event); break;
    case Waker::kLock: ReleaseSRWLockExclusive(&probe.lock); break;
    case Waker::kNotify:
      probe.go = true;
      host::NotifyChanged();
      break;
  }
  Sleep(1);
  bool ran = probe.ran.load();
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  CloseHandle(probe.event);
  return ran;
}

}  // namespace

int main(int argc, char** argv) {
  int tries = argc > 1 ? std::atoi(argv[1]) : 20000;
  const struct {
    const char* what;
    Waker waker;
  } wakers[] = {{"SetEvent", Waker::kEvent}, {"ReleaseSRWLockExclusive", Waker::kLock},
                {"NotifyChanged", Waker::kNotify}};
  for (const auto& w : wakers) {
    int early = 0;
    for (int i = 0; i < tries; ++i) early += !Try(w.waker);
    host::JoinThreads(60000);
    std::printf("%-24s then Sleep(1): the sleeper returned before the woken thread ran in %d of %d tries\n", w.what,
                early, tries);
  }
  return 0;
}
