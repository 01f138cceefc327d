#include "worker.h"

#include "display/display_settings.h"
#include "job_outcome.h"

DWORD WINAPI WorkerThreadProc(LPVOID) {
  // One read of Select\Current for the whole start: both searches, the
  // writes and the event see the same control set.
  char root[kClassRootSize];
  CurrentClassRoot(root);
  SettingsPlan plan;
  PlanDisplaySettings(root, &plan);
  ApplyResult result;
  ApplySettingsPlan(plan, &result);
  // After the last write, so that the event log never delays a value.
  ReportJobOutcome(plan, result);
  return 0;
}
