#include "settings_plan.h"

#include <cstdio>

bool PlanDisplaySettings(const char* classRoot, SettingsPlan* plan) {
  std::snprintf(plan->classRoot, sizeof plan->classRoot, "%s", classRoot);
  ControlSetName(classRoot, plan->controlSet);
  plan->oglApp = SearchResult{kSearchNotFound, kStepNone, ERROR_SUCCESS, false, "", ""};
  plan->setP = false;
  plan->values = nullptr;
  SearchAdapterKey(classRoot, &plan->adapter);
  if (plan->adapter.outcome != kSearchFound) return false;
  SearchOglAppValue(classRoot, &plan->oglApp);
  plan->setP = plan->oglApp.outcome == kSearchFound;
  plan->values = SettingsValues(plan->setP);
  return true;
}
