#include "event_log.h"

#include <atomic>
#include <cstring>
#include <new>
#include <string>
#include <vector>

const char kEventSource[] = "Quelmo";

namespace {

std::atomic<int> Underway{0};

// A posted event, owned by its thread once that has started.
struct PostedEvent {
  WORD type;
  DWORD id;
  std::vector<std::string> strings;
};

// Registers the source for this one event and lets it go at once: nothing
// is held between events, so an event log that starts late is used as soon
// as it runs.
bool ReportOnce(WORD type, DWORD id, const char* const* strings, WORD count) {
  HANDLE source = RegisterEventSourceA(nullptr, kEventSource);
  if (source == nullptr) return false;
  BOOL reported = ReportEventA(source, type, 0, id, nullptr, count, 0, const_cast<LPCSTR*>(strings), nullptr);
  DeregisterEventSource(source);
  return reported != FALSE;
}

DWORD WINAPI PostedEventProc(LPVOID parameter) {
  PostedEvent* event = static_cast<PostedEvent*>(parameter);
  std::vector<const char*> strings;
  for (const std::string& s : event->strings) strings.push_back(s.c_str());
  ReportOnce(event->type, event->id, strings.data(), static_cast<WORD>(strings.size()));
  delete event;
  --Underway;
  return 0;
}

}  // namespace

void FormatErrorText(DWORD code, char text[kErrorTextSize]) {
  DWORD error = GetLastError();
  DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text,
                                static_cast<DWORD>(kErrorTextSize), nullptr);
  if (length == 0 || length >= kErrorTextSize) {
    std::strcpy(text, "no text for this code");
  } else {
    // The system's texts end in a line break, which an insertion string
    // must not carry.
    while (length > 0 && (text[length - 1] == '\r' || text[length - 1] == '\n' || text[length - 1] == ' ')) --length;
    text[length] = '\0';
  }
  SetLastError(error);
}

bool ReportServiceEvent(WORD type, DWORD id, const char* const* strings, WORD count) {
  DWORD error = GetLastError();
  bool reported = ReportOnce(type, id, strings, count);
  SetLastError(error);
  return reported;
}

void PostServiceEvent(WORD type, DWORD id, const char* const* strings, WORD count) {
  DWORD error = GetLastError();
  PostedEvent* event = new (std::nothrow) PostedEvent{type, id, {}};
  if (event != nullptr) {
    for (WORD i = 0; i < count; ++i) event->strings.push_back(strings[i] ? strings[i] : "");
    ++Underway;
    DWORD threadId;
    HANDLE thread = CreateThread(nullptr, 0, PostedEventProc, event, 0, &threadId);
    if (thread != nullptr) {
      // Nobody waits on the thread; it owns the event and ends on its own.
      CloseHandle(thread);
    } else {
      delete event;
      --Underway;
    }
  }
  SetLastError(error);
}

int EventsUnderway() { return Underway.load(); }
