// The job's outcome in the Application log: one event per start, made from
// what was planned and what applying it did.
#pragma once

#include <string>
#include <vector>

#include "display/display_settings.h"
#include "platform.h"

struct JobOutcomeEvent {
  WORD type;                         // EVENTLOG_*_TYPE
  DWORD id;                          // one of log/event_ids.h
  std::vector<std::string> strings;  // those the ID documents, without the version
};

// The event for this plan and result: no adapter key (102), a search that
// could not run or finish (104), every value written (100), or some not
// (101). Paths are given whole, from HKEY_LOCAL_MACHINE.
JobOutcomeEvent MakeJobOutcomeEvent(const SettingsPlan& plan, const ApplyResult& result);

// Reports that event, unless a stop has given up on the job and reported
// its own (ClaimStartOutcome). Returns once the event log has answered.
void ReportJobOutcome(const SettingsPlan& plan, const ApplyResult& result);
