// quelmo_ctl: the control client of the end-to-end tests and the demo.
// It talks to the service control manager and the registry through the real
// Win32 calls and prints one plain line per result, so that a shell script
// can compare the output exactly.
//
//   quelmo_ctl query NAME                      the seven SERVICE_STATUS fields
//   quelmo_ctl wait-state NAME STATE TIMEOUT_MS
//   quelmo_ctl control NAME CODE               ControlService; CODE may be hex
//   quelmo_ctl stop NAME TIMEOUT_MS            stop, wait for the process and STOPPED
//   quelmo_ctl stop-when-running NAME TIMEOUT_MS
//                                              the same, the moment it runs
//   quelmo_ctl load-fixture NAME               replaces HKLM\SYSTEM\ControlSet001
//   quelmo_ctl add-classes COUNT VALUES        COUNT more classes, each with a
//                                              "0000" key of VALUES DWORD values,
//                                              so that a search has much to walk
//   quelmo_ctl dump-values KEYPATH             name, type, hex of every value
//   quelmo_ctl dump-tree KEYPATH               the same for every key below
//   quelmo_ctl delete-seven KEYPATH            deletes the seven values the job
//                                              writes, those that are there
//   quelmo_ctl expected-values A|P             the seven values the job must
//                                              write, as dump-values prints them
//   quelmo_ctl run EXE [ARGS...]               CreateProcess, wait, exit code
//   quelmo_ctl refuse-rights KEYPATH RIGHTS    the key's access list then denies
//                                              these rights to everyone (0: allows all)
//   quelmo_ctl error-text CODE                 the system's text for an error
//                                              code, as the service gives it
//   quelmo_ctl code-pages                      the ANSI, OEM and console output
//                                              code pages this process meets
//   quelmo_ctl render-event FILE ID [STRINGS...]
//                                              the message ID of the message
//                                              file FILE (loaded as data)
//                                              with these insertion strings,
//                                              as Event Viewer shows it
//
// KEYPATH is relative to HKEY_LOCAL_MACHINE ("HKLM\" in front is allowed).
// Exit code: 0 done, 1 the operation failed or timed out (the reason is
// printed), 2 wrong usage.
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <sddl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/expected_settings.h"

