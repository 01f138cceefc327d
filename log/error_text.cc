#include "error_text.h"

#include <vector>

namespace {

// The longest message FormatMessageA gives: 64 K characters.
const DWORD kLongestSystemText = 65536;

// Event Viewer expands "%1" and "%%1" in insertion strings as well.
void NeutraliseInserts(std::string* text) {
  for (char& c : *text)
    if (c == '%') c = '#';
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
