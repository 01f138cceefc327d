// Reads the version resource back from an executable, the way Explorer and
// installers do, and checks it against the version the program itself logs.
//   version_resource_check EXE
// Prints every mismatch; exits 0 only when there is none.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "log/checkpoint_log.h"

namespace {

int failures = 0;

void Fail(const char* what, const std::string& got, const std::string& want) {
  std::printf("%s: got \"%s\", want \"%s\"\n", what, got.c_str(), want.c_str());
  ++failures;
}

std::string Dotted(DWORD ms, DWORD ls) {
  char text[64];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", unsigned{HIWORD(ms)}, unsigned{LOWORD(ms)},
                unsigned{HIWORD(ls)}, unsigned{LOWORD(ls)});
  return text;
}

// The string value NAME of the first translation, or "(missing)".
std::string StringValue(std::vector<char>& data, const char* name) {
  struct Translation {
    WORD language, codePage;
  }* translations = nullptr;
  UINT size = 0;
  if (!VerQueryValueA(data.data(), "\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translations),
                      &size) ||
      size < sizeof *translations)
    return "(missing)";
  char path[128];
  std::snprintf(path, sizeof path, "\\StringFileInfo\\%04x%04x\\%s", translations->language,
                translations->codePage, name);
  char* text = nullptr;
  if (!VerQueryValueA(data.data(), path, reinterpret_cast<void**>(&text), &size) || text == nullptr)
    return "(missing)";
  // size counts characters; the terminator may or may not be among them.
  return std::string(text, strnlen(text, size));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::printf("usage: version_resource_check EXE\n");
    return 2;
  }
  DWORD handle = 0;
  DWORD size = GetFileVersionInfoSizeA(argv[1], &handle);
  std::vector<char> data(size);
  if (size == 0 || !GetFileVersionInfoA(argv[1], 0, size, data.data())) {
    std::printf("%s: no version resource (error %lu)\n", argv[1], static_cast<unsigned long>(GetLastError()));
    return 1;
  }

  char want[64];
  std::snprintf(want, sizeof want, "%d.%d.%d.%d", ProgramVersion[0], ProgramVersion[1], ProgramVersion[2],
                ProgramVersion[3]);

  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT fixedSize = 0;
  if (!VerQueryValueA(data.data(), "\\", reinterpret_cast<void**>(&fixed), &fixedSize) ||
      fixedSize < sizeof *fixed || fixed->dwSignature != VS_FFI_SIGNATURE) {
    std::printf("no fixed file information\n");
    return 1;
  }
  std::string fileVersion = Dotted(fixed->dwFileVersionMS, fixed->dwFileVersionLS);
  std::string productVersion = Dotted(fixed->dwProductVersionMS, fixed->dwProductVersionLS);
  if (fileVersion != want) Fail("fixed file version", fileVersion, want);
  if (productVersion != want) Fail("fixed product version", productVersion, want);
  if (fixed->dwFileType != VFT_APP) Fail("file type", std::to_string(fixed->dwFileType), "1 (application)");

  const struct {
    const char* name;
    std::string want;
  } strings[] = {
      {"FileVersion", want},
      {"ProductVersion", want},
      {"ProductName", "Quelmo"},
      {"OriginalFilename", "quelmo.exe"},
  };
  for (const auto& s : strings) {
    std::string got = StringValue(data, s.name);
    if (got != s.want) Fail(s.name, got, s.want);
  }
  // One line of text: what Explorer shows beside the file.
  std::string description = StringValue(data, "FileDescription");
  if (description == "(missing)" || description.empty() || description.find_first_of("\r\n") != std::string::npos)
    Fail("FileDescription", description, "one non-empty line");

  if (failures == 0) std::printf("version resource %s: ok\n", want);
  return failures == 0 ? 0 : 1;
}