namespace {

const char kControlSet[] = "SYSTEM\\ControlSet001";
const char kClassRoot[] = "SYSTEM\\ControlSet001\\Control\\Class";
const DWORD kPollMs = 20;
const DWORD kRunTimeoutMs = 30000;

typedef unsigned long ulong;

int Usage() {
  std::fprintf(stderr,
               "usage: quelmo_ctl query NAME | wait-state NAME STATE TIMEOUT_MS | control NAME CODE |\n"
               "       stop NAME TIMEOUT_MS | stop-when-running NAME TIMEOUT_MS | load-fixture NAME |\n"
               "       add-classes COUNT VALUES |\n"
               "       dump-values KEYPATH | delete-seven KEYPATH |\n"
               "       dump-tree KEYPATH | expected-values A|P | run EXE [ARGS...] |\n"
               "       refuse-rights KEYPATH RIGHTS | error-text CODE | code-pages |\n"
               "       render-event FILE ID [STRINGS...]\n");
  return 2;
}

bool ParseNumber(const char* text, DWORD* out) {
  char* end = nullptr;
  unsigned long long value = std::strtoull(text, &end, 0);
  if (end == text || *end != '\0' || value > 0xFFFFFFFFull) return false;
  *out = static_cast<DWORD>(value);
  return true;
}

std::string FormatStatus(const SERVICE_STATUS& s) {
  char text[200];
  std::snprintf(text, sizeof text, "type=%lu state=%lu accepted=%lu exit=%lu specific=%lu checkpoint=%lu hint=%lu",
                static_cast<ulong>(s.dwServiceType), static_cast<ulong>(s.dwCurrentState),
                static_cast<ulong>(s.dwControlsAccepted), static_cast<ulong>(s.dwWin32ExitCode),
                static_cast<ulong>(s.dwServiceSpecificExitCode), static_cast<ulong>(s.dwCheckPoint),
                static_cast<ulong>(s.dwWaitHint));
  return text;
}

int PrintError(const char* prefix, DWORD error) {
  std::printf("%serror=%lu\n", prefix, static_cast<ulong>(error));
  return 1;
}

// --- Service control manager -------------------------------------------------

// Opens the service with the given rights; prints the error and gives null
// when the manager or the service cannot be opened.
SC_HANDLE OpenNamedService(const char* name, DWORD access, SC_HANDLE* manager) {
  *manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (*manager == nullptr) {
    PrintError("", GetLastError());
    return nullptr;
  }
  SC_HANDLE service = OpenServiceA(*manager, name, access);
  if (service == nullptr) {
    PrintError("", GetLastError());
    CloseServiceHandle(*manager);
    *manager = nullptr;
  }
  return service;
}

void CloseBoth(SC_HANDLE service, SC_HANDLE manager) {
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
}

// Polls until the service reports the state or the time is up. On return
// *status holds the last status read; false on time-out or a failed query
// (then *error is set, 0 for a time-out).
bool PollState(SC_HANDLE service, DWORD state, DWORD timeoutMs, SERVICE_STATUS* status, DWORD* error,
               ULONGLONG* waitedMs) {
  ULONGLONG start = GetTickCount64();
  for (;;) {
    if (!QueryServiceStatus(service, status)) {
      *error = GetLastError();
      *waitedMs = GetTickCount64() - start;
      return false;
    }
    *waitedMs = GetTickCount64() - start;
    if (status->dwCurrentState == state) return true;
    if (*waitedMs >= timeoutMs) {
      *error = 0;
      return false;
    }
    Sleep(kPollMs);
  }
}

int Query(const char* name) {
  SC_HANDLE manager;
  SC_HANDLE service = OpenNamedService(name, SERVICE_QUERY_STATUS, &manager);
  if (service == nullptr) return 1;
  SERVICE_STATUS status;
  int rc = 0;
  if (QueryServiceStatus(service, &status))
    std::printf("%s\n", FormatStatus(status).c_str());
  else
    rc = PrintError("", GetLastError());
  CloseBoth(service, manager);
  return rc;
}

// Prints the status reached (or the last one seen and "timeout"), then the
// time waited in a line of its own.
int WaitState(const char* name, DWORD state, DWORD timeoutMs) {
  SC_HANDLE manager;
  SC_HANDLE service = OpenNamedService(name, SERVICE_QUERY_STATUS, &manager);
  if (service == nullptr) return 1;
  SERVICE_STATUS status;
  DWORD error = 0;
  ULONGLONG waited = 0;
  int rc = 0;
  if (PollState(service, state, timeoutMs, &status, &error, &waited)) {
    std::printf("%s\n", FormatStatus(status).c_str());
  } else if (error != 0) {
    rc = PrintError("", error);
  } else {
    std::printf("timeout %s\n", FormatStatus(status).c_str());
    rc = 1;
  }
  std::printf("waited_ms=%llu\n", waited);
  CloseBoth(service, manager);
  return rc;
}

// On failure the status ControlService fills in can be garbage (Wine writes
// it for 87 and 1052), so only the error is printed then.
int Control(const char* name, DWORD code) {
  SC_HANDLE manager;
  DWORD access = SERVICE_STOP | SERVICE_PAUSE_CONTINUE | SERVICE_INTERROGATE | SERVICE_USER_DEFINED_CONTROL |
                 SERVICE_QUERY_STATUS;
  SC_HANDLE service = OpenNamedService(name, access, &manager);
  if (service == nullptr) return 1;
  SERVICE_STATUS status;
  std::memset(&status, 0, sizeof status);
  int rc = 0;
  if (ControlService(service, code, &status))
    std::printf("ok %s\n", FormatStatus(status).c_str());
  else
    rc = PrintError("", GetLastError());
  CloseBoth(service, manager);
  return rc;
}

// A whole stop, as seen from outside: the stop control's result, the exit
// code of the service's process once it has ended, and the final status.
// The process is opened before the control, while it surely exists.
// On a service opened for stopping and querying; closes both handles.
int StopOpened(SC_HANDLE service, SC_HANDLE manager, DWORD timeoutMs) {
  SERVICE_STATUS_PROCESS info;
  DWORD needed = 0;
  HANDLE process = nullptr;
  if (QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&info), sizeof info, &needed) &&
      info.dwProcessId != 0)
    process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, info.dwProcessId);

  int rc = 0;
  SERVICE_STATUS status;
  std::memset(&status, 0, sizeof status);
  if (ControlService(service, SERVICE_CONTROL_STOP, &status))
    std::printf("control: ok %s\n", FormatStatus(status).c_str());
  else
    PrintError("control: ", GetLastError());

  if (process == nullptr) {
    std::printf("process_exit=unknown\n");
    rc = 1;
  } else {
    DWORD exitCode = 0;
    if (WaitForSingleObject(process, timeoutMs) == WAIT_OBJECT_0 && GetExitCodeProcess(process, &exitCode)) {
      std::printf("process_exit=%lu\n", static_cast<ulong>(exitCode));
    } else {
      std::printf("process_exit=timeout\n");
      rc = 1;
    }
    CloseHandle(process);
  }

  DWORD error = 0;
  ULONGLONG waited = 0;
  if (PollState(service, SERVICE_STOPPED, timeoutMs, &status, &error, &waited)) {
    std::printf("final: %s\n", FormatStatus(status).c_str());
  } else if (error != 0) {
    rc = PrintError("final: ", error);
  } else {
    std::printf("final: timeout %s\n", FormatStatus(status).c_str());
    rc = 1;
  }
  CloseBoth(service, manager);
  return rc;
}

