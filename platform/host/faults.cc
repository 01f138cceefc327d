// Call counting and countdown fault injection for the host layer, the call
// hook.
#include <atomic>
#include <map>
#include <mutex>

#include "host_control.h"
#include "internal.h"

namespace host {
namespace {

struct FaultRule {
  std::string pattern;
  int nth;
  bool persistent;
  DWORD error;
  int seen;
  CallPredicate pred;  // when set, only the calls it holds for count
};

std::mutex Lock;
std::vector<FaultRule> Rules;
// The calls made to fail, in order.
std::vector<std::string> FiredNames;
std::vector<std::string> Calls;
std::map<std::string, int> CallsByName;
// Hook-only points, counted apart so that they never change a call's count.
std::map<std::string, int> PointsByName;
CallHook Hook;
// Set with Hook; read without the lock by the hook-only points.
std::atomic<bool> HookSet{false};
// Whether any rule has a predicate: only then do calls describe themselves.
std::atomic<bool> PredicateRules{false};

bool Matches(const std::string& pattern, const char* call) {
  if (!pattern.empty() && pattern.back() == '*')
    return std::string(call).compare(0, pattern.size() - 1, pattern, 0, pattern.size() - 1) == 0;
  return pattern == call;
}

}  // namespace

void FailCall(const std::string& pattern, int nth, bool persistent, DWORD error) {
  std::lock_guard<std::mutex> guard(Lock);
  Rules.push_back(FaultRule{pattern, nth, persistent, error, 0, nullptr});
}

void FailCallWhere(const std::string& pattern, CallPredicate pred, bool persistent, DWORD error) {
  std::lock_guard<std::mutex> guard(Lock);
  Rules.push_back(FaultRule{pattern, 1, persistent, error, 0, std::move(pred)});
  PredicateRules = true;
}

bool CallsDescribed() { return PredicateRules.load(); }

void ClearFaults() {
  std::lock_guard<std::mutex> guard(Lock);
  Rules.clear();
  PredicateRules = false;
  FiredNames.clear();
}

std::vector<std::string> FiredCalls() {
  std::lock_guard<std::mutex> guard(Lock);
  return FiredNames;
}

int FaultsFired() {
  std::lock_guard<std::mutex> guard(Lock);
  return static_cast<int>(FiredNames.size());
}

void ResetCallCounts() {
  {
    std::lock_guard<std::mutex> guard(Lock);
    Calls.clear();
    CallsByName.clear();
    PointsByName.clear();
  }
  ClearRegistryCalls();
}

int CallCount(const std::string& pattern) {
  std::lock_guard<std::mutex> guard(Lock);
  int count = 0;
  for (const auto& entry : CallsByName)
    if (Matches(pattern, entry.first.c_str())) count += entry.second;
  return count;
}

std::vector<std::string> CallLog() {
  std::lock_guard<std::mutex> guard(Lock);
  return Calls;
}

void SetCallHook(CallHook hook) {
  std::lock_guard<std::mutex> guard(Lock);
  HookSet = static_cast<bool>(hook);
  Hook = std::move(hook);
}

bool Announce(const char* call, DWORD* error) {
  CallInfo info{call, "", "", 0};
  return Announce(info, error);
}

bool Announce(const CallInfo& info, DWORD* error) {
  const char* call = info.call.c_str();
  NoteIfAfterStopped(call);
  CallHook hook;
  int before;
  {
    std::lock_guard<std::mutex> guard(Lock);
    hook = Hook;
    before = CallsByName[call];
  }
  // The hook runs unlocked: it may call back into the layer.
  if (hook) hook(call, before);

  std::unique_lock<std::mutex> guard(Lock);
  Calls.push_back(call);
  ++CallsByName[call];
  bool fail = false;
  for (auto& rule : Rules) {
    if (!Matches(rule.pattern, call)) continue;
    if (rule.pred && !rule.pred(info)) continue;
    ++rule.seen;
    if (!fail && (rule.seen == rule.nth || (rule.persistent && rule.seen > rule.nth))) {
      fail = true;
      *error = rule.error;
    }
  }
  if (fail) FiredNames.push_back(call);
  guard.unlock();
  NotifyChanged();
  return fail;
}

void NotifyHook(const char* point) {
  // Without a hook, a point takes no lock: the layer adds no order between
  // threads that the system's own code does not make (ThreadSanitizer must
  // still see a missing lock in it).
  NoteIfAfterStopped(point);
  if (!HookSet.load(std::memory_order_relaxed)) return;
  CallHook hook;
  int before;
  {
    std::lock_guard<std::mutex> guard(Lock);
    hook = Hook;
    before = PointsByName[point]++;
  }
  if (hook) hook(point, before);
  NotifyChanged();
}

}  // namespace host

namespace host {

void ResetAll() {
  // The test's thread is known from here on: until it waits, the process's
  // threads are not taken to be alone.
  KnowCaller();
  JoinThreads(10000);
  ResetRegistry();
  ClearFaults();
  ResetCallCounts();
  RecordRegistryCalls(false);
  SetCallHook(nullptr);
  ResetHandles();
  ResetEventLog();
  ResetConsole();
  ResetServiceState();
}

}  // namespace host
