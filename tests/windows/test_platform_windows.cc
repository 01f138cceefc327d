#include "test_support.h"

#include <sddl.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <string>
#include <vector>

void ResetPlatform() {}
bool OnHostLayer() { return false; }
// Text mode stores each line break as CR LF.
const char* TextLineBreak() { return "\r\n"; }
int OpenRegistryKeys() { return -1; }

namespace {

// Each refused key's security descriptor as it was, to put back.
std::map<std::string, std::vector<BYTE>> SavedSecurity;

}  // namespace

// A deny entry for Everyone before an entry granting Everyone all: the
// registry then refuses exactly these rights. Wine checks such lists.
bool PlatformRefuseRights(const std::string& path, REGSAM rights) {
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, READ_CONTROL | WRITE_DAC, &key) != ERROR_SUCCESS)
    return false;
  if (SavedSecurity.count(path) == 0) {
    std::vector<BYTE> saved(4096);
    DWORD size = static_cast<DWORD>(saved.size());
    if (RegGetKeySecurity(key, DACL_SECURITY_INFORMATION, saved.data(), &size) != ERROR_SUCCESS) {
      RegCloseKey(key);
      return false;
    }
    SavedSecurity[path] = saved;
  }
  char text[64];
  std::snprintf(text, sizeof text, "D:(D;;0x%lx;;;WD)(A;;KA;;;WD)", static_cast<unsigned long>(rights));
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  bool done = ConvertStringSecurityDescriptorToSecurityDescriptorA(text, SDDL_REVISION_1, &descriptor, nullptr) &&
              RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, descriptor) == ERROR_SUCCESS;
  if (descriptor) LocalFree(descriptor);
  RegCloseKey(key);
  return done;
}

void PlatformRestoreRights(const std::string& path) {
  auto saved = SavedSecurity.find(path);
  if (saved == SavedSecurity.end()) return;
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, WRITE_DAC, &key) == ERROR_SUCCESS) {
    RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, saved->second.data());
    RegCloseKey(key);
  }
  SavedSecurity.erase(saved);
}

int OpenFiles() { return -1; }
char AsctimeDayPad() { return '0'; }

void UseTimeZone(const char* tz) {
  // The zone the process started with, to go back to; an empty value
  // removes the variable, and the zone is then Windows' own.
  static const char* const kStarted = std::getenv("TZ");
  static const std::string kStartedZone = kStarted ? kStarted : "";
  _putenv_s("TZ", tz ? tz : kStartedZone.c_str());
  _tzset();
}