int Stop(const char* name, DWORD timeoutMs) {
  SC_HANDLE manager;
  SC_HANDLE service = OpenNamedService(name, SERVICE_STOP | SERVICE_QUERY_STATUS, &manager);
  if (service == nullptr) return 1;
  return StopOpened(service, manager, timeoutMs);
}

// The same stop sent the moment the service is seen running: polled with
// no pause, on handles opened beforehand, so that it may meet the service
// between its running report and the start of its job. Prints "waiting"
// once it polls (start the service after that), then what stop prints.
int StopWhenRunning(const char* name, DWORD timeoutMs) {
  SC_HANDLE manager;
  SC_HANDLE service = OpenNamedService(name, SERVICE_STOP | SERVICE_QUERY_STATUS, &manager);
  if (service == nullptr) return 1;
  std::printf("waiting\n");
  const ULONGLONG start = GetTickCount64();
  SERVICE_STATUS status;
  for (;;) {
    if (!QueryServiceStatus(service, &status)) {
      int rc = PrintError("query: ", GetLastError());
      CloseBoth(service, manager);
      return rc;
    }
    if (status.dwCurrentState == SERVICE_RUNNING) break;
    if (GetTickCount64() - start >= timeoutMs) {
      std::printf("timeout %s\n", FormatStatus(status).c_str());
      CloseBoth(service, manager);
      return 1;
    }
  }
  return StopOpened(service, manager, timeoutMs);
}

// --- Registry ----------------------------------------------------------------

std::string KeyPathArgument(const char* text) {
  std::string path = text;
  for (const char* root : {"HKLM\\", "HKEY_LOCAL_MACHINE\\"}) {
    size_t n = std::strlen(root);
    if (path.size() >= n && _strnicmp(path.c_str(), root, n) == 0) return path.substr(n);
  }
  return path;
}

