// The host layer's model of threads and time: a thread woken is never taken
// for an idle one, the one clock moves only when nothing can run, and a
// deadlock is reported by name instead of being waited out.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "host_control.h"

namespace {

const DWORD kWaitMs = 10000;
const int kTries = 20000;

class ScheduleTest : public ::testing::Test {
 protected:
  void SetUp() override { host::ResetAll(); }
  void TearDown() override {
    EXPECT_TRUE(host::JoinThreads(kWaitMs));
    if (!failuresExpected_) {
      EXPECT_EQ(std::vector<std::string>{}, host::ScheduleFailures());
    }
    host::ResetAll();
  }
  bool failuresExpected_ = false;
};

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// One thread woken kTries times in a row, each time by the same waker, and
// main's Sleep(1) right after the wake: Sleep may return only once the woken
// thread has run (and waits again).
TEST_F(ScheduleTest, ASleeperNeverOutrunsAThreadItHasJustWoken) {
  enum class Waker { kEvent, kLockRelease, kNotifyChanged, kThreadCreated };
  const struct {
    const char* what;
    Waker waker;
  } wakers[] = {{"SetEvent", Waker::kEvent},
                {"ReleaseSRWLockExclusive", Waker::kLockRelease},
                {"NotifyChanged", Waker::kNotifyChanged},
                {"CreateThread", Waker::kThreadCreated}};
  for (const auto& w : wakers) {
    SCOPED_TRACE(w.what);
    HANDLE wake = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    HANDLE next = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    SRWLOCK lock = SRWLOCK_INIT;
    std::atomic<int> go{0}, ran{0};
    int early = 0;
    if (w.waker == Waker::kThreadCreated) {
      for (int i = 0; i < kTries / 10; ++i) {
        host::StartThread([&] { ++ran; }, "created");
        Sleep(1);
        early += ran.load() != i + 1;
      }
    } else {
      if (w.waker == Waker::kLockRelease) AcquireSRWLockExclusive(&lock);
      host::StartThread(
          [&, w] {
            for (int i = 1; i <= kTries; ++i) {
              switch (w.waker) {
                case Waker::kEvent: WaitForSingleObject(wake, INFINITE); break;
                case Waker::kLockRelease:
                  AcquireSRWLockExclusive(&lock);
                  ReleaseSRWLockExclusive(&lock);
                  break;
                case Waker::kNotifyChanged: host::WaitUntil([&] { return go.load() >= i; }, INFINITE); break;
                case Waker::kThreadCreated: break;
              }
              ran = i;
              // Held here until main has the lock again.
              if (w.waker == Waker::kLockRelease) WaitForSingleObject(next, INFINITE);
            }
          },
          "woken");
      // Returns once the thread waits for its first wake.
      Sleep(1);
      for (int i = 1; i <= kTries; ++i) {
        switch (w.waker) {
          case Waker::kEvent: SetEvent(wake); break;
          case Waker::kLockRelease: ReleaseSRWLockExclusive(&lock); break;
          case Waker::kNotifyChanged:
            go = i;
            host::NotifyChanged();
            break;
          case Waker::kThreadCreated: break;
        }
        Sleep(1);
        early += ran.load() != i;
        if (w.waker == Waker::kLockRelease) {
          AcquireSRWLockExclusive(&lock);
          SetEvent(next);
          Sleep(1);  // until it waits for the lock again
        }
      }
      if (w.waker == Waker::kLockRelease) ReleaseSRWLockExclusive(&lock);
    }
    EXPECT_EQ(0, early) << "tries in which Sleep returned before the woken thread had run";
    ASSERT_TRUE(host::JoinThreads(kWaitMs));
    CloseHandle(wake);
    CloseHandle(next);
  }
}

// A thread of the test's own is known from its first call on: while it can
// run, a sleeper waits for it. (Before that call the layer cannot know it,
// so the test waits for it outside the layer.)
TEST_F(ScheduleTest, ATestsOwnThreadIsKnownFromItsFirstCall) {
  std::promise<void> known;
  std::atomic<bool> release{false};
  std::atomic<int> work{0};
  std::thread own([&] {
    host::NotifyChanged();
    known.set_value();
    for (int i = 0; i < 100000; ++i) work.store(i + 1, std::memory_order_relaxed);
    host::WaitUntil([&] { return release.load(); }, INFINITE);
  });
  bool ready = known.get_future().wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  int seen = -1;
  if (ready) {
    host::StartThread(
        [&] {
          Sleep(1);
          seen = work.load();
        },
        "sleeper");
    EXPECT_TRUE(host::JoinThreads(kWaitMs));
  }
  release = true;
  host::NotifyChanged();
  own.join();
  ASSERT_TRUE(ready) << "the test's thread never called the layer";
  EXPECT_EQ(100000, seen);
}

// Timed waits end on the layer's clock, exactly at their deadline, and only
// once nothing else can run: a sleep that ends first, and signals, wins.
TEST_F(ScheduleTest, TimedWaitsEndOnTheLayersClock) {
  HANDLE never = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE late = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  struct Result {
    DWORD rc = 0;
    bool met = true;
    ULONGLONG took = 0;
  } object, until, signalled, first;
  host::StartThread(
      [&] {
        ULONGLONG start = GetTickCount64();
        object.rc = WaitForSingleObject(never, 250);
        object.took = GetTickCount64() - start;
        start = GetTickCount64();
        // A minute on the layer's clock, no time at all on the wall's.
        until.met = host::WaitUntil([] { return false; }, 60000);
        until.took = GetTickCount64() - start;
      },
      "timed");
  // The test's own wait is on the same clock, so it must outlast the thread's.
  ASSERT_TRUE(host::JoinThreads(120000));
  EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), object.rc);
  EXPECT_EQ(250u, object.took);
  EXPECT_FALSE(until.met);
  EXPECT_EQ(60000u, until.took);

  const ULONGLONG start = GetTickCount64();
  host::StartThread(
      [&] {
        signalled.rc = WaitForSingleObject(late, 1000);
        signalled.took = GetTickCount64() - start;
      },
      "waiter");
  host::StartThread(
      [&] {
        Sleep(100);
        SetEvent(late);
      },
      "signaller");
  // The clock goes to the earliest deadline first, the shorter wait's.
  host::StartThread(
      [&] {
        first.rc = WaitForSingleObject(never, 50);
        first.took = GetTickCount64() - start;
      },
      "shorter");
  ASSERT_TRUE(host::JoinThreads(kWaitMs));
  EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), signalled.rc);
  // The sleep ends on a tick: 100 ms rounded up to 7 ticks of 15.625 ms.
  EXPECT_GE(signalled.took, 100u);
  EXPECT_LT(signalled.took, 100u + 16);
  EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), first.rc);
  EXPECT_EQ(50u, first.took);
  CloseHandle(never);
  CloseHandle(late);
}

