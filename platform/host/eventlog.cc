// Stand-in Application log and system message texts. Sources are not looked
// up in the registry: as under Wine (and as Windows does for a source it does
// not know), registering any name gives a handle. Each accepted report is
// kept with the strings it carried, for tests to read back.
#include <cstring>
#include <map>
#include <string>
#include <mutex>

#include "host_control.h"
#include "internal.h"

namespace {

std::mutex LogLock;
std::map<HANDLE, std::string> Sources;
uintptr_t NextSource = 0xE000;
std::vector<host::LoggedEvent> Logged;
bool Running = true;
// Texts a test gave for codes, in place of the layer's own.
std::map<DWORD, std::string> TestTexts;
// US English: the one language the layer has texts in.
const DWORD kEnglishUs = 0x0409;

// What Windows gives for the codes the system may meet, line break included.
const char* SystemText(DWORD code) {
  switch (code) {
    case ERROR_SUCCESS: return "The operation completed successfully.\r\n";
    case ERROR_FILE_NOT_FOUND: return "The system cannot find the file specified.\r\n";
    case ERROR_ACCESS_DENIED: return "Access is denied.\r\n";
    case ERROR_INVALID_HANDLE: return "The handle is invalid.\r\n";
    case ERROR_NOT_ENOUGH_MEMORY: return "Not enough memory resources are available to process this command.\r\n";
    case ERROR_INVALID_DATA: return "The data is invalid.\r\n";
    case ERROR_INVALID_PARAMETER: return "The parameter is incorrect.\r\n";
    case ERROR_KEY_DELETED: return "Illegal operation attempted on a registry key that has been marked for deletion.\r\n";
    case RPC_S_SERVER_UNAVAILABLE: return "The RPC server is unavailable.\r\n";
    default: return nullptr;
  }
}

}  // namespace

HANDLE RegisterEventSourceA(LPCSTR, LPCSTR lpSourceName) {
  DWORD injected;
  if (host::Announce("RegisterEventSourceA", &injected)) {
    SetLastError(injected);
    return nullptr;
  }
  std::lock_guard<std::mutex> guard(LogLock);
  if (!Running) {
    SetLastError(RPC_S_SERVER_UNAVAILABLE);
    return nullptr;
  }
  if (!lpSourceName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  HANDLE h = reinterpret_cast<HANDLE>(NextSource);
  NextSource += 4;
  Sources[h] = lpSourceName;
  return h;
}

BOOL ReportEventA(HANDLE hEventLog, WORD wType, WORD wCategory, DWORD dwEventID, PSID, WORD wNumStrings, DWORD,
                  LPCSTR* lpStrings, LPVOID) {
  DWORD injected;
  if (host::Announce("ReportEventA", &injected)) {
    SetLastError(injected);
    return FALSE;
  }
  bool lost = host::ProcessEnded();
  std::lock_guard<std::mutex> guard(LogLock);
  auto source = Sources.find(hEventLog);
  if (source == Sources.end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!Running) {
    SetLastError(RPC_S_SERVER_UNAVAILABLE);
    return FALSE;
  }
  if (wNumStrings > 0 && !lpStrings) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  host::LoggedEvent event{source->second, wType, wCategory, dwEventID, {}, lost};
  for (WORD i = 0; i < wNumStrings; ++i) event.strings.push_back(lpStrings[i] ? lpStrings[i] : "");
  Logged.push_back(std::move(event));
  return TRUE;
}

BOOL DeregisterEventSource(HANDLE hEventLog) {
  DWORD injected;
  bool fail = host::Announce("DeregisterEventSource", &injected);
  std::lock_guard<std::mutex> guard(LogLock);
  // A refused deregistration still lets the handle go, so that a test
  // counting open sources sees only the ones never deregistered.
  if (Sources.erase(hEventLog) == 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (fail) {
    SetLastError(injected);
    return FALSE;
  }
  return TRUE;
}

DWORD FormatMessageA(DWORD dwFlags, LPCVOID, DWORD dwMessageId, DWORD dwLanguageId, LPSTR lpBuffer, DWORD nSize,
                     va_list*) {
  DWORD injected;
  if (host::Announce("FormatMessageA", &injected)) {
    SetLastError(injected);
    return 0;
  }
  // As Windows, a language the system has no texts in is refused, not
  // answered in another.
  if (dwLanguageId != 0 && dwLanguageId != kEnglishUs) {
    SetLastError(ERROR_RESOURCE_LANG_NOT_FOUND);
    return 0;
  }
  std::string testText;
  {
    std::lock_guard<std::mutex> guard(LogLock);
    auto given = TestTexts.find(dwMessageId);
    if (given != TestTexts.end()) testText = given->second;
  }
  const char* text = !(dwFlags & FORMAT_MESSAGE_FROM_SYSTEM) ? nullptr
                     : !testText.empty()                    ? testText.c_str()
                                                            : SystemText(dwMessageId);
  if (!text) {
    SetLastError(ERROR_MR_MID_NOT_FOUND);
    return 0;
  }
  size_t length = std::strlen(text);
  if (!lpBuffer || length + 1 > nSize) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(lpBuffer, text, length + 1);
  return static_cast<DWORD>(length);
}

namespace host {

std::vector<LoggedEvent> Events() {
  std::lock_guard<std::mutex> guard(LogLock);
  return Logged;
}

int OpenEventSourceCount() {
  std::lock_guard<std::mutex> guard(LogLock);
  return static_cast<int>(Sources.size());
}

void SetEventLogRunning(bool running) {
  std::lock_guard<std::mutex> guard(LogLock);
  Running = running;
}

void ResetEventLog() {
  std::lock_guard<std::mutex> guard(LogLock);
  Sources.clear();
  Logged.clear();
  Running = true;
  TestTexts.clear();
}

void SetSystemText(DWORD code, const std::string& text) {
  std::lock_guard<std::mutex> guard(LogLock);
  TestTexts[code] = text;
}

}  // namespace host