const char* TypeName(DWORD type) {
  switch (type) {
    case REG_NONE: return "REG_NONE";
    case REG_SZ: return "REG_SZ";
    case REG_EXPAND_SZ: return "REG_EXPAND_SZ";
    case REG_BINARY: return "REG_BINARY";
    case REG_DWORD: return "REG_DWORD";
    case REG_MULTI_SZ: return "REG_MULTI_SZ";
    case REG_QWORD: return "REG_QWORD";
    default: return nullptr;
  }
}

std::string HexOf(const BYTE* data, DWORD size) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (DWORD i = 0; i < size; ++i) {
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 15];
  }
  return out;
}

// Prints "<prefix>name TAB type TAB hex" for every value of the key. The
// buffers are sized from the key's own maxima, and both lengths are in/out,
// so they are reset for every index.
LONG PrintValues(HKEY key, const std::string& prefix) {
  DWORD maxName = 0, maxData = 0;
  LONG rc = RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &maxName, &maxData,
                             nullptr, nullptr);
  if (rc != ERROR_SUCCESS) return rc;
  std::vector<char> name(maxName + 1);
  std::vector<BYTE> data(maxData + 1);
  for (DWORD index = 0;; ++index) {
    DWORD nameLength = static_cast<DWORD>(name.size());
    DWORD dataSize = static_cast<DWORD>(data.size());
    DWORD type = 0;
    rc = RegEnumValueA(key, index, name.data(), &nameLength, nullptr, &type, data.data(), &dataSize);
    if (rc == ERROR_NO_MORE_ITEMS) return ERROR_SUCCESS;
    if (rc != ERROR_SUCCESS) return rc;
    const char* typeName = TypeName(type);
    char number[16];
    if (typeName == nullptr) {
      std::snprintf(number, sizeof number, "%lu", static_cast<ulong>(type));
      typeName = number;
    }
    std::printf("%s%s\t%s\t%s\n", prefix.c_str(), std::string(name.data(), nameLength).c_str(), typeName,
                HexOf(data.data(), dataSize).c_str());
  }
}

// Every key below (and including) the key: "[relative path]" for the key,
// then "relative path TAB name TAB type TAB hex" for each of its values.
LONG PrintTree(HKEY key, const std::string& relative) {
  std::printf("[%s]\n", relative.c_str());
  LONG rc = PrintValues(key, relative + "\t");
  if (rc != ERROR_SUCCESS) return rc;
  char child[1024];
  for (DWORD index = 0;; ++index) {
    DWORD length = sizeof child;
    rc = RegEnumKeyExA(key, index, child, &length, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) return ERROR_SUCCESS;
    if (rc != ERROR_SUCCESS) return rc;
    HKEY sub;
    rc = RegOpenKeyExA(key, child, 0, KEY_READ, &sub);
    if (rc != ERROR_SUCCESS) return rc;
    rc = PrintTree(sub, relative.empty() ? child : relative + "\\" + child);
    RegCloseKey(sub);
    if (rc != ERROR_SUCCESS) return rc;
  }
}

int Dump(const char* keyPath, bool tree) {
  HKEY key;
  LONG rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, KeyPathArgument(keyPath).c_str(), 0, KEY_READ, &key);
  if (rc != ERROR_SUCCESS) return PrintError("", static_cast<DWORD>(rc));
  rc = tree ? PrintTree(key, "") : PrintValues(key, "");
  RegCloseKey(key);
  return rc == ERROR_SUCCESS ? 0 : PrintError("", static_cast<DWORD>(rc));
}

// Puts a key back as it was before a start: the seven values the job
// writes (their names from the unit tests' table) deleted, missing or not.
int DeleteSeven(const char* keyPath) {
  HKEY key;
  LONG rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, KeyPathArgument(keyPath).c_str(), 0, KEY_SET_VALUE, &key);
  if (rc != ERROR_SUCCESS) return PrintError("", static_cast<DWORD>(rc));
  for (const ExpectedValue& v : SevenValues(false)) {
    rc = RegDeleteValueA(key, v.name);
    if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) break;
    rc = ERROR_SUCCESS;
  }
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS) return PrintError("", static_cast<DWORD>(rc));
  std::printf("ok\n");
  return 0;
}

