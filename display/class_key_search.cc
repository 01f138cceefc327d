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

// Runs on each open "0000" key: true when the key passes. *error receives
// the first read that failed, or stays 0.
typedef bool (*InstanceTest)(HKEY instance, LONG* error);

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

bool HoldsGammaValue(HKEY instance, LONG* error) {
  int failures = 0;
  for (DWORD index = 0; failures < kMaxFailuresInARow; ++index) {
    LONG rc;
    if (ValueNameMatches(instance, index, &rc)) return true;
    if (rc == ERROR_NO_MORE_ITEMS) return false;
    if (rc != ERROR_SUCCESS && *error == ERROR_SUCCESS) *error = rc;
    failures = rc == ERROR_SUCCESS ? 0 : failures + 1;
  }
  return false;
}

// A value of that name counts whatever its size; the query fails with
// ERROR_UNSUPPORTED_TYPE for any type but binary, and with
// ERROR_FILE_NOT_FOUND when there is none: both are answers, not failures.
bool HoldsOglAppValue(HKEY instance, LONG* error) {
  BYTE buffer[kOglQuerySize];
  DWORD size = kOglQuerySize;
  DWORD type;
  LONG rc = RegGetValueA(instance, nullptr, kOglAppValue, RRF_RT_REG_BINARY, &type, buffer, &size);
  if (rc == ERROR_SUCCESS || rc == ERROR_MORE_DATA) return true;
  if (rc != ERROR_FILE_NOT_FOUND && rc != ERROR_UNSUPPORTED_TYPE) *error = rc;
  return false;
}

void CopyPath(char to[kAdapterKeyPathSize], const char* from) {
  std::snprintf(to, kAdapterKeyPathSize, "%s", from);
}

// Keeps the walk's first failure.
void NoteFailure(SearchResult* result, SearchStep step, LONG error, const char* key) {
  if (result->step != kStepNone) return;
  result->step = step;
  result->error = error;
  CopyPath(result->failedKey, key);
}

// Opens the class's "0000" key and applies the test. A path that would not
// fit its buffer, or a key that cannot be opened, fails; a class without a
// "0000" key is no failure of the walk. Both tests only read values: a key
// whose access list grants no more than that is still examined.
bool TestFirstInstance(const char* root, const char* className, InstanceTest test, SearchResult* result) {
  char path[kAdapterKeyPathSize];
  int length = std::snprintf(path, sizeof path, "%s\\%s\\0000", root, className);
  if (length < 0 || static_cast<size_t>(length) >= sizeof path) return false;
  HKEY instance;
  LONG rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_QUERY_VALUE, &instance);
  if (rc != ERROR_SUCCESS) {
    if (rc != ERROR_FILE_NOT_FOUND) NoteFailure(result, kStepOpenInstance, rc, path);
    return false;
  }
  LONG error = ERROR_SUCCESS;
  bool passed = test(instance, &error);
  RegCloseKey(instance);
  if (passed) CopyPath(result->path, path);
  if (!passed && error != ERROR_SUCCESS) NoteFailure(result, kStepReadValues, error, path);
  return passed;
}

// The walk both searches share: every class in enumeration order, until the
// test passes on one.
void WalkClasses(const char* rootPath, InstanceTest test, SearchResult* result) {
  result->outcome = kSearchNotFound;
  result->step = kStepNone;
  result->error = ERROR_SUCCESS;
  result->gaveUp = false;
  result->failedKey[0] = '\0';
  result->path[0] = '\0';
  HKEY root;
  LONG rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, rootPath, 0, KEY_ENUMERATE_SUB_KEYS, &root);
  if (rc != ERROR_SUCCESS) {
    NoteFailure(result, kStepOpenClassRoot, rc, rootPath);
    result->outcome = kSearchIncomplete;
    return;
  }
  bool passed = false;
  int failures = 0;
  for (DWORD index = 0; !passed && failures < kMaxFailuresInARow; ++index) {
    char name[kClassNameSize];
    DWORD nameLength = kClassNameSize;
    rc = RegEnumKeyExA(root, index, name, &nameLength, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc != ERROR_SUCCESS) {
      NoteFailure(result, kStepEnumerateClasses, rc, rootPath);
      ++failures;
      continue;
    }
    failures = 0;
    passed = TestFirstInstance(rootPath, name, test, result);
  }
  RegCloseKey(root);
  result->gaveUp = failures >= kMaxFailuresInARow;
  result->outcome = passed ? kSearchFound : result->step != kStepNone ? kSearchIncomplete : kSearchNotFound;
}

}  // namespace

