// Call counting and countdown fault injection for the host layer.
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
};

std::mutex Lock;
std::vector<FaultRule> Rules;
int Fired = 0;
std::vector<std::string> Calls;
std::map<std::string, int> CallsByName;
CallHook Hook;

bool Matches(const std::string& pattern, const char* call) {
  if (!pattern.empty() && pattern.back() == '*')
    return std::string(call).compare(0, pattern.size() - 1, pattern, 0, pattern.size() - 1) == 0;
  return pattern == call;
}

}  // namespace

void FailCall(const std::string& pattern, int nth, bool persistent, DWORD error) {
  std::lock_guard<std::mutex> guard(Lock);
  Rules.push_back(FaultRule{pattern, nth, persistent, error, 0});
}

void ClearFaults() {
  std::lock_guard<std::mutex> guard(Lock);
  Rules.clear();
  Fired = 0;
}

int FaultsFired() {
  std::lock_guard<std::mutex> guard(Lock);
  return Fired;
}

void ResetCallCounts() {
  {
    std::lock_guard<std::mutex> guard(Lock);
    Calls.clear();
    CallsByName.clear();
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
  Hook = std::move(hook);
}

bool Announce(const char* call, DWORD* error) {
  CallHook hook;
  int before;
  {
    std::lock_guard<std::mutex> guard(Lock);
    hook = Hook;
    before = CallsByName[call];
  }
  // The hook runs unlocked: it may call back into the layer.
  if (hook) hook(call, before);

  std::lock_guard<std::mutex> guard(Lock);
  Calls.push_back(call);
  ++CallsByName[call];
  bool fail = false;
  for (auto& rule : Rules) {
    if (!Matches(rule.pattern, call)) continue;
    ++rule.seen;
    if (!fail && (rule.seen == rule.nth || (rule.persistent && rule.seen > rule.nth))) {
      fail = true;
      *error = rule.error;
    }
  }
  if (fail) ++Fired;
  return fail;
}

}  // namespace host

namespace host {

void ResetAll() {
  JoinThreads(10000);
  ResetRegistry();
  ClearFaults();
  ResetCallCounts();
  RecordRegistryCalls(false);
  SetCallHook(nullptr);
  ResetHandles();
  ResetServiceState();
}

}  // namespace host
