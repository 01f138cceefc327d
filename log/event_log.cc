#include "event_log.h"

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "version/version_text.h"

const char kEventSource[] = "Quelmo";

namespace {

// Since ResetStartOutcome: nobody has reported, the job has, or a stop has
// given up on it.
enum Outcome { kNoneYet, kByTheJob, kAbandoned };
std::atomic<int> OutcomeState{kNoneYet};

// Event Viewer expands "%1" and "%%1" in insertion strings as well: a key
// path or a value name holding one would show another text
// (ReportEvent, Remarks).
void NeutraliseInserts(std::string* text) {
  for (char& c : *text)
    if (c == '%') c = '#';
}

// Registers the source for this one event and lets it go at once: nothing
// is held between events, so an event log that starts late is used as soon
// as it runs. The version goes last, after the ID's own strings; every
// string is copied with its inserts neutralised. Never throws.
bool ReportOnce(WORD type, DWORD id, const char* const* strings, WORD count) noexcept {
  const WORD kMostStrings = 16;
  if (count >= kMostStrings) return false;
  std::string copies[kMostStrings];
  const char* withVersion[kMostStrings];
  try {
    for (WORD i = 0; i < count; ++i) {
      copies[i] = strings[i] ? strings[i] : "";
      NeutraliseInserts(&copies[i]);
      withVersion[i] = copies[i].c_str();
    }
  } catch (...) {
    return false;
  }
  withVersion[count] = kVersionText;
  HANDLE source = RegisterEventSourceA(nullptr, kEventSource);
  if (source == nullptr) return false;
  BOOL reported = ReportEventA(source, type, 0, id, nullptr, static_cast<WORD>(count + 1), 0,
                               const_cast<LPCSTR*>(withVersion), nullptr);
  DeregisterEventSource(source);
  return reported != FALSE;
}

}  // namespace

bool ReportServiceEvent(WORD type, DWORD id, const char* const* strings, WORD count) {
  DWORD error = GetLastError();
  bool reported = ReportOnce(type, id, strings, count);
  SetLastError(error);
  return reported;
}

bool ClaimStartOutcome() {
  int expected = kNoneYet;
  // A job run again (as tests do) finds its own earlier claim: fine.
  return OutcomeState.compare_exchange_strong(expected, kByTheJob) || expected == kByTheJob;
}

bool AbandonStartOutcome() {
  int expected = kNoneYet;
  return OutcomeState.compare_exchange_strong(expected, kAbandoned);
}

void ResetStartOutcome() { OutcomeState = kNoneYet; }