// Threads that wait for ever on each other: the layer names the deadlock
// and what each thread waits on, and the test's own bounded wait ends.
TEST_F(ScheduleTest, ADeadlockIsReportedByName) {
  const struct {
    const char* what;
    const char* waitsOn;
    bool lock;
  } deadlocks[] = {{"two threads, each waiting for the other's event", "in WaitForSingleObject on event", false},
                   {"a slim lock taken twice by one thread", "for a slim lock at", true}};
  for (const auto& d : deadlocks) {
    SCOPED_TRACE(d.what);
    host::ResetAll();
    HANDLE first = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE second = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    SRWLOCK lock = SRWLOCK_INIT;
    if (d.lock) {
      host::StartThread(
          [&] {
            AcquireSRWLockExclusive(&lock);
            AcquireSRWLockExclusive(&lock);
          },
          "twice");
    } else {
      host::StartThread(
          [&] {
            WaitForSingleObject(first, INFINITE);
            SetEvent(second);
          },
          "one");
      host::StartThread(
          [&] {
            WaitForSingleObject(second, INFINITE);
            SetEvent(first);
          },
          "other");
    }
    EXPECT_FALSE(host::JoinThreads(kWaitMs));
    std::vector<std::string> failures = host::ScheduleFailures();
    ASSERT_EQ(1u, failures.size());
    EXPECT_TRUE(Contains(failures[0], "deadlock: no thread can run")) << failures[0];
    EXPECT_TRUE(Contains(failures[0], d.lock ? "twice waits" : "one waits")) << failures[0];
    EXPECT_TRUE(Contains(failures[0], d.waitsOn)) << failures[0];
    EXPECT_TRUE(Contains(failures[0], "waits in JoinThreads")) << failures[0];
    // Released by hand, they end.
    if (d.lock)
      ReleaseSRWLockExclusive(&lock);
    else
      SetEvent(first);
    EXPECT_TRUE(host::JoinThreads(kWaitMs));
    if (d.lock) ReleaseSRWLockExclusive(&lock);
    CloseHandle(first);
    CloseHandle(second);
  }
  failuresExpected_ = true;
}

// A slim lock let go by a thread that does not hold it is a fault the real
// lock lets pass: the layer reports it, so that a lock taken on one thread
// and released on another (or one of a pair deleted) fails the test.
TEST_F(ScheduleTest, ASlimLockLetGoByAnotherThreadIsReported) {
  SRWLOCK lock = SRWLOCK_INIT;
  AcquireSRWLockExclusive(&lock);
  host::StartThread([&] { ReleaseSRWLockExclusive(&lock); }, "other");
  ASSERT_TRUE(host::JoinThreads(kWaitMs));
  std::vector<std::string> failures = host::ScheduleFailures();
  ASSERT_EQ(1u, failures.size());
  EXPECT_TRUE(Contains(failures[0], "let go by a thread that does not hold it")) << failures[0];
  // Its own thread's lock, taken and let go, is no fault.
  host::StartThread(
      [&] {
        AcquireSRWLockExclusive(&lock);
        ReleaseSRWLockExclusive(&lock);
      },
      "own");
  ASSERT_TRUE(host::JoinThreads(kWaitMs));
  EXPECT_EQ(1u, host::ScheduleFailures().size());
  failuresExpected_ = true;
}

}  // namespace
