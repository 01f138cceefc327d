// The layer's model of threads and time. Every thread that calls the layer is
// known here, as runnable or as waiting at a site (an event, a slim lock, the
// notice of change that WaitUntil listens to, the clock). A waker marks the
// threads it wakes runnable before it goes on, so nobody can take a woken
// thread for an idle one. The clock moves only when no known thread can run,
// and then straight to the earliest deadline.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <list>
#include <mutex>
#include <string>

#include "host_control.h"
#include "internal.h"

namespace host {

struct KnownThread {
  std::string name;
  bool ofProcess = false;  // else a test's own thread
  bool running = true;
  // While waiting: where, what for (for reports), and until when.
  const void* site = nullptr;
  std::string what;
  bool timed = false;
  unsigned long long deadlineUs = 0;
  std::condition_variable wake;
};

namespace {

// As on Windows, a tick is 15.625 ms; Sleep ends on one.
const unsigned long long kTickUs = 15625;
// The last-resort bound on a timed wait, in real time, for a thread counted
// as runnable that never waits (it spins, or blocks outside the layer), so
// that time cannot move. Reaching it is a failure, reported as such.
const auto kRealBound = std::chrono::seconds(60);

// Never destroyed: threads still running at exit may use them.
std::mutex& Model = *new std::mutex;
std::list<KnownThread*>& Known = *new std::list<KnownThread*>;
int Runnable = 0;
unsigned long long ClockUs = 1000 * kTickUs;
unsigned long long Generation = 0;
std::vector<std::string>& Failures = *new std::vector<std::string>;
int NextTestThread = 1;
char ChangeSite;
char ClockSite;

thread_local KnownThread* Self = nullptr;

// Forgets a test's thread when it ends.
struct TestThreadExit {
  ~TestThreadExit() {
    if (!Self || Self->ofProcess) return;
    std::lock_guard<std::mutex> guard(Model);
    Forget(Self);
  }
};
thread_local TestThreadExit ForgetAtExit;

std::string Describe(const KnownThread& t) {
  std::string text = t.name + (t.ofProcess ? "" : " (the test's)");
  if (t.running) return text + " can run";
  text += " waits " + t.what;
  if (t.timed) text += ", until " + std::to_string(t.deadlineUs / 1000) + " ms";
  return text;
}

std::string Everyone() {
  std::string text;
  for (const KnownThread* t : Known) text += "\n  " + Describe(*t);
  return text;
}

void Fail(const std::string& report) {
  Failures.push_back(report);
  std::fprintf(stderr, "host layer: %s\n", report.c_str());
  std::fflush(stderr);
}

}  // namespace

KnownThread* KnowCallerLocked() {
  if (Self) return Self;
  (void)&ForgetAtExit;  // constructs the thread's exit guard
  Self = new KnownThread;
  Self->name = "test thread " + std::to_string(NextTestThread++);
  Known.push_back(Self);
  ++Runnable;
  return Self;
}

void KnowCaller() {
  if (Self) return;
  std::lock_guard<std::mutex> guard(Model);
  KnowCallerLocked();
}

std::mutex& ModelLock() { return Model; }

void ReportMisuse(const std::string& what) {
  std::lock_guard<std::mutex> guard(Model);
  Fail(what);
}

// Self is the calling thread's own, and so are its fields once it runs.
const char* ProcessThreadName() { return Self && Self->ofProcess ? Self->name.c_str() : nullptr; }

KnownThread* AddProcessThreadLocked(const std::string& name) {
  KnownThread* t = new KnownThread;
  t->name = name;
  t->ofProcess = true;
  Known.push_back(t);
  ++Runnable;
  return t;
}

void BecomeLocked(KnownThread* t) { Self = t; }

void Forget(KnownThread* t) {
  if (t == Self) Self = nullptr;
  Known.remove(t);
  if (t->running) --Runnable;
  delete t;
  Settle();
}

void MarkRunnable(KnownThread* t) {
  if (t->running) return;
  t->running = true;
  ++Runnable;
  t->wake.notify_one();
}

void WakeAllAt(const void* site) {
  for (KnownThread* t : Known)
    if (!t->running && t->site == site) MarkRunnable(t);
}

void ChangedLocked() {
  ++Generation;
  WakeAllAt(&ChangeSite);
}

unsigned long long NowUs() { return ClockUs; }

void Settle() {
  if (Runnable > 0) return;
  // A Sleep's end, or a timed wait's of a thread of the process: time that
  // the process itself lets pass. A test's timed wait ends only when nothing
  // else can, and then the process is stuck.
  bool any = false, ofProcess = false;
  unsigned long long earliest = 0;
  for (const KnownThread* t : Known) {
    if (t->running || !t->timed) continue;
    if (!any || t->deadlineUs < earliest) earliest = t->deadlineUs;
    any = true;
    ofProcess |= t->ofProcess || t->site == &ClockSite;
  }
  if (!ofProcess && !Known.empty()) {
    bool process = std::any_of(Known.begin(), Known.end(), [](const KnownThread* t) { return t->ofProcess; });
    if (process || !any)
      Fail(std::string("deadlock: no thread can run, and no Sleep or timed wait of the process can end") +
           (any ? " (the test's waits run out)" : "") + Everyone());
  }
  if (!any) return;
  if (earliest > ClockUs) {
    ClockUs = earliest;
    ChangedLocked();
  }
  for (KnownThread* t : Known)
    if (!t->running && t->timed && t->deadlineUs <= ClockUs) MarkRunnable(t);
}

bool BlockAt(std::unique_lock<std::mutex>& guard, const void* site, const std::string& what, bool timed,
             unsigned long long deadlineUs) {
  KnownThread* me = KnowCallerLocked();
  me->running = false;
  me->site = site;
  me->what = what;
  me->timed = timed;
  me->deadlineUs = deadlineUs;
  --Runnable;
  Settle();
  const auto limit = std::chrono::steady_clock::now() + kRealBound;
  bool inTime = true;
  while (!me->running) {
    if (!timed) {
      me->wake.wait(guard);
    } else if (me->wake.wait_until(guard, limit) == std::cv_status::timeout && !me->running) {
      Fail("stalled: " + me->name + " waited " + what +
           " for a minute of real time while a thread that could run never waited" + Everyone());
      MarkRunnable(me);
      inTime = false;
    }
  }
  me->site = nullptr;
  me->timed = false;
  return inTime;
}

void SleepOnClock(DWORD ms) {
  std::unique_lock<std::mutex> guard(Model);
  unsigned long long end = ClockUs + 1000ull * ms;
  end = (end + kTickUs - 1) / kTickUs * kTickUs;
  // Even Sleep(0) waits until no other thread can run.
  for (bool first = true; first || ClockUs < end; first = false)
    if (!BlockAt(guard, &ClockSite, "in Sleep(" + std::to_string(ms) + ")", true, end)) break;
}

void ClearScheduleFailures() {
  std::lock_guard<std::mutex> guard(Model);
  Failures.clear();
}

void NotifyChanged() {
  std::lock_guard<std::mutex> guard(Model);
  KnowCallerLocked();
  ChangedLocked();
}

bool WaitUntilFor(const std::function<bool()>& cond, DWORD timeoutMs, const std::string& what) {
  std::unique_lock<std::mutex> guard(Model);
  KnowCallerLocked();
  const bool timed = timeoutMs != INFINITE;
  const unsigned long long deadline = ClockUs + 1000ull * (timed ? timeoutMs : 0);
  for (;;) {
    unsigned long long seen = Generation;
    // Looked at unlocked: the condition takes the layer's other locks, which
    // are held while a change is announced.
    guard.unlock();
    if (cond()) return true;
    guard.lock();
    if (Generation != seen) continue;
    if (timed && ClockUs >= deadline) break;
    if (!BlockAt(guard, &ChangeSite, what, timed, deadline)) break;
  }
  guard.unlock();
  return cond();
}

bool WaitUntil(const std::function<bool()>& cond, DWORD timeoutMs) {
  return WaitUntilFor(cond, timeoutMs, "in WaitUntil");
}

std::vector<std::string> ScheduleFailures() {
  std::lock_guard<std::mutex> guard(Model);
  return Failures;
}

}  // namespace host

// As on Windows, a sleep lasts at least its time and ends on a tick. Time
// passes only when nothing else can run, so a sleeper returns once every
// other known thread has ended or waits, as if the sleep had been long
// enough for them, and no test depends on the machine's speed.
void Sleep(DWORD dwMilliseconds) {
  host::NotifyHook("Sleep");
  host::SleepOnClock(dwMilliseconds);
}

ULONGLONG GetTickCount64() {
  std::lock_guard<std::mutex> guard(host::ModelLock());
  return host::NowUs() / 1000;
}

DWORD GetTickCount() { return static_cast<DWORD>(GetTickCount64()); }
