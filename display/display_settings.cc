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

void ApplySettingsPlan(const SettingsPlan& plan, ApplyResult* result) {
  result->attempted = 0;
  result->failed = 0;
  if (plan.adapter.outcome != kSearchFound || plan.values == nullptr) return;
  WriteCheckpoint("Find RegKey");
  for (int i = 0; i < kSettingsValueCount; ++i) {
    result->codes[i] = WriteValue(plan.adapter.path, plan.values[i]);
    result->failed += result->codes[i] != ERROR_SUCCESS;
    ++result->attempted;
  }
}

void RunDisplaySettingsJob(SettingsPlan* plan, ApplyResult* result) {
  char root[kClassRootSize];
  CurrentClassRoot(root);
  PlanDisplaySettings(root, plan);
  ApplySettingsPlan(*plan, result);
}

bool ApplyDisplaySettings() {
  SettingsPlan plan;
  ApplyResult result;
  RunDisplaySettingsJob(&plan, &result);
  return result.attempted == kSettingsValueCount && result.failed == 0;
}