bool CurrentClassRoot(char root[kClassRootSize]) {
  DWORD current = 0;
  DWORD size = sizeof current;
  // Restricted to REG_DWORD: a binary value of four bytes is no set number,
  // and neither is a REG_DWORD of another size.
  LONG rc = RegGetValueA(HKEY_LOCAL_MACHINE, "SYSTEM\\Select", "Current", RRF_RT_REG_DWORD, nullptr, &current, &size);
  if (rc != ERROR_SUCCESS || size != sizeof current || current < 1 || current > kLastControlSet) {
    std::strcpy(root, kClassRoot);
    return false;
  }
  std::snprintf(root, kClassRootSize, "SYSTEM\\ControlSet%03u\\Control\\Class", static_cast<unsigned>(current));
  return true;
}

void ControlSetName(const char* classRoot, char name[kControlSetNameSize]) {
  // "SYSTEM\ControlSetNNN\...": the second part names the set.
  const char* first = std::strchr(classRoot, '\\');
  const char* start = first == nullptr ? classRoot + std::strlen(classRoot) : first + 1;
  const char* end = std::strchr(start, '\\');
  size_t length = end == nullptr ? std::strlen(start) : static_cast<size_t>(end - start);
  if (length >= kControlSetNameSize) length = kControlSetNameSize - 1;
  std::memcpy(name, start, length);
  name[length] = '\0';
}

void SearchAdapterKey(const char* classRoot, SearchResult* result) {
  WalkClasses(classRoot, HoldsGammaValue, result);
  // A class before the match that could not be looked at may have been the
  // adapter's: the match is then no more than a guess, and writing there
  // could write another device's key. Not found, then, but not "no adapter"
  // either: the search is incomplete, and says where.
  if (result->outcome == kSearchFound && result->step != kStepNone) {
    result->outcome = kSearchIncomplete;
    result->path[0] = '\0';
  }
}

void SearchOglAppValue(const char* classRoot, SearchResult* result) {
  WalkClasses(classRoot, HoldsOglAppValue, result);
}

bool FindDisplaySettingsKey(char path[kAdapterKeyPathSize]) {
  char root[kClassRootSize];
  CurrentClassRoot(root);
  SearchResult result;
  SearchAdapterKey(root, &result);
  if (result.outcome != kSearchFound) return false;
  std::strcpy(path, result.path);
  return true;
}

bool HasOglAppValue() {
  char root[kClassRootSize];
  CurrentClassRoot(root);
  SearchResult result;
  SearchOglAppValue(root, &result);
  return result.outcome == kSearchFound;
}

std::string FullKeyPath(const char* path) { return std::string("HKEY_LOCAL_MACHINE\\") + path; }

std::string SearchFailureStep(const SearchResult& result) {
  const std::string key = FullKeyPath(result.failedKey);
  switch (result.step) {
    case kStepOpenClassRoot: return "opening " + key;
    case kStepEnumerateClasses:
      return "listing the classes of " + key + (result.gaveUp ? " (given up after repeated failures)" : "");
    case kStepOpenInstance: return "opening " + key;
    case kStepReadValues: return "reading the values of " + key;
    case kStepNone: break;
  }
  return "searching " + key;
}
