#include "class_key_search.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

const char kClassRoot[] = "SYSTEM\\ControlSet001\\Control\\Class";

namespace {

const DWORD kClassNameSize = 1024;
const DWORD kValueNameSize = 128;
const DWORD kValueDataSize = 128;
const DWORD kOglQuerySize = 1024;
const DWORD kLastControlSet = 999;
// The registry's longest value name (16383 characters) and its NUL.
const DWORD kMaxValueNameSize = 16384;
// A key deleted under an enumeration fails at every index and never reports
// ERROR_NO_MORE_ITEMS; this many failures in a row end the walk, while a
// single failing index is skipped.
const int kMaxFailuresInARow = 16;

const char kOglAppValue[] = "_oglapp_brink.exe";

// Runs on each open "0000" key; path is that key's path.
typedef bool (*InstanceTest)(HKEY instance, const char* path, void* context);

bool NameMatches(const char* name) {
  return std::strstr(name, "OSGamma") != nullptr || std::strstr(name, "CUIGamma") != nullptr;
}

// Reads the name of the value at index and tests it; *result is the code of
// the read that brought the name. Data that does not fit is read again into
// a block of the reported size; a name that does not fit in 128 characters
// is then read whole, without its data.
bool ValueNameMatches(HKEY key, DWORD index, LONG* result) {
  char name[kValueNameSize] = "";
  BYTE data[kValueDataSize];
  DWORD nameLength = kValueNameSize;
  DWORD dataSize = kValueDataSize;
  DWORD type;
  LONG rc = RegEnumValueA(key, index, name, &nameLength, nullptr, &type, data, &dataSize);
  if (rc == ERROR_MORE_DATA) {
    // Without a block the read still brings the name and the size.
    BYTE* block = static_cast<BYTE*>(std::malloc(dataSize ? dataSize : 1));
    nameLength = kValueNameSize;
    rc = RegEnumValueA(key, index, name, &nameLength, nullptr, &type, block, &dataSize);
    std::free(block);
  }
  if (rc == ERROR_MORE_DATA) {
    char* longName = static_cast<char*>(std::malloc(kMaxValueNameSize));
    if (longName == nullptr) {
      *result = ERROR_NOT_ENOUGH_MEMORY;
      return false;
    }
    DWORD longLength = kMaxValueNameSize;
    rc = RegEnumValueA(key, index, longName, &longLength, nullptr, nullptr, nullptr, nullptr);
    bool matches = rc == ERROR_SUCCESS && NameMatches(longName);
    std::free(longName);
    *result = rc;
    return matches;
  }
  *result = rc;
  return rc == ERROR_SUCCESS && NameMatches(name);
}

bool HoldsGammaValue(HKEY instance, const char* path, void* context) {
  int failures = 0;
  for (DWORD index = 0; failures < kMaxFailuresInARow; ++index) {
    LONG rc;
    if (ValueNameMatches(instance, index, &rc)) {
      std::strcpy(static_cast<char*>(context), path);
      return true;
    }
    if (rc == ERROR_NO_MORE_ITEMS) return false;
    failures = rc == ERROR_SUCCESS ? 0 : failures + 1;
  }
  return false;
}

// A value of that name counts whatever its size; the query fails with
// ERROR_UNSUPPORTED_TYPE for any type but binary.
bool HoldsOglAppValue(HKEY instance, const char*, void*) {
  BYTE buffer[kOglQuerySize];
  DWORD size = kOglQuerySize;
  DWORD type;
  LONG rc = RegGetValueA(instance, nullptr, kOglAppValue, RRF_RT_REG_BINARY, &type, buffer, &size);
  return rc == ERROR_SUCCESS || rc == ERROR_MORE_DATA;
}

// Opens the class's "0000" key and applies the test. A path that would not
// fit its buffer, or a key that cannot be opened, fails. Both tests only read
// values: a key whose access list grants no more than that is still examined.
bool TestFirstInstance(const char* root, const char* className, InstanceTest test, void* context) {
  char path[kAdapterKeyPathSize];
  int length = std::snprintf(path, sizeof path, "%s\\%s\\0000", root, className);
  if (length < 0 || static_cast<size_t>(length) >= sizeof path) return false;
  HKEY instance;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_QUERY_VALUE, &instance) != ERROR_SUCCESS) return false;
  bool passed = test(instance, path, context);
  RegCloseKey(instance);
  return passed;
}

// The walk both searches share: every class in enumeration order, until the
// test passes on one.
bool WalkClasses(InstanceTest test, void* context) {
  char rootPath[kClassRootSize];
  CurrentClassRoot(rootPath);
  HKEY root;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, rootPath, 0, KEY_ENUMERATE_SUB_KEYS, &root) != ERROR_SUCCESS) return false;
  bool passed = false;
  int failures = 0;
  for (DWORD index = 0; !passed && failures < kMaxFailuresInARow; ++index) {
    char name[kClassNameSize];
    DWORD nameLength = kClassNameSize;
    LONG rc = RegEnumKeyExA(root, index, name, &nameLength, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc != ERROR_SUCCESS) {
      ++failures;
      continue;
    }
    failures = 0;
    passed = TestFirstInstance(rootPath, name, test, context);
  }
  RegCloseKey(root);
  return passed;
}

}  // namespace

void CurrentClassRoot(char root[kClassRootSize]) {
  DWORD current = 0;
  DWORD size = sizeof current;
  // Restricted to REG_DWORD: a binary value of four bytes is no set number,
  // and neither is a REG_DWORD of another size.
  LONG rc = RegGetValueA(HKEY_LOCAL_MACHINE, "SYSTEM\\Select", "Current", RRF_RT_REG_DWORD, nullptr, &current, &size);
  if (rc != ERROR_SUCCESS || size != sizeof current || current < 1 || current > kLastControlSet) {
    std::strcpy(root, kClassRoot);
    return;
  }
  std::snprintf(root, kClassRootSize, "SYSTEM\\ControlSet%03u\\Control\\Class", static_cast<unsigned>(current));
}

bool FindDisplaySettingsKey(char path[kAdapterKeyPathSize]) { return WalkClasses(HoldsGammaValue, path); }

bool HasOglAppValue() { return WalkClasses(HoldsOglAppValue, nullptr); }
