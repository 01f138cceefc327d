#include "worker.h"

#include "display/display_settings.h"
#include "job_outcome.h"
#include "service_run.h"

namespace {

bool TheRunStopBegun() { return StopHasBegun(&TheServiceRun); }

}  // namespace

DWORD WINAPI WorkerThreadProc(LPVOID) {
  // The event sees the control set the job searched and wrote.
  SettingsPlan plan;
  ApplyResult result;
  RunDisplaySettingsJob(TheRunStopBegun, &plan, &result);
  // After the last write, so that the event log never delays a value.
  ReportJobOutcome(plan, result);
  return 0;
}
