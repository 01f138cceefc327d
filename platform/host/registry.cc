// In-process registry: one tree under HKEY_LOCAL_MACHINE, with the codes,
// sizes, orders and access checks that the real registry shows under Wine.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "host_control.h"
#include "internal.h"

struct HostValue {
  std::string name;
  DWORD type;
  std::vector<BYTE> data;
};

struct HostKey {
  std::string name;
  std::vector<std::shared_ptr<HostKey>> subkeys;  // sorted by FoldedLess
  std::vector<HostValue> values;                   // sorted by FoldedLess
  bool deleted = false;
  REGSAM refused = 0;  // rights an open of this key may not ask for
};

// An open key handle: what HKEY points to.
struct HKEY__ {
  std::shared_ptr<HostKey> key;
  REGSAM granted;
  int number;  // for the call records
  std::string path;  // below HKEY_LOCAL_MACHINE, as opened: for fault rules
};

namespace {

// The longest subkey string an A function takes, and the longest key name.
const size_t kMaxPathChars = 260;
const size_t kMaxKeyNameChars = 256;

// Flags an open may carry that are not rights: the 64- and 32-bit views.
const REGSAM kViewFlags = 0x0100 | 0x0200;

std::mutex RegLock;
std::shared_ptr<HostKey> Root = std::make_shared<HostKey>();
std::set<HKEY> Handles;
int HandlesMade = 0;

// Kept apart from RegLock: a call is recorded after it has returned. Off
// unless a test asks, so that the layer's cost stays that of the calls.
std::mutex RecordLock;
std::atomic<bool> Recording{false};
std::vector<host::RegistryCall> Recorded;

// Names compare case-insensitively after folding to lower case (ASCII and
// the Latin-1 capitals), character by character; a prefix sorts first.
unsigned char Fold(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c + 32;
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 32;
  return c;
}

bool FoldedLess(const std::string& a, const std::string& b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = Fold(a[i]), y = Fold(b[i]);
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

bool FoldedEqual(const std::string& a, const std::string& b) {
  return !FoldedLess(a, b) && !FoldedLess(b, a);
}

// Resolves a handle under RegLock; null when it is no open handle.
HostKey* Resolve(HKEY h) {
  if (h == HKEY_LOCAL_MACHINE) return Root.get();
  if (Handles.count(h) == 0) return nullptr;
  return h->key.get();
}

std::shared_ptr<HostKey> SharedOf(HKEY h) {
  if (h == HKEY_LOCAL_MACHINE) return Root;
  return h->key;
}

// Both lists are kept sorted, so a lookup is a binary search: a walk over
// many classes opens each one by path and must not cost a scan per open.
std::shared_ptr<HostKey> FindSubkey(const HostKey& key, const std::string& name) {
  auto at = std::lower_bound(key.subkeys.begin(), key.subkeys.end(), name,
                             [](const std::shared_ptr<HostKey>& sub, const std::string& n) {
                               return FoldedLess(sub->name, n);
                             });
  return at != key.subkeys.end() && FoldedEqual((*at)->name, name) ? *at : nullptr;
}

HostValue* FindValue(HostKey& key, const char* name) {
  std::string wanted = name ? name : "";
  auto at = std::lower_bound(key.values.begin(), key.values.end(), wanted,
                             [](const HostValue& value, const std::string& n) { return FoldedLess(value.name, n); });
  return at != key.values.end() && FoldedEqual(at->name, wanted) ? &*at : nullptr;
}

// Splits a subkey path; empty components (doubled or trailing '\') vanish.
LONG SplitPath(const char* path, std::vector<std::string>* parts) {
  if (path == nullptr) return ERROR_SUCCESS;
  if (path[0] == '\\') return ERROR_BAD_PATHNAME;
  if (std::strlen(path) > kMaxPathChars) return ERROR_MORE_DATA;
  std::string part;
  for (const char* p = path;; ++p) {
    if (*p == '\\' || *p == '\0') {
      if (!part.empty()) parts->push_back(part);
      part.clear();
      if (*p == '\0') break;
    } else {
      part += *p;
    }
  }
  return ERROR_SUCCESS;
}

// The path a call names: the handle's own and the subkey given, joined.
std::string PathFrom(HKEY h, LPCSTR subKey) {
  std::string path;
  if (h != HKEY_LOCAL_MACHINE && Handles.count(h)) path = h->path;
  if (subKey && *subKey) path += (path.empty() ? "" : "\\") + std::string(subKey);
  return path;
}

// Announces a registry call, described for FailCallWhere's rules when one
// exists.
bool AnnounceCall(const char* call, HKEY h, LPCSTR subKey, LPCSTR valueName, REGSAM rights, DWORD* injected) {
  if (!host::CallsDescribed()) return host::Announce(call, injected);
  host::CallInfo info{call, "", valueName ? valueName : "", rights};
  {
    std::lock_guard<std::mutex> guard(RegLock);
    info.keyPath = PathFrom(h, subKey);
  }
  return host::Announce(info, injected);
}

HKEY NewHandle(std::shared_ptr<HostKey> key, REGSAM rights, std::string path) {
  HKEY h = new HKEY__{std::move(key), rights & ~kViewFlags, ++HandlesMade, std::move(path)};
  Handles.insert(h);
  return h;
}

// Whether a resolved handle holds the right; the predefined root holds all.
bool Holds(HKEY h, REGSAM right) { return h == HKEY_LOCAL_MACHINE || (h->granted & right) == right; }

// An open asks for rights the key refuses: the real registry says no at once.
bool Refuses(const HostKey& key, REGSAM rights) { return (key.refused & rights & ~kViewFlags) != 0; }

void MarkDeleted(HostKey& key) {
  key.deleted = true;
  for (auto& sub : key.subkeys) MarkDeleted(*sub);
}

void RemoveSubkey(HostKey& parent, const std::shared_ptr<HostKey>& child) {
  MarkDeleted(*child);
  parent.subkeys.erase(std::find(parent.subkeys.begin(), parent.subkeys.end(), child));
}

// Copies what fits; the caller has checked the size.
void CopyData(const std::vector<BYTE>& data, void* out) {
  if (out && !data.empty()) std::memcpy(out, data.data(), data.size());
}

bool TypeAllowed(DWORD type, DWORD flags) {
  switch (type) {
    case REG_NONE: return flags & RRF_RT_REG_NONE;
    case REG_SZ: return flags & RRF_RT_REG_SZ;
    case REG_EXPAND_SZ: return flags & RRF_RT_REG_EXPAND_SZ;
    case REG_BINARY: return flags & RRF_RT_REG_BINARY;
    case REG_DWORD: return flags & RRF_RT_REG_DWORD;
    case REG_MULTI_SZ: return flags & RRF_RT_REG_MULTI_SZ;
    case REG_QWORD: return flags & RRF_RT_REG_QWORD;
    default: return (flags & RRF_RT_ANY) == RRF_RT_ANY;
  }
}

// Reads one value as RegQueryValueExA does; the caller holds RegLock.
LONG QueryValueLocked(HostKey& key, LPCSTR name, LPDWORD type, LPBYTE data, LPDWORD size) {
  if (key.deleted) return ERROR_KEY_DELETED;
  if (data && !size) return ERROR_INVALID_PARAMETER;
  HostValue* value = FindValue(key, name);
  if (!value) return ERROR_FILE_NOT_FOUND;
  if (type) *type = value->type;
  if (!size) return ERROR_SUCCESS;
  DWORD needed = static_cast<DWORD>(value->data.size());
  if (data && needed > *size) {
    *size = needed;
    return ERROR_MORE_DATA;
  }
  CopyData(value->data, data);
  *size = needed;
  return ERROR_SUCCESS;
}

// Resolves the handle and splits the path; *start is the key the path starts
// from. The caller holds RegLock.
LONG BeginPath(HKEY hKey, LPCSTR path, std::vector<std::string>* parts, std::shared_ptr<HostKey>* start) {
  if (!Resolve(hKey)) return ERROR_INVALID_HANDLE;
  LONG rc = SplitPath(path, parts);
  if (rc != ERROR_SUCCESS) return rc;
  *start = SharedOf(hKey);
  return (*start)->deleted ? ERROR_KEY_DELETED : ERROR_SUCCESS;
}

// Follows the first count parts through existing subkeys.
LONG Descend(std::shared_ptr<HostKey>* key, const std::vector<std::string>& parts, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    *key = FindSubkey(**key, parts[i]);
    if (!*key) return ERROR_FILE_NOT_FOUND;
  }
  return ERROR_SUCCESS;
}

LONG OpenKey(HKEY hKey, LPCSTR lpSubKey, REGSAM samDesired, PHKEY phkResult) {
  DWORD injected;
  if (!phkResult) return ERROR_INVALID_PARAMETER;
  *phkResult = nullptr;
  if (AnnounceCall("RegOpenKeyExA", hKey, lpSubKey, nullptr, samDesired, &injected)) return static_cast<LONG>(injected);
  std::lock_guard<std::mutex> guard(RegLock);
  std::vector<std::string> parts;
  std::shared_ptr<HostKey> key;
  LONG rc = BeginPath(hKey, lpSubKey, &parts, &key);
  if (rc == ERROR_SUCCESS) rc = Descend(&key, parts, parts.size());
  if (rc != ERROR_SUCCESS) return rc;
  if (Refuses(*key, samDesired)) return ERROR_ACCESS_DENIED;
  *phkResult = NewHandle(key, samDesired, PathFrom(hKey, lpSubKey));
  return ERROR_SUCCESS;
}

LONG CreateKey(HKEY hKey, LPCSTR lpSubKey, REGSAM samDesired, PHKEY phkResult, LPDWORD lpdwDisposition) {
  DWORD injected;
  if (!phkResult) return ERROR_INVALID_PARAMETER;
  *phkResult = nullptr;
  if (AnnounceCall("RegCreateKeyExA", hKey, lpSubKey, nullptr, samDesired, &injected))
    return static_cast<LONG>(injected);
  std::lock_guard<std::mutex> guard(RegLock);
  std::vector<std::string> parts;
  std::shared_ptr<HostKey> key;
  LONG rc = BeginPath(hKey, lpSubKey, &parts, &key);
  if (rc != ERROR_SUCCESS) return rc;
  for (const auto& part : parts)
    if (part.size() > kMaxKeyNameChars) return ERROR_INVALID_PARAMETER;
  // Only a key that exists already can refuse rights; a new one grants all.
  std::shared_ptr<HostKey> existing = key;
  if (Descend(&existing, parts, parts.size()) == ERROR_SUCCESS && Refuses(*existing, samDesired))
    return ERROR_ACCESS_DENIED;
  DWORD disposition = REG_OPENED_EXISTING_KEY;
  for (const auto& part : parts) {
    std::shared_ptr<HostKey> sub = FindSubkey(*key, part);
    if (!sub) {
      sub = std::make_shared<HostKey>();
      sub->name = part;
      auto at = std::lower_bound(key->subkeys.begin(), key->subkeys.end(), sub,
                                 [](const std::shared_ptr<HostKey>& a, const std::shared_ptr<HostKey>& b) {
                                   return FoldedLess(a->name, b->name);
                                 });
      key->subkeys.insert(at, sub);
      disposition = REG_CREATED_NEW_KEY;
    }
    key = sub;
  }
  if (lpdwDisposition) *lpdwDisposition = disposition;
  *phkResult = NewHandle(key, samDesired, PathFrom(hKey, lpSubKey));
  return ERROR_SUCCESS;
}

// A handle without the right fails before anything else is looked at, even
// past the last index.
LONG EnumKey(HKEY hKey, DWORD dwIndex, LPSTR lpName, LPDWORD lpcchName) {
  DWORD injected;
  if (AnnounceCall("RegEnumKeyExA", hKey, nullptr, nullptr, 0, &injected)) return static_cast<LONG>(injected);
  std::lock_guard<std::mutex> guard(RegLock);
  HostKey* key = Resolve(hKey);
  if (!key) return ERROR_INVALID_HANDLE;
  if (!Holds(hKey, KEY_ENUMERATE_SUB_KEYS)) return ERROR_ACCESS_DENIED;
  if (key->deleted) return ERROR_KEY_DELETED;
  if (!lpName || !lpcchName) return ERROR_INVALID_PARAMETER;
  if (dwIndex >= key->subkeys.size()) return ERROR_NO_MORE_ITEMS;
  const std::string& name = key->subkeys[dwIndex]->name;
  // Too small: nothing is copied and the length stays as passed.
  if (name.size() + 1 > *lpcchName) return ERROR_MORE_DATA;
  std::memcpy(lpName, name.c_str(), name.size() + 1);
  *lpcchName = static_cast<DWORD>(name.size());
  return ERROR_SUCCESS;
}

LONG EnumValue(HKEY hKey, DWORD dwIndex, LPSTR lpValueName, LPDWORD lpcchValueName, LPDWORD lpType,
               LPBYTE lpData, LPDWORD lpcbData) {
  DWORD injected;
  if (AnnounceCall("RegEnumValueA", hKey, nullptr, nullptr, 0, &injected)) return static_cast<LONG>(injected);
  std::lock_guard<std::mutex> guard(RegLock);
  HostKey* key = Resolve(hKey);
  if (!key) return ERROR_INVALID_HANDLE;
  if (!Holds(hKey, KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
  if (key->deleted) return ERROR_KEY_DELETED;
  if (!lpValueName || !lpcchValueName || (lpData && !lpcbData)) return ERROR_INVALID_PARAMETER;
  if (dwIndex >= key->values.size()) return ERROR_NO_MORE_ITEMS;
  const HostValue& value = key->values[dwIndex];
  DWORD size = static_cast<DWORD>(value.data.size());
  if (lpType) *lpType = value.type;
  // Data that does not fit is checked first: the name is then left alone.
  if (lpData && size > *lpcbData) {
    *lpcbData = size;
    return ERROR_MORE_DATA;
  }
  CopyData(value.data, lpData);
  if (lpcbData) *lpcbData = size;
  // A name that does not fit is cut to the buffer; its length is not reported.
  if (value.name.size() + 1 > *lpcchValueName) {
    if (*lpcchValueName > 0) {
      std::memcpy(lpValueName, value.name.data(), *lpcchValueName - 1);
      lpValueName[*lpcchValueName - 1] = '\0';
    }
    return ERROR_MORE_DATA;
  }
  std::memcpy(lpValueName, value.name.c_str(), value.name.size() + 1);
  *lpcchValueName = static_cast<DWORD>(value.name.size());
  return ERROR_SUCCESS;
}

// With a subkey, that key is opened for KEY_QUERY_VALUE and the handle's own
// rights do not matter; without one, the handle needs that right.
LONG GetValue(HKEY hkey, LPCSTR lpSubKey, LPCSTR lpValue, DWORD dwFlags, LPDWORD pdwType, PVOID pvData,
              LPDWORD pcbData) {
  DWORD injected;
  if (AnnounceCall("RegGetValueA", hkey, lpSubKey, lpValue, 0, &injected)) return static_cast<LONG>(injected);
  if (pvData && !pcbData) return ERROR_INVALID_PARAMETER;
  std::lock_guard<std::mutex> guard(RegLock);
  std::vector<std::string> parts;
  std::shared_ptr<HostKey> key;
  LONG rc = BeginPath(hkey, lpSubKey, &parts, &key);
  if (rc == ERROR_SUCCESS) rc = Descend(&key, parts, parts.size());
  if (rc != ERROR_SUCCESS) return rc;
  if (lpSubKey && *lpSubKey ? Refuses(*key, KEY_QUERY_VALUE) : !Holds(hkey, KEY_QUERY_VALUE))
    return ERROR_ACCESS_DENIED;
  DWORD type = REG_NONE;
  rc = QueryValueLocked(*key, lpValue, &type, static_cast<LPBYTE>(pvData), pcbData);
  if (pdwType) *pdwType = type;
  if (rc == ERROR_FILE_NOT_FOUND) {
    // Without a buffer the size reads 0; with one it stays as passed.
    if (pcbData && !pvData) *pcbData = 0;
    return rc;
  }
  if (rc != ERROR_SUCCESS && rc != ERROR_MORE_DATA) return rc;
  // The type is checked after the read: data of another type is copied anyway.
  if (!TypeAllowed(type, dwFlags)) return ERROR_UNSUPPORTED_TYPE;
  return rc;
}

LONG QueryValue(HKEY hKey, LPCSTR lpValueName, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
  DWORD injected;
  if (AnnounceCall("RegQueryValueExA", hKey, nullptr, lpValueName, 0, &injected)) return static_cast<LONG>(injected);
  std::lock_guard<std::mutex> guard(RegLock);
  HostKey* key = Resolve(hKey);
  if (!key) return ERROR_INVALID_HANDLE;
  if (!Holds(hKey, KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
  return QueryValueLocked(*key, lpValueName, lpType, lpData, lpcbData);
}

LONG SetValue(HKEY hKey, LPCSTR lpValueName, DWORD dwType, const BYTE* lpData, DWORD cbData) {
  DWORD injected;
  if (AnnounceCall("RegSetValueExA", hKey, nullptr, lpValueName, 0, &injected)) return static_cast<LONG>(injected);
  if (!lpData && cbData) return ERROR_INVALID_PARAMETER;
  std::lock_guard<std::mutex> guard(RegLock);
  HostKey* key = Resolve(hKey);
  if (!key) return ERROR_INVALID_HANDLE;
  if (!Holds(hKey, KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
  if (key->deleted) return ERROR_KEY_DELETED;
  std::vector<BYTE> data(lpData, lpData + cbData);
  // A string stored without its terminator gets one.
  if ((dwType == REG_SZ || dwType == REG_EXPAND_SZ) && (data.empty() || data.back() != 0)) data.push_back(0);
  if (HostValue* value = FindValue(*key, lpValueName)) {
    value->type = dwType;
    value->data = std::move(data);
    return ERROR_SUCCESS;
  }
  HostValue value{lpValueName ? lpValueName : "", dwType, std::move(data)};
  auto at = std::lower_bound(key->values.begin(), key->values.end(), value,
                             [](const HostValue& a, const HostValue& b) { return FoldedLess(a.name, b.name); });
  key->values.insert(at, std::move(value));
  return ERROR_SUCCESS;
}

// The number of a handle for the call records, taken before the call runs.
int NumberOf(HKEY h) {
  if (h == HKEY_LOCAL_MACHINE) return 0;
  std::lock_guard<std::mutex> guard(RegLock);
  return Handles.count(h) ? h->number : -1;
}

host::RegistryCall Begin(const char* call, HKEY h, LPCSTR subKey = nullptr) {
  host::RegistryCall record{call, NumberOf(h), subKey ? subKey : "", 0, 0, -1, -1, false, -1, ERROR_SUCCESS, 0};
  return record;
}

long LengthIn(const DWORD* length) { return length ? static_cast<long>(*length) : -1; }

LONG Finish(host::RegistryCall record, LONG rc, const HKEY* opened = nullptr) {
  record.result = rc;
  if (opened && rc == ERROR_SUCCESS) record.opened = NumberOf(*opened);
  std::lock_guard<std::mutex> guard(RecordLock);
  Recorded.push_back(std::move(record));
  return rc;
}

}  // namespace

LONG RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD, REGSAM samDesired, PHKEY phkResult) {
  if (!Recording) return OpenKey(hKey, lpSubKey, samDesired, phkResult);
  host::RegistryCall record = Begin("RegOpenKeyExA", hKey, lpSubKey);
  record.rights = samDesired;
  return Finish(record, OpenKey(hKey, lpSubKey, samDesired, phkResult), phkResult);
}

LONG RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD, LPSTR, DWORD, REGSAM samDesired, LPSECURITY_ATTRIBUTES,
                     PHKEY phkResult, LPDWORD lpdwDisposition) {
  if (!Recording) return CreateKey(hKey, lpSubKey, samDesired, phkResult, lpdwDisposition);
  host::RegistryCall record = Begin("RegCreateKeyExA", hKey, lpSubKey);
  record.rights = samDesired;
  return Finish(record, CreateKey(hKey, lpSubKey, samDesired, phkResult, lpdwDisposition), phkResult);
}

LONG RegEnumKeyExA(HKEY hKey, DWORD dwIndex, LPSTR lpName, LPDWORD lpcchName, LPDWORD, LPSTR, LPDWORD,
                   PFILETIME) {
  if (!Recording) return EnumKey(hKey, dwIndex, lpName, lpcchName);
  host::RegistryCall record = Begin("RegEnumKeyExA", hKey);
  record.index = dwIndex;
  record.nameLength = LengthIn(lpcchName);
  return Finish(record, EnumKey(hKey, dwIndex, lpName, lpcchName));
}

LONG RegEnumValueA(HKEY hKey, DWORD dwIndex, LPSTR lpValueName, LPDWORD lpcchValueName, LPDWORD,
                   LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
  if (!Recording) return EnumValue(hKey, dwIndex, lpValueName, lpcchValueName, lpType, lpData, lpcbData);
  host::RegistryCall record = Begin("RegEnumValueA", hKey);
  record.index = dwIndex;
  record.nameLength = LengthIn(lpcchValueName);
  record.dataSize = LengthIn(lpcbData);
  record.dataBuffer = lpData != nullptr;
  LONG rc = EnumValue(hKey, dwIndex, lpValueName, lpcchValueName, lpType, lpData, lpcbData);
  record.dataSizeOut = LengthIn(lpcbData);
  return Finish(record, rc);
}

LONG RegGetValueA(HKEY hkey, LPCSTR lpSubKey, LPCSTR lpValue, DWORD dwFlags, LPDWORD pdwType, PVOID pvData,
                  LPDWORD pcbData) {
  if (!Recording) return GetValue(hkey, lpSubKey, lpValue, dwFlags, pdwType, pvData, pcbData);
  host::RegistryCall record = Begin("RegGetValueA", hkey, lpSubKey);
  record.dataSize = LengthIn(pcbData);
  record.dataBuffer = pvData != nullptr;
  LONG rc = GetValue(hkey, lpSubKey, lpValue, dwFlags, pdwType, pvData, pcbData);
  record.dataSizeOut = LengthIn(pcbData);
  return Finish(record, rc);
}

LONG RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD, LPDWORD lpType, LPBYTE lpData,
                      LPDWORD lpcbData) {
  if (!Recording) return QueryValue(hKey, lpValueName, lpType, lpData, lpcbData);
  host::RegistryCall record = Begin("RegQueryValueExA", hKey);
  record.dataSize = LengthIn(lpcbData);
  record.dataBuffer = lpData != nullptr;
  LONG rc = QueryValue(hKey, lpValueName, lpType, lpData, lpcbData);
  record.dataSizeOut = LengthIn(lpcbData);
  return Finish(record, rc);
}

LONG RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD, DWORD dwType, const BYTE* lpData, DWORD cbData) {
  if (!Recording) return SetValue(hKey, lpValueName, dwType, lpData, cbData);
  host::RegistryCall record = Begin("RegSetValueExA", hKey);
  record.dataSize = static_cast<long>(cbData);
  record.dataBuffer = lpData != nullptr;
  return Finish(record, SetValue(hKey, lpValueName, dwType, lpData, cbData));
}

LONG RegDeleteValueA(HKEY hKey, LPCSTR lpValueName) {
  DWORD injected;
  if (AnnounceCall("RegDeleteValueA", hKey, nullptr, lpValueName, 0, &injected)) return static_cast<LONG>(injected);
  std::lock_guard<std::mutex> guard(RegLock);
  HostKey* key = Resolve(hKey);
  if (!key) return ERROR_INVALID_HANDLE;
  if (!Holds(hKey, KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
  if (key->deleted) return ERROR_KEY_DELETED;
  HostValue* value = FindValue(*key, lpValueName);
  if (!value) return ERROR_FILE_NOT_FOUND;
  key->values.erase(key->values.begin() + (value - key->values.data()));
  return ERROR_SUCCESS;
}

namespace {

// Finds the parent of the last component and the child itself.
LONG LocateChild(HKEY hKey, LPCSTR lpSubKey, std::shared_ptr<HostKey>* parent, std::shared_ptr<HostKey>* child) {
  std::vector<std::string> parts;
  std::shared_ptr<HostKey> key;
  LONG rc = BeginPath(hKey, lpSubKey, &parts, &key);
  if (rc != ERROR_SUCCESS) return rc;
  if (parts.empty()) return ERROR_INVALID_PARAMETER;
  rc = Descend(&key, parts, parts.size() - 1);
  if (rc != ERROR_SUCCESS) return rc;
  *parent = key;
  *child = FindSubkey(*key, parts.back());
  return *child ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
}

}  // namespace

LONG RegDeleteKeyA(HKEY hKey, LPCSTR lpSubKey) {
  DWORD injected;
  if (AnnounceCall("RegDeleteKeyA", hKey, lpSubKey, nullptr, 0, &injected)) return static_cast<LONG>(injected);
  std::lock_guard<std::mutex> guard(RegLock);
  std::shared_ptr<HostKey> parent, child;
  LONG rc = LocateChild(hKey, lpSubKey, &parent, &child);
  if (rc != ERROR_SUCCESS) return rc;
  if (!child->subkeys.empty()) return ERROR_ACCESS_DENIED;
  RemoveSubkey(*parent, child);
  return ERROR_SUCCESS;
}

LONG RegDeleteTreeA(HKEY hKey, LPCSTR lpSubKey) {
  DWORD injected;
  if (AnnounceCall("RegDeleteTreeA", hKey, lpSubKey, nullptr, 0, &injected)) return static_cast<LONG>(injected);
  std::lock_guard<std::mutex> guard(RegLock);
  if (!lpSubKey || !*lpSubKey) {
    // Empties the key and keeps it.
    HostKey* key = Resolve(hKey);
    if (!key) return ERROR_INVALID_HANDLE;
    if (key->deleted) return ERROR_KEY_DELETED;
    for (auto& sub : key->subkeys) MarkDeleted(*sub);
    key->subkeys.clear();
    key->values.clear();
    return ERROR_SUCCESS;
  }
  std::shared_ptr<HostKey> parent, child;
  LONG rc = LocateChild(hKey, lpSubKey, &parent, &child);
  if (rc != ERROR_SUCCESS) return rc;
  RemoveSubkey(*parent, child);
  return ERROR_SUCCESS;
}

namespace {

LONG CloseKey(HKEY hKey) {
  // An injected failure still releases the handle: a close never leaks.
  DWORD injected;
  bool fail = AnnounceCall("RegCloseKey", hKey, nullptr, nullptr, 0, &injected);
  std::lock_guard<std::mutex> guard(RegLock);
  if (hKey == HKEY_LOCAL_MACHINE) return fail ? static_cast<LONG>(injected) : ERROR_SUCCESS;
  if (Handles.erase(hKey) == 0) return ERROR_INVALID_HANDLE;
  delete hKey;
  return fail ? static_cast<LONG>(injected) : ERROR_SUCCESS;
}

}  // namespace

LONG RegCloseKey(HKEY hKey) {
  if (!Recording) return CloseKey(hKey);
  // The handle's number first: the arguments of one call may be evaluated
  // in any order, and after the close the handle has none.
  host::RegistryCall record = Begin("RegCloseKey", hKey);
  return Finish(record, CloseKey(hKey));
}

namespace host {

void ResetRegistry() {
  std::lock_guard<std::mutex> guard(RegLock);
  MarkDeleted(*Root);
  Root = std::make_shared<HostKey>();
  for (HKEY h : Handles) delete h;
  Handles.clear();
  HandlesMade = 0;
}

bool RefuseKeyRights(const std::string& path, REGSAM rights) {
  std::lock_guard<std::mutex> guard(RegLock);
  std::vector<std::string> parts;
  if (SplitPath(path.c_str(), &parts) != ERROR_SUCCESS) return false;
  std::shared_ptr<HostKey> key = Root;
  if (Descend(&key, parts, parts.size()) != ERROR_SUCCESS) return false;
  key->refused = rights;
  return true;
}

void RecordRegistryCalls(bool on) { Recording = on; }

std::vector<RegistryCall> RegistryCalls() {
  std::lock_guard<std::mutex> guard(RecordLock);
  return Recorded;
}

void ClearRegistryCalls() {
  std::lock_guard<std::mutex> guard(RecordLock);
  Recorded.clear();
}

int OpenKeyCount() {
  std::lock_guard<std::mutex> guard(RegLock);
  return static_cast<int>(Handles.size());
}

}  // namespace host
