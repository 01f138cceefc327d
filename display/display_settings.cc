#include "display_settings.h"

#include "log/checkpoint_log.h"

namespace {

// One self-contained write: open the key afresh, set the value, close. The
// open asks for setting values only, so that a key whose access list grants
// no more than that is still written.
LONG WriteValue(const char* path, const SettingsValue& value) {
  HKEY key;
  LONG rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_SET_VALUE, &key);
  if (rc != ERROR_SUCCESS) return rc;
  rc = RegSetValueExA(key, value.name, 0, value.type, value.data, value.size);
  RegCloseKey(key);
  return rc;
}

}  // namespace

void ApplySettingsPlan(const SettingsPlan& plan, StopBegunQuery stopBegun, ApplyResult* result) {
  result->stoppedBeforeWriting = false;
  result->attempted = 0;
  result->failed = 0;
  if (plan.adapter.outcome != kSearchFound || plan.values == nullptr) return;
  WriteCheckpoint("Find RegKey");
  // The search may take seconds on a large registry, the writes take
  // microseconds: asked here, a stop that began during the search leaves the
  // key as it was, and one that begins later finds every value written well
  // within its wait. Only a write that hangs leaves a key half-written.
  if (stopBegun != nullptr && stopBegun()) {
    result->stoppedBeforeWriting = true;
    return;
  }
  for (int i = 0; i < kSettingsValueCount; ++i) {
    result->codes[i] = WriteValue(plan.adapter.path, plan.values[i]);
    result->failed += result->codes[i] != ERROR_SUCCESS;
    ++result->attempted;
  }
}

void RunDisplaySettingsJob(StopBegunQuery stopBegun, SettingsPlan* plan, ApplyResult* result) {
  char root[kClassRootSize];
  CurrentClassRoot(root);
  PlanDisplaySettings(root, plan);
  ApplySettingsPlan(*plan, stopBegun, result);
}

bool ApplyDisplaySettings() {
  SettingsPlan plan;
  ApplyResult result;
  RunDisplaySettingsJob(nullptr, &plan, &result);
  return result.attempted == kSettingsValueCount && result.failed == 0;
}
