#include "job_outcome.h"

#include <cstdio>

#include "log/event_log.h"

namespace {

// When the stop began, as event 107 says it.
const char kBeforeTheJob[] = "before the job began";
const char kDuringTheSearch[] = "during the search, before the first write";

std::string Number(LONG code) { return std::to_string(static_cast<unsigned long>(code)); }

// For 101 only, which says it in a sentence of its own: "" when the
// _oglapp_brink.exe search finished (or found the value); else a sentence
// that the colour set was chosen on an incomplete search, and why. It
// follows the event's own text, so it starts with a blank. Every value
// written on such a search is 106, not 100: a Warning is level 3, which
// fleets forwarding levels 1 to 3 keep, where Information (4) is dropped
// (https://learn.microsoft.com/en-us/dotnet/api/system.diagnostics.eventing.reader.standardeventlevel).
std::string ColourSetNote(const SearchResult& oglApp) {
  if (oglApp.outcome != kSearchIncomplete) return "";
  return " The colour set was chosen on an incomplete search for _oglapp_brink.exe: " + SearchFailureStep(oglApp) +
         " failed with error " + Number(oglApp.error) + ": " + FormatErrorText(static_cast<DWORD>(oglApp.error));
}

// The values not written: "name (error N: text)", separated by "; ".
std::string WriteFailures(const SettingsPlan& plan, const ApplyResult& result) {
  std::string text;
  for (int i = 0; i < result.attempted; ++i) {
    LONG rc = result.codes[i];
    if (rc == ERROR_SUCCESS) continue;
    char head[160];
    std::snprintf(head, sizeof head, "%s (error %ld: ", plan.values[i].name, static_cast<long>(rc));
    if (!text.empty()) text += "; ";
    text += head + FormatErrorText(static_cast<DWORD>(rc)) + ")";
  }
  return text;
}

void ReportOutcomeEvent(const JobOutcomeEvent& event) {
  std::vector<const char*> strings;
  for (const std::string& s : event.strings) strings.push_back(s.c_str());
  ReportServiceEvent(event.type, event.id, strings.data(), static_cast<WORD>(strings.size()));
}

}  // namespace

JobOutcomeEvent MakeJobOutcomeEvent(const SettingsPlan& plan, const ApplyResult& result) {
  const std::string root = FullKeyPath(plan.classRoot);
  // Not "no adapter": the search could not look at every class, so the key
  // may be there all the same.
  if (plan.adapter.outcome == kSearchIncomplete)
    return {EVENTLOG_ERROR_TYPE,
            kEventSearchFailed,
            {root, Number(plan.adapter.error), FormatErrorText(static_cast<DWORD>(plan.adapter.error)),
             SearchFailureStep(plan.adapter)}};
  if (plan.adapter.outcome != kSearchFound) return {EVENTLOG_WARNING_TYPE, kEventNoAdapterKey, {root}};
  if (result.stoppedBeforeWriting) return StoppedBeforeWritingEvent(root, kDuringTheSearch);
  const std::string where = FullKeyPath(plan.adapter.path);
  if (result.failed > 0)
    return {EVENTLOG_ERROR_TYPE,
            kEventSettingsNotWritten,
            {where, WriteFailures(plan, result), std::to_string(result.failed), ColourSetNote(plan.oglApp)}};
  const char* set = plan.setP ? "P" : "A";
  if (plan.oglApp.outcome == kSearchIncomplete)
    return {EVENTLOG_WARNING_TYPE,
            kEventSettingsWrittenColourSetUncertain,
            {where, plan.controlSet, set, SearchFailureStep(plan.oglApp), Number(plan.oglApp.error),
             FormatErrorText(static_cast<DWORD>(plan.oglApp.error))}};
  // The released table keeps 100's fourth string; it is always empty now.
  return {EVENTLOG_INFORMATION_TYPE, kEventSettingsWritten, {where, plan.controlSet, set, ""}};
}

JobOutcomeEvent StoppedBeforeWritingEvent(const std::string& classRoot, const char* when) {
  return {EVENTLOG_WARNING_TYPE, kEventStoppedBeforeWriting, {classRoot, when}};
}

void ReportJobOutcome(const SettingsPlan& plan, const ApplyResult& result) {
  if (!ClaimStartOutcome()) return;
  ReportOutcomeEvent(MakeJobOutcomeEvent(plan, result));
}

void ReportStoppedBeforeTheJob() {
  if (!AbandonStartOutcome()) return;
  // The class root the job would have searched, read as it reads it.
  char root[kClassRootSize];
  CurrentClassRoot(root);
  ReportOutcomeEvent(StoppedBeforeWritingEvent(FullKeyPath(root), kBeforeTheJob));
}
