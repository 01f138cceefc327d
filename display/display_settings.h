// The service's actual work: write the planned values (settings_plan.h) to
// the display adapter's settings key, once per service start, on the worker
// thread. The job's event is made from the plan and this result, by the
// service (service/job_outcome.h).
#pragma once

#include "platform.h"
#include "settings_plan.h"

// Asked once, just before the first write: true when the caller is
// stopping, and then nothing is written. The display code knows nothing of
// who asks, nor why. Null: never.
typedef bool (*StopBegunQuery)();

// What applying a plan did.
struct ApplyResult {
  // A stop had begun when the first write was due: nothing was written, and
  // attempted is 0.
  bool stoppedBeforeWriting;
  // Writes tried: kSettingsValueCount when the plan has a key and no stop
  // had begun, else 0.
  int attempted;
  // Of those, the writes that failed.
  int failed;
  // Per row of the plan's values, the write's code: ERROR_SUCCESS, or the
  // open's or the set's error. Only the first `attempted` are set.
  LONG codes[kSettingsValueCount];
};

// Writes the plan's values, in their order, under its adapter key; logs
// "Find RegKey" first. Then, unless stopBegun says a stop has begun (then
// nothing is written), each write opens the key afresh, for setting values
// only; a write that cannot open the key, or set its value, is noted and the
// others go on. A plan without a key writes and logs nothing, stop or not.
void ApplySettingsPlan(const SettingsPlan& plan, StopBegunQuery stopBegun, ApplyResult* result);

// The job of one start without its event: plans in the control set in use
// (Select\Current, read once: both searches and the writes see the same
// set) and applies the plan, asking stopBegun before the first write,
// leaving both for the caller's report.
void RunDisplaySettingsJob(StopBegunQuery stopBegun, SettingsPlan* plan, ApplyResult* result);

// The same, for callers that need only the answer: true when the adapter's
// key was found and every value was written.
bool ApplyDisplaySettings();