// The unit tests' hand-written table, so that both suites expect the same
// bytes.
int ExpectedValues(bool setP) {
  for (const ExpectedValue& v : SevenValues(setP)) std::printf("%s\t%s\t%s\n", v.name, TypeName(v.type), v.hex.c_str());
  return 0;
}

// --- Fixture registries --------------------------------------------------------
//
// Class keys named like real device classes, so that the enumeration order is
// the one a real machine gives: USB, CD-ROM and disk drives come before the
// display adapter class, the media class after it.

const char kUsb[] = "{36FC9E60-C465-11CF-8056-444553540000}";
const char kCdrom[] = "{4D36E965-E325-11CE-BFC1-08002BE10318}";
const char kDisk[] = "{4D36E967-E325-11CE-BFC1-08002BE10318}";
const char kAdapter[] = "{4D36E968-E325-11CE-BFC1-08002BE10318}";
const char kMedia[] = "{4D36E96C-E325-11CE-BFC1-08002BE10318}";
const char kOther[] = "{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}";

enum DataKind { kText, kDword, kBytes, kPattern };

// One value under "<class>\<instance>". Text: data is the string (stored
// with its NUL). Dword: number. Bytes: data is hex. Pattern: number bytes
// counting up from 0, wrapping at 256.
struct FixtureValue {
  const char* className;
  const char* instance;
  const char* name;
  DataKind kind;
  const char* data;
  DWORD number;
};

// Around the adapter: classes that must be passed over. Those before it
// hold a near-miss name, "OSGamma" in lower case, the brink name as a
// string, and a gamma value in "0001" only.
const FixtureValue kSurroundings[] = {
    {kUsb, "0000", "DriverDesc", kText, "USB Root Hub", 0},
    {kUsb, "0000", "Gamma", kDword, nullptr, 1},
    {kCdrom, "0000", "DriverDesc", kText, "CD-ROM Drive", 0},
    {kCdrom, "0000", "osgammaramp", kBytes, "01020304", 0},
    {kCdrom, "0000", "_oglapp_brink.exe", kText, "C:\\Games\\brink.exe", 0},
    {kDisk, "0001", "OSGammaRamp", kBytes, "0A0B0C0D", 0},
    {kMedia, "0000", "DriverDesc", kText, "Audio Device", 0},
};

// The adapter itself: a gamma ramp whose data does not fit the search's
// first read, a value of another type where a DWORD will be written, and a
// binary brink value in the second instance, which does not count. A later
// class matches too but must be left alone: the first class found wins.
const FixtureValue kAdapterValues[] = {
    {kAdapter, "0000", "DriverDesc", kText, "Quelmo Sample Display Adapter", 0},
    {kAdapter, "0000", "OSGammaRamp", kPattern, nullptr, 300},
    {kAdapter, "0000", "ApplicationLaunchMode", kText, "3", 0},
    {kAdapter, "0001", "DriverDesc", kText, "Second head", 0},
    {kAdapter, "0001", "_oglapp_brink.exe", kBytes, "0101010101010101", 0},
    {kMedia, "0000", "CUIGammaRamp", kBytes, "EEEEEEEEEEEEEEEE", 0},
};

// The binary brink value in the first instance of a class after the adapter.
const FixtureValue kBrink[] = {
    {kOther, "0000", "DriverDesc", kText, "Other Device", 0},
    {kOther, "0000", "_oglapp_brink.exe", kBytes, "ABABABABABABABABABABABABABABABAB", 0},
};

// An adapter class without "0000": its gamma value is in "0001" only.
const FixtureValue kAdapterWithoutFirst[] = {
    {kAdapter, "0001", "OSGammaRamp", kPattern, nullptr, 64},
};

struct FixturePart {
  const FixtureValue* values;
  size_t count;
};

