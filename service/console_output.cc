#include "console_output.h"

#include <vector>

#include "platform.h"

// The text comes from the A functions, in the ANSI code page (1252 on a
// French Windows), while a console shows bytes in its own output code page
// (850 there): the same bytes written as they are read "AccÞs refusÚ." for
// "Accès refusé.". So the text goes through UTF-16 first.
//
// On a console, WriteConsoleW shows UTF-16 right whatever the console's
// code page. It fails on a redirected handle, and GetConsoleMode tells the
// two apart; redirected, WriteFile is the way
// (https://learn.microsoft.com/windows/console/writeconsole, Remarks).
//
// Redirected, the bytes are in the console's output code page
// (https://learn.microsoft.com/windows/console/getconsoleoutputcp): that is
// the page cmd shows a captured file in with "type" on the same console,
// and the one PowerShell decodes a native program's output with: by default
// [Console]::OutputEncoding, the console's output code page
// (https://learn.microsoft.com/dotnet/api/system.console.outputencoding;
// $PSApplicationOutputEncoding, which can override it, defaults to it:
// https://github.com/PowerShell/PowerShell/pull/21219). Not $OutputEncoding:
// that is what PowerShell encodes text it pipes into a program with
// (https://learn.microsoft.com/powershell/module/microsoft.powershell.core/about/about_preference_variables).
// A process without a console (one started detached, or an agent's)
// has no such page, GetConsoleOutputCP gives 0, and the OEM code page is
// the one left: what a console starts with, and what PowerShell's "oem"
// encoding calls the one "for MS-DOS and console programs"
// (https://learn.microsoft.com/powershell/module/microsoft.powershell.core/about/about_character_encoding).
//
// A character the page lacks becomes the page's default character, '?',
// never a look-alike: WC_NO_BEST_FIT_CHARS, since a best fit may mean
// something else ("∞" written "8" in some pages), and UTF-8 and a few
// other pages refuse the flag with ERROR_INVALID_FLAGS, so then without it
// (https://learn.microsoft.com/windows/win32/api/stringapiset/nf-stringapiset-widechartomultibyte).
//
// Lines end in CR LF, as the C runtime's text mode wrote them before.

namespace {

// "\n" not after "\r" becomes "\r\n". A line feed byte is never part of a
// multibyte character in an ANSI code page, so this is safe before the
// conversion.
std::string WithCrLf(const std::string& text) {
  std::string out;
  out.reserve(text.size() + text.size() / 32);
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
    out += text[i];
  }
  return out;
}

// False when the system cannot convert it (out of memory).
bool FromAnsi(const std::string& text, std::vector<WCHAR>* wide) {
  int size = static_cast<int>(text.size());
  int length = MultiByteToWideChar(CP_ACP, 0, text.data(), size, nullptr, 0);
  if (length <= 0) return false;
  wide->resize(length);
  length = MultiByteToWideChar(CP_ACP, 0, text.data(), size, wide->data(), length);
  wide->resize(length > 0 ? length : 0);
  return length > 0;
}

void EscapeOutsideAscii(std::vector<WCHAR>* text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::vector<WCHAR> out;
  out.reserve(text->size());
  for (WCHAR c : *text) {
    if (c < 0x80) {
      out.push_back(c);
      continue;
    }
    unsigned unit = c;
    for (char e : {'\\', 'u', kHex[(unit >> 12) & 15], kHex[(unit >> 8) & 15], kHex[(unit >> 4) & 15], kHex[unit & 15]})
      out.push_back(static_cast<WCHAR>(e));
  }
  text->swap(out);
}

int ToPage(UINT page, DWORD flags, const std::vector<WCHAR>& wide, char* bytes, int size) {
  return WideCharToMultiByte(page, flags, wide.data(), static_cast<int>(wide.size()), bytes, size, nullptr, nullptr);
}

// False when the system cannot convert to that page.
bool ToCodePage(UINT page, const std::vector<WCHAR>& wide, std::string* bytes) {
  DWORD flags = WC_NO_BEST_FIT_CHARS;
  int length = ToPage(page, flags, wide, nullptr, 0);
  if (length <= 0 && GetLastError() == ERROR_INVALID_FLAGS) {
    flags = 0;
    length = ToPage(page, flags, wide, nullptr, 0);
  }
  if (length <= 0) return false;
  bytes->resize(length);
  length = ToPage(page, flags, wide, &(*bytes)[0], length);
  bytes->resize(length > 0 ? length : 0);
  return length > 0;
}

void WriteToConsole(HANDLE out, const std::vector<WCHAR>& text) {
  size_t done = 0;
  DWORD written = 0;
  while (done < text.size() &&
         WriteConsoleW(out, text.data() + done, static_cast<DWORD>(text.size() - done), &written, nullptr) &&
         written > 0)
    done += written;
}

void WriteBytes(HANDLE out, const std::string& bytes) {
  size_t done = 0;
  DWORD written = 0;
  while (done < bytes.size() &&
         WriteFile(out, bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &written, nullptr) && written > 0)
    done += written;
}

}  // namespace

void WriteCheckOutput(const std::string& ansiText, bool json) {
  if (ansiText.empty()) return;
  const std::string text = WithCrLf(ansiText);
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  std::vector<WCHAR> wide;
  if (!FromAnsi(text, &wide)) {
    // Nothing to convert with: the bytes as they are are still better than
    // no report.
    WriteBytes(out, text);
    return;
  }
  if (json) EscapeOutsideAscii(&wide);
  DWORD mode;
  if (GetConsoleMode(out, &mode)) {
    WriteToConsole(out, wide);
    return;
  }
  UINT page = GetConsoleOutputCP();
  if (page == 0) page = GetOEMCP();
  std::string bytes;
  // A page the system cannot convert to: the ANSI text, as before.
  if (!ToCodePage(page, wide, &bytes)) ToCodePage(CP_ACP, wide, &bytes);
  WriteBytes(out, bytes);
}
