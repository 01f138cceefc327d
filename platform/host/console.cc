// Stand-in standard output, console and code pages. Standard output is one
// handle that is a console, or a file of a process with or without a
// console, as a test sets it; what is written is kept for tests to read
// back. The code pages are a stand-in of 1252, 850 and 437 for the
// characters the tests use only, and of UTF-8 whole: a character outside
// the tables is reported as a failure of the test, so that a test needing
// another one adds it here rather than getting a wrong answer.
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "host_control.h"
#include "internal.h"

namespace {

// A new process's, as ResetAll leaves it: a US English Windows, output
// redirected.
struct ConsoleState {
  host::StdOutput where = host::kStdOutputRedirected;
  UINT consolePage = 437;
  UINT ansiPage = 1252;
  UINT oemPage = 437;
  std::u16string consoleText;
  std::string bytes;
};

std::mutex ConsoleLock;
ConsoleState State;

// Far from the layer's thread, event and event source handles.
HANDLE const kStdOutputHandle = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x7FFF0000u));

// ENABLE_PROCESSED_OUTPUT | ENABLE_WRAP_AT_EOL_OUTPUT, a new console's mode.
const DWORD kNewConsoleMode = 0x0003;

struct Mapping {
  char16_t unicode;
  unsigned char byte;
};

// Above ASCII, the characters the tests use, each checked against iconv's
// CP1252, CP850 and CP437.
const Mapping k1252[] = {{u'à', 0xE0}, {u'ç', 0xE7}, {u'è', 0xE8}, {u'é', 0xE9}, {u'ê', 0xEA},
                         {u'ô', 0xF4}, {u'ù', 0xF9}, {u'É', 0xC9}, {u'€', 0x80}, {u'œ', 0x9C}};
const Mapping k850[] = {{u'à', 0x85}, {u'ç', 0x87}, {u'è', 0x8A}, {u'é', 0x82},
                        {u'ê', 0x88}, {u'ô', 0x93}, {u'ù', 0x97}, {u'É', 0x90}};
const Mapping k437[] = {{u'à', 0x85}, {u'ç', 0x87}, {u'è', 0x8A}, {u'é', 0x82},
                        {u'ê', 0x88}, {u'ô', 0x93}, {u'ù', 0x97}, {u'É', 0x90}};
// Characters the tests use that the OEM pages lack.
const char16_t kNotInOem[] = {u'€', u'œ'};

struct SingleBytePage {
  UINT id;
  const Mapping* table;
  size_t size;
  const char16_t* lacks;
  size_t lacking;
};
const SingleBytePage kPages[] = {
    {1252, k1252, sizeof k1252 / sizeof k1252[0], nullptr, 0},
    {850, k850, sizeof k850 / sizeof k850[0], kNotInOem, sizeof kNotInOem / sizeof kNotInOem[0]},
    {437, k437, sizeof k437 / sizeof k437[0], kNotInOem, sizeof kNotInOem / sizeof kNotInOem[0]},
};

// The page a conversion names, CP_ACP and CP_OEMCP resolved; 0 when the
// layer has no such page (Windows: one not installed).
UINT Resolve(UINT page) {
  std::lock_guard<std::mutex> guard(ConsoleLock);
  if (page == CP_ACP) page = State.ansiPage;
  if (page == CP_OEMCP) page = State.oemPage;
  return page;
}

const SingleBytePage* FindPage(UINT page) {
  for (const SingleBytePage& p : kPages)
    if (p.id == page) return &p;
  return nullptr;
}

std::string Hex(unsigned value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", value);
  return text;
}

void AppendUtf16(char32_t c, std::u16string* out) {
  if (c < 0x10000) {
    out->push_back(static_cast<char16_t>(c));
  } else {
    c -= 0x10000;
    out->push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
    out->push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
  }
}