#define PART(table) {table, sizeof table / sizeof table[0]}

struct Fixture {
  const char* name;
  const char* description;
  FixturePart parts[3];
};

const Fixture kFixtures[] = {
    {"adapter", "display adapter class with OSGamma in 0000 among decoys; no binary brink value in any 0000",
     {PART(kSurroundings), PART(kAdapterValues), {nullptr, 0}}},
    {"adapter-brink", "the same, plus a binary _oglapp_brink.exe in another class's 0000",
     {PART(kSurroundings), PART(kAdapterValues), PART(kBrink)}},
    {"no-adapter", "decoys, and the adapter class with its gamma value only in 0001",
     {PART(kSurroundings), PART(kAdapterWithoutFirst), {nullptr, 0}}},
    {"none", "no ControlSet001 at all", {{nullptr, 0}, {nullptr, 0}, {nullptr, 0}}},
};

std::vector<BYTE> FixtureData(const FixtureValue& v, DWORD* type) {
  std::vector<BYTE> data;
  switch (v.kind) {
    case kText:
      *type = REG_SZ;
      data.assign(v.data, v.data + std::strlen(v.data) + 1);
      break;
    case kDword:
      *type = REG_DWORD;
      for (int i = 0; i < 4; ++i) data.push_back(static_cast<BYTE>(v.number >> (8 * i)));
      break;
    case kBytes:
      *type = REG_BINARY;
      for (size_t i = 0; v.data[i] && v.data[i + 1]; i += 2) {
        char pair[3] = {v.data[i], v.data[i + 1], 0};
        data.push_back(static_cast<BYTE>(std::strtoul(pair, nullptr, 16)));
      }
      break;
    case kPattern:
      *type = REG_BINARY;
      for (DWORD i = 0; i < v.number; ++i) data.push_back(static_cast<BYTE>(i));
      break;
  }
  return data;
}

LONG SetFixtureValue(const FixtureValue& v) {
  std::string path = std::string(kClassRoot) + "\\" + v.className + "\\" + v.instance;
  HKEY key;
  LONG rc = RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                            nullptr, &key, nullptr);
  if (rc != ERROR_SUCCESS) return rc;
  DWORD type = REG_NONE;
  std::vector<BYTE> data = FixtureData(v, &type);
  rc = RegSetValueExA(key, v.name, 0, type, data.data(), static_cast<DWORD>(data.size()));
  RegCloseKey(key);
  return rc;
}

// The fixtures delete HKLM\SYSTEM\ControlSet001 first, which only a
// throwaway Wine prefix can afford: on a real Windows machine that is the
// system's own configuration.
bool UnderWine() {
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

int LoadFixture(const char* name) {
  const Fixture* fixture = nullptr;
  for (const Fixture& f : kFixtures)
    if (std::strcmp(f.name, name) == 0) fixture = &f;
  if (fixture == nullptr) {
    std::fprintf(stderr, "unknown fixture \"%s\"; known:\n", name);
    for (const Fixture& f : kFixtures) std::fprintf(stderr, "  %-14s %s\n", f.name, f.description);
    return 2;
  }
  if (!UnderWine()) {
    std::fprintf(stderr, "load-fixture replaces HKLM\\%s: refused outside Wine\n", kControlSet);
    return 2;
  }
  LONG rc = RegDeleteTreeA(HKEY_LOCAL_MACHINE, kControlSet);
  if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) return PrintError("delete: ", static_cast<DWORD>(rc));
  for (const FixturePart& part : fixture->parts) {
    for (size_t i = 0; i < part.count; ++i) {
      rc = SetFixtureValue(part.values[i]);
      if (rc != ERROR_SUCCESS) {
        std::printf("%s ", part.values[i].name);
        return PrintError("", static_cast<DWORD>(rc));
      }
    }
  }
  std::printf("loaded %s\n", fixture->name);
  return 0;
}

