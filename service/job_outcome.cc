#include "job_outcome.h"

#include <cstdio>

#include "log/event_log.h"

namespace {

std::string Number(LONG code) { return std::to_string(static_cast<unsigned long>(code)); }

// "" when the _oglapp_brink.exe search finished (or found the value); else
// a sentence that the colour set was chosen on an incomplete search, and
// why. It follows the event's own text, so it starts with a blank.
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
  const std::string where = FullKeyPath(plan.adapter.path);
  if (result.failed > 0)
    return {EVENTLOG_ERROR_TYPE,
            kEventSettingsNotWritten,
            {where, WriteFailures(plan, result), std::to_string(result.failed), ColourSetNote(plan.oglApp)}};
  return {EVENTLOG_INFORMATION_TYPE,
          kEventSettingsWritten,
          {where, plan.controlSet, plan.setP ? "P" : "A", ColourSetNote(plan.oglApp)}};
}

void ReportJobOutcome(const SettingsPlan& plan, const ApplyResult& result) {
  if (!ClaimStartOutcome()) return;
  const JobOutcomeEvent event = MakeJobOutcomeEvent(plan, result);
  std::vector<const char*> strings;
  for (const std::string& s : event.strings) strings.push_back(s.c_str());
  ReportServiceEvent(event.type, event.id, strings.data(), static_cast<WORD>(strings.size()));
}
