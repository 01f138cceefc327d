#include "event_log.h"

#include <atomic>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "log/version.h"

#define QUELMO_TEXT(x) #x
#define QUELMO_NUMBER(x) QUELMO_TEXT(x)

const char kEventSource[] = "Quelmo";
const char kEventVersion[] = QUELMO_NUMBER(QUELMO_VERSION_MAJOR) "." QUELMO_NUMBER(QUELMO_VERSION_MINOR) "." QUELMO_NUMBER(
    QUELMO_VERSION_PATCH) "." QUELMO_NUMBER(QUELMO_VERSION_BUILD);

namespace {

// Since ResetStartOutcome: nobody has reported, the job has, or a stop has
// given up on it.
enum Outcome { kNoneYet, kByTheJob, kAbandoned };
std::atomic<int> OutcomeState{kNoneYet};

// The longest message FormatMessageA gives: 64 K characters.
const DWORD kLongestSystemText = 65536;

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
  withVersion[count] = kEventVersion;
  HANDLE source = RegisterEventSourceA(nullptr, kEventSource);
  if (source == nullptr) return false;
  BOOL reported = ReportEventA(source, type, 0, id, nullptr, static_cast<WORD>(count + 1), 0,
                               const_cast<LPCSTR*>(withVersion), nullptr);
  DeregisterEventSource(source);
  return reported != FALSE;
}


}  // namespace

std::string FormatErrorText(DWORD code) noexcept {
  DWORD error = GetLastError();
  std::string text;
  try {
    // Tried small first: nearly every text fits, and a larger buffer is
    // asked for only when the system says the text does not.
    for (DWORD size = 256; size <= kLongestSystemText && text.empty(); size *= 16) {
      std::vector<char> buffer(size);
      DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                                    buffer.data(), size, nullptr);
      if (length == 0 && GetLastError() == ERROR_INSUFFICIENT_BUFFER) continue;
      if (length == 0 || length >= size) break;
      // The system's texts end in a line break, which an insertion string
      // must not carry.
      while (length > 0 && (buffer[length - 1] == '\r' || buffer[length - 1] == '\n' || buffer[length - 1] == ' '))
        --length;
      text.assign(buffer.data(), length);
      if (text.empty()) break;
    }
    if (text.empty()) text = "no text for this code";
    NeutraliseInserts(&text);
  } catch (...) {
    text.clear();
  }
  SetLastError(error);
  return text;
}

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