// Classes that sort before the adapter's, so that every search walks
// them all. Under Wine this is faster than regedit importing the same
// keys from a .reg file (1000 classes of 24 values: 1.0 s against 2.4 s).
int AddClasses(DWORD count, DWORD values) {
  if (!UnderWine()) {
    std::fprintf(stderr, "add-classes writes under HKLM\\%s: refused outside Wine\n", kClassRoot);
    return 2;
  }
  for (DWORD i = 0; i < count; ++i) {
    char path[160];
    std::snprintf(path, sizeof path, "%s\\{0E2E%04lX-0000-0000-0000-000000000000}\\0000", kClassRoot,
                  static_cast<ulong>(i));
    HKEY key;
    LONG rc = RegCreateKeyExA(HKEY_LOCAL_MACHINE, path, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr,
                              &key, nullptr);
    if (rc != ERROR_SUCCESS) return PrintError("create: ", static_cast<DWORD>(rc));
    for (DWORD v = 0; v < values && rc == ERROR_SUCCESS; ++v) {
      char name[32];
      std::snprintf(name, sizeof name, "Setting%02lu", static_cast<ulong>(v));
      rc = RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
    }
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS) return PrintError("set: ", static_cast<DWORD>(rc));
  }
  std::printf("added %lu\n", static_cast<ulong>(count));
  return 0;
}

// --- Processes -------------------------------------------------------------------

// The full 32-bit exit code, which the shell under Wine sees only mod 256.
int Run(int argc, char** argv) {
  std::string commandLine;
  for (int i = 0; i < argc; ++i) {
    if (i) commandLine += ' ';
    bool quote = std::strpbrk(argv[i], " \t") != nullptr || argv[i][0] == '\0';
    if (quote) commandLine += '"';
    commandLine += argv[i];
    if (quote) commandLine += '"';
  }
  std::vector<char> buffer(commandLine.begin(), commandLine.end());
  buffer.push_back('\0');
  STARTUPINFOA startup;
  std::memset(&startup, 0, sizeof startup);
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info;
  if (!CreateProcessA(nullptr, buffer.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info))
    return PrintError("", GetLastError());
  CloseHandle(info.hThread);
  int rc = 0;
  DWORD exitCode = 0;
  if (WaitForSingleObject(info.hProcess, kRunTimeoutMs) != WAIT_OBJECT_0) {
    TerminateProcess(info.hProcess, 1);
    std::printf("timeout\n");
    rc = 1;
  } else if (!GetExitCodeProcess(info.hProcess, &exitCode)) {
    rc = PrintError("", GetLastError());
  } else {
    std::printf("exit_code=%lu\n", static_cast<ulong>(exitCode));
  }
  CloseHandle(info.hProcess);
  return rc;
}

// A deny entry for Everyone before one granting Everyone all: the registry
// then refuses exactly these rights, to the service as to anyone. Rights 0
// puts back a list that only grants, so that the prefix's later tests can
// list and remove the key again.
int RefuseRights(const char* keyPath, DWORD rights) {
  HKEY key;
  LONG rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, KeyPathArgument(keyPath).c_str(), 0, WRITE_DAC, &key);
  if (rc != ERROR_SUCCESS) return PrintError("", static_cast<DWORD>(rc));
  // Rights 0 puts back a list that allows everything, as a test must leave
  // the prefix.
  char text[64];
  if (rights == 0)
    std::snprintf(text, sizeof text, "D:(A;;KA;;;WD)");
  else
    std::snprintf(text, sizeof text, "D:(D;;0x%lx;;;WD)(A;;KA;;;WD)", static_cast<ulong>(rights));
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(text, SDDL_REVISION_1, &descriptor, nullptr)) {
    DWORD error = GetLastError();
    RegCloseKey(key);
    return PrintError("", error);
  }
  rc = RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, descriptor);
  LocalFree(descriptor);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS) return PrintError("", static_cast<DWORD>(rc));
  std::printf("ok\n");
  return 0;
}

