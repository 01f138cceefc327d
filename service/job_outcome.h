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
// could not run or finish (104), whatever a stop did; else a stop that
// began before the first write (107), some values not written (101), every
// value written with the colour set chosen on an incomplete search (106), or
// on a complete one (100). Paths are given whole, from HKEY_LOCAL_MACHINE.
JobOutcomeEvent MakeJobOutcomeEvent(const SettingsPlan& plan, const ApplyResult& result);

// Event 107 for the class root (a full path) and when the stop began.
JobOutcomeEvent StoppedBeforeWritingEvent(const std::string& classRoot, const char* when);

// Reports that event, unless a stop has given up on the job and reported
// its own (ClaimStartOutcome). Returns once the event log has answered.
void ReportJobOutcome(const SettingsPlan& plan, const ApplyResult& result);

// For the stop of a run whose worker never started because a stop asked
// for came first: event 107, under the class root the job would have
// searched (Select\Current read afresh), unless the outcome is taken
// (AbandonStartOutcome). Returns once the event log has answered.
void ReportStoppedBeforeTheJob();