// Invalid sequences become U+FFFD, as Windows does without
// MB_ERR_INVALID_CHARS.
std::u16string DecodeUtf8(const unsigned char* s, size_t n) {
  std::u16string out;
  for (size_t i = 0; i < n;) {
    unsigned char b = s[i];
    int more = b < 0x80 ? 0 : (b & 0xE0) == 0xC0 ? 1 : (b & 0xF0) == 0xE0 ? 2 : (b & 0xF8) == 0xF0 ? 3 : -1;
    char32_t c = more == 0 ? b : more == 1 ? (b & 0x1F) : more == 2 ? (b & 0x0F) : (b & 0x07);
    bool ok = more >= 0 && i + more < n;
    for (int k = 1; ok && k <= more; ++k) {
      ok = (s[i + k] & 0xC0) == 0x80;
      c = (c << 6) | (s[i + k] & 0x3F);
    }
    if (!ok) {
      out.push_back(u'\uFFFD');
      ++i;
      continue;
    }
    AppendUtf16(c, &out);
    i += more + 1;
  }
  return out;
}

// A lone surrogate becomes U+FFFD's bytes, as Windows writes it.
std::string EncodeUtf8(const char16_t* s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    char32_t c = s[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < n && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c < 0xE000) {
      c = 0xFFFD;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Copies a conversion's result out as the two functions do: the size
// needed when the buffer's size is 0, else the text if it fits.
template <typename T>
int GiveBack(const std::basic_string<T>& result, T* buffer, int size) {
  if (size == 0) return static_cast<int>(result.size());
  if (result.size() > static_cast<size_t>(size)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(buffer, result.data(), result.size() * sizeof(T));
  return static_cast<int>(result.size());
}

}  // namespace

HANDLE GetStdHandle(DWORD nStdHandle) { return nStdHandle == STD_OUTPUT_HANDLE ? kStdOutputHandle : nullptr; }

// Under Wine, a redirected standard output gives ERROR_INVALID_HANDLE
// (measured).
BOOL GetConsoleMode(HANDLE hConsoleHandle, LPDWORD lpMode) {
  std::lock_guard<std::mutex> guard(ConsoleLock);
  if (hConsoleHandle != kStdOutputHandle || State.where != host::kStdOutputConsole) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  *lpMode = kNewConsoleMode;
  return TRUE;
}

// WriteConsole fails on a standard handle redirected to a file
// (https://learn.microsoft.com/windows/console/writeconsole, Remarks).
BOOL WriteConsoleW(HANDLE hConsoleOutput, const VOID* lpBuffer, DWORD nNumberOfCharsToWrite,
                   LPDWORD lpNumberOfCharsWritten, LPVOID) {
  std::lock_guard<std::mutex> guard(ConsoleLock);
  if (hConsoleOutput != kStdOutputHandle || State.where != host::kStdOutputConsole) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  State.consoleText.append(static_cast<const char16_t*>(lpBuffer), nNumberOfCharsToWrite);
  if (lpNumberOfCharsWritten) *lpNumberOfCharsWritten = nNumberOfCharsToWrite;
  return TRUE;
}

BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPDWORD lpNumberOfBytesWritten,
               LPOVERLAPPED) {
  std::lock_guard<std::mutex> guard(ConsoleLock);
  if (hFile != kStdOutputHandle) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  State.bytes.append(static_cast<const char*>(lpBuffer), nNumberOfBytesToWrite);
  if (lpNumberOfBytesWritten) *lpNumberOfBytesWritten = nNumberOfBytesToWrite;
  return TRUE;
}

// 0 for a process without a console, as Wine gives it (measured).
UINT GetConsoleOutputCP() {
  std::lock_guard<std::mutex> guard(ConsoleLock);
  if (State.where == host::kStdOutputNoConsole) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  return State.consolePage;
}

UINT GetACP() {
  std::lock_guard<std::mutex> guard(ConsoleLock);
  return State.ansiPage;
}

UINT GetOEMCP() {
  std::lock_guard<std::mutex> guard(ConsoleLock);
  return State.oemPage;
}

int MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte, LPWSTR lpWideCharStr,
                        int cchWideChar) {
  if (!lpMultiByteStr || cbMultiByte == 0 || cchWideChar < 0 || (cchWideChar > 0 && !lpWideCharStr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (dwFlags != 0) {
    SetLastError(ERROR_INVALID_FLAGS);
    return 0;
  }
  size_t length = cbMultiByte < 0 ? std::strlen(lpMultiByteStr) + 1 : static_cast<size_t>(cbMultiByte);
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(lpMultiByteStr);
  UINT page = Resolve(CodePage);
  std::u16string text;
  if (page == CP_UTF8) {
    text = DecodeUtf8(bytes, length);
  } else if (const SingleBytePage* p = FindPage(page)) {
    for (size_t i = 0; i < length; ++i) {
      char16_t c = u'\uFFFD';
      if (bytes[i] < 0x80) c = bytes[i];
      for (size_t k = 0; k < p->size && c == u'\uFFFD'; ++k)
        if (p->table[k].byte == bytes[i]) c = p->table[k].unicode;
      if (c == u'\uFFFD')
        host::ReportMisuse("MultiByteToWideChar: the layer's code page " + std::to_string(page) +
                           " has no character for byte " + Hex(bytes[i]) + " (platform/host/console.cc)");
      text += c;
    }
  } else {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  return GiveBack(text, lpWideCharStr, cchWideChar);
}

// Without WC_NO_BEST_FIT_CHARS Windows may write a look-alike for a
// character the page lacks, from tables the layer does not have: such a
// conversion is reported. With it, the default character, '?' on these
// pages (https://learn.microsoft.com/windows/win32/api/stringapiset/nf-stringapiset-widechartomultibyte).
int WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar, LPSTR lpMultiByteStr,
                        int cbMultiByte, LPCSTR lpDefaultChar, LPBOOL lpUsedDefaultChar) {
  if (!lpWideCharStr || cchWideChar == 0 || cbMultiByte < 0 || (cbMultiByte > 0 && !lpMultiByteStr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  size_t length = static_cast<size_t>(cchWideChar);
  if (cchWideChar < 0) length = std::char_traits<char16_t>::length(lpWideCharStr) + 1;
  UINT page = Resolve(CodePage);
  std::string bytes;
  if (page == CP_UTF8) {
    // The only flag UTF-8 takes, WC_ERR_INVALID_CHARS, the layer does not know.
    if (dwFlags != 0) {
      SetLastError(ERROR_INVALID_FLAGS);
      return 0;
    }
    if (lpDefaultChar || lpUsedDefaultChar) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
    }
    bytes = EncodeUtf8(lpWideCharStr, length);
  } else if (const SingleBytePage* p = FindPage(page)) {
    if ((dwFlags & ~static_cast<DWORD>(WC_NO_BEST_FIT_CHARS)) != 0) {
      SetLastError(ERROR_INVALID_FLAGS);
      return 0;
    }
    bool usedDefault = false;
    for (size_t i = 0; i < length; ++i) {
      char16_t c = lpWideCharStr[i];
      if (c < 0x80) {
        bytes += static_cast<char>(c);
        continue;
      }
      bool mapped = false;
      for (size_t k = 0; k < p->size && !mapped; ++k)
        if (p->table[k].unicode == c) {
          bytes += static_cast<char>(p->table[k].byte);
          mapped = true;
        }
      if (mapped) continue;
      bool lacked = false;
      for (size_t k = 0; k < p->lacking; ++k) lacked = lacked || p->lacks[k] == c;
      if (!lacked || !(dwFlags & WC_NO_BEST_FIT_CHARS))
        host::ReportMisuse("WideCharToMultiByte: the layer does not know how code page " + std::to_string(page) +
                           " writes U+" + Hex(c).substr(2) + (lacked ? " without WC_NO_BEST_FIT_CHARS" : "") +
                           " (platform/host/console.cc)");
      bytes += lpDefaultChar ? *lpDefaultChar : '?';
      usedDefault = true;
    }
    if (lpUsedDefaultChar) *lpUsedDefaultChar = usedDefault ? TRUE : FALSE;
  } else {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  return GiveBack(bytes, lpMultiByteStr, cbMultiByte);
}

namespace host {

void SetStdOutput(StdOutput where, UINT consoleCodePage) {
  std::lock_guard<std::mutex> guard(ConsoleLock);
  State.where = where;
  State.consolePage = consoleCodePage;
}

void SetCodePages(UINT ansi, UINT oem) {
  std::lock_guard<std::mutex> guard(ConsoleLock);
  State.ansiPage = ansi;
  State.oemPage = oem;
}

std::u16string ConsoleText() {
  std::lock_guard<std::mutex> guard(ConsoleLock);
  return State.consoleText;
}

std::string StdOutputBytes() {
  std::lock_guard<std::mutex> guard(ConsoleLock);
  return State.bytes;
}

void ResetConsole() {
  std::lock_guard<std::mutex> guard(ConsoleLock);
  State = ConsoleState();
}

}  // namespace host