// Wine's texts differ from Windows' ("Access denied." for 5): a test
// expects what this system gives.
int ErrorText(DWORD code) {
  char text[512];
  DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text,
                                sizeof text, nullptr);
  if (length == 0) return PrintError("", GetLastError());
  while (length > 0 && (text[length - 1] == '\r' || text[length - 1] == '\n' || text[length - 1] == ' ')) --length;
  std::printf("%.*s\n", static_cast<int>(length), text);
  return 0;
}

// The pages a program started the same way meets: GetConsoleOutputCP is 0
// without a console.
int CodePages() {
  std::printf("ansi=%u oem=%u console=%u\n", GetACP(), GetOEMCP(), GetConsoleOutputCP());
  return 0;
}

// Event Viewer's way: the message from the file's table, the strings put in
// as they stand. One line, without the table's line break.
int RenderEvent(const char* file, DWORD id, int count, char** strings) {
  HMODULE module = LoadLibraryExA(file, nullptr, LOAD_LIBRARY_AS_DATAFILE);
  if (module == nullptr) return PrintError("", GetLastError());
  std::vector<DWORD_PTR> args;
  for (int i = 0; i < count; ++i) args.push_back(reinterpret_cast<DWORD_PTR>(strings[i]));
  args.push_back(0);
  char text[4096];
  DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY, module, id, 0, text,
                                sizeof text, reinterpret_cast<va_list*>(args.data()));
  DWORD error = GetLastError();
  FreeLibrary(module);
  if (length == 0) return PrintError("", error);
  while (length > 0 && (text[length - 1] == '\r' || text[length - 1] == '\n')) --length;
  std::printf("%.*s\n", static_cast<int>(length), text);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Plain "\n" line ends: the scripts compare the output byte for byte.
  _setmode(_fileno(stdout), _O_BINARY);
  // Unbuffered: msvcrt takes line buffering for full buffering, and a client
  // that dies must still leave what it had said for the script to show.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  if (argc == 2 && std::strcmp(argv[1], "code-pages") == 0) return CodePages();
  if (argc < 3) return Usage();
  std::string command = argv[1];
  DWORD a = 0, b = 0;
  if (command == "query" && argc == 3) return Query(argv[2]);
  if (command == "wait-state" && argc == 5 && ParseNumber(argv[3], &a) && ParseNumber(argv[4], &b))
    return WaitState(argv[2], a, b);
  if (command == "control" && argc == 4 && ParseNumber(argv[3], &a)) return Control(argv[2], a);
  if (command == "stop" && argc == 4 && ParseNumber(argv[3], &a)) return Stop(argv[2], a);
  if (command == "stop-when-running" && argc == 4 && ParseNumber(argv[3], &a)) return StopWhenRunning(argv[2], a);
  if (command == "load-fixture" && argc == 3) return LoadFixture(argv[2]);
  if (command == "add-classes" && argc == 4 && ParseNumber(argv[2], &a) && ParseNumber(argv[3], &b))
    return AddClasses(a, b);
  if (command == "dump-values" && argc == 3) return Dump(argv[2], false);
  if (command == "dump-tree" && argc == 3) return Dump(argv[2], true);
  if (command == "delete-seven" && argc == 3) return DeleteSeven(argv[2]);
  if (command == "expected-values" && argc == 3 && (std::strcmp(argv[2], "A") == 0 || std::strcmp(argv[2], "P") == 0))
    return ExpectedValues(argv[2][0] == 'P');
  if (command == "run") return Run(argc - 2, argv + 2);
  if (command == "refuse-rights" && argc == 4 && ParseNumber(argv[3], &a)) return RefuseRights(argv[2], a);
  if (command == "error-text" && argc == 3 && ParseNumber(argv[2], &a)) return ErrorText(a);
  if (command == "render-event" && argc >= 4 && ParseNumber(argv[3], &a))
    return RenderEvent(argv[2], a, argc - 4, argv + 4);
  return Usage();
}
