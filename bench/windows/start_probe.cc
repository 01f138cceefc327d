// quelmo_start_probe: watches one service start closely, for
// start_timing.sh. Started before "sc start", it prints "ready", then prints
// the wall-clock time at which it learnt of each step, in Unix microseconds:
// the clock bash's EPOCHREALTIME reads, so the script can measure from the
// moment it ran "sc start".
//
//   quelmo_start_probe NAME TIMEOUT_MS [LOG_PATH]
//
//   running US   the service control manager reports SERVICE_RUNNING
// With LOG_PATH (Quelmo against the "adapter" fixture) also:
//   find US      "Chpoint Find RegKey" is in the checkpoint log
//   values US    all seven values hold set A's bytes in the adapter's key
// then "done", or "timeout" with whatever was seen. Exit code 0 when every
// step was seen, 1 on a time-out or failure, 2 on wrong usage.
//
// It waits for notifications (service status, registry key, the log's
// folder) rather than polling: a poll fast enough to resolve a millisecond
// loads the service control manager and the Wine server that the start
// itself needs. Here a 1 ms poll slowed starts threefold, and even a status
// query alone every 2 ms added some 35 ms; the notifications cost nothing
// measurable. (Wine's manager sends none for the START_PENDING it sets
// itself, so that state is not reported.) A slow poll runs as well, in case
// a notification never comes; a step it finds first is marked "poll".
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/expected_settings.h"

namespace {

const char kAdapterKey[] =
    "SYSTEM\\ControlSet001\\Control\\Class\\{4D36E968-E325-11CE-BFC1-08002BE10318}\\0000";
const char kFindLine[] = "Chpoint Find RegKey";
// The safety net's period: long enough to load nothing.
const DWORD kFallbackPollMs = 50;

typedef unsigned long long u64;

u64 NowUs() {
  FILETIME ft;
  GetSystemTimePreciseAsFileTime(&ft);
  u64 ticks = (static_cast<u64>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  // 100 ns ticks since 1601 to microseconds since 1970.
  return (ticks - 116444736000000000ull) / 10;
}

bool ParseNumber(const char* text, DWORD* out) {
  char* end = nullptr;
  unsigned long value = std::strtoul(text, &end, 10);
  if (end == text || *end != '\0') return false;
  *out = static_cast<DWORD>(value);
  return true;
}

std::vector<BYTE> BytesOf(const std::string& hex) {
  std::vector<BYTE> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<BYTE>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// When a step was first seen, and whether the safety net saw it.
struct Step {
  const char* name;
  u64 at = 0;
  bool byPoll = false;

  explicit Step(const char* n) : name(n) {}
  void See(bool poll) {
    if (at) return;
    at = NowUs();
    byPoll = poll;
  }
  void Print() const {
    if (at) std::printf("%s %llu%s\n", name, at, byPoll ? " poll" : "");
  }
};

Step Running("running"), Find("find"), Values("values");

// Opened with every sharing flag, so that the service's own opens of its
// log (truncating and appending) never fail because of us.
bool LogHasFindLine(const char* path) {
  HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  static char text[65536];
  DWORD got = 0;
  BOOL ok = ReadFile(file, text, sizeof text - 1, &got, nullptr);
  CloseHandle(file);
  if (!ok) return false;
  text[got] = '\0';
  return std::strstr(text, kFindLine) != nullptr;
}

struct Wanted {
  std::string name;
  DWORD type;
  std::vector<BYTE> data;
};

bool AllValuesWritten(HKEY key, const std::vector<Wanted>& wanted) {
  BYTE data[512];
  for (const Wanted& w : wanted) {
    DWORD type = 0, size = sizeof data;
    if (RegQueryValueExA(key, w.name.c_str(), nullptr, &type, data, &size) != ERROR_SUCCESS) return false;
    if (type != w.type || size != w.data.size() || std::memcmp(data, w.data.data(), size) != 0) return false;
  }
  return true;
}

// An APC on our own thread, run during the alertable wait. One
// notification each time: the main loop asks for the next.
bool NotifyArrived = false;
void CALLBACK OnStatusChange(PVOID parameter) {
  SERVICE_NOTIFYW* notify = static_cast<SERVICE_NOTIFYW*>(parameter);
  if (notify->dwNotificationStatus == ERROR_SUCCESS && notify->ServiceStatus.dwCurrentState == SERVICE_RUNNING)
    Running.See(false);
  NotifyArrived = true;
}

}  // namespace

int main(int argc, char** argv) {
  _setmode(_fileno(stdout), _O_BINARY);
  std::setvbuf(stdout, nullptr, _IOLBF, 4096);
  DWORD timeoutMs = 0;
  if ((argc != 3 && argc != 4) || !ParseNumber(argv[2], &timeoutMs)) {
    std::fprintf(stderr, "usage: quelmo_start_probe NAME TIMEOUT_MS [LOG_PATH]\n");
    return 2;
  }
  const char* logPath = argc == 4 ? argv[3] : nullptr;

  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE service = manager ? OpenServiceA(manager, argv[1], SERVICE_QUERY_STATUS) : nullptr;
  if (service == nullptr) {
    std::printf("error=%lu opening the service\n", static_cast<unsigned long>(GetLastError()));
    return 1;
  }

  HKEY key = nullptr;
  HANDLE keyChanged = nullptr;
  HANDLE folderChanged = INVALID_HANDLE_VALUE;
  std::vector<Wanted> wanted;
  if (logPath) {
    LONG rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, kAdapterKey, 0, KEY_QUERY_VALUE | KEY_NOTIFY, &key);
    if (rc != ERROR_SUCCESS) {
      std::printf("error=%ld opening the adapter key\n", rc);
      return 1;
    }
    for (const ExpectedValue& v : SevenValues(false)) wanted.push_back({v.name, v.type, BytesOf(v.hex)});
    keyChanged = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    rc = RegNotifyChangeKeyValue(key, FALSE, REG_NOTIFY_CHANGE_LAST_SET, keyChanged, TRUE);
    if (rc != ERROR_SUCCESS) {
      std::printf("error=%ld watching the adapter key\n", rc);
      return 1;
    }
    std::string folder = logPath;
    folder.erase(folder.find_last_of('\\'));
    folderChanged = FindFirstChangeNotificationA(
        folder.c_str(), FALSE, FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE);
    if (folderChanged == INVALID_HANDLE_VALUE) {
      std::printf("error=%lu watching %s\n", static_cast<unsigned long>(GetLastError()), folder.c_str());
      return 1;
    }
  }

  SERVICE_NOTIFYW notify;
  bool notifyArmed = false;
  auto arm = [&]() {
    std::memset(&notify, 0, sizeof notify);
    notify.dwVersion = SERVICE_NOTIFY_STATUS_CHANGE;
    notify.pfnNotifyCallback = OnStatusChange;
    DWORD rc = NotifyServiceStatusChangeW(service, SERVICE_NOTIFY_RUNNING, &notify);
    notifyArmed = rc == ERROR_SUCCESS;
    if (!notifyArmed) std::fprintf(stderr, "NotifyServiceStatusChange: %lu; polling\n", static_cast<unsigned long>(rc));
  };
  arm();

  u64 start = NowUs();
  std::printf("ready %llu\n", start);
  bool failed = false;
  auto complete = [&]() { return Running.at && (!logPath || (Find.at && Values.at)); };
  while (!complete()) {
    HANDLE handles[2];
    DWORD count = 0;
    if (logPath) {
      handles[count++] = keyChanged;
      handles[count++] = folderChanged;
    }
    DWORD r = count ? WaitForMultipleObjectsEx(count, handles, FALSE, kFallbackPollMs, TRUE)
                    : SleepEx(kFallbackPollMs, TRUE);
    if (r == WAIT_IO_COMPLETION) {
      if (NotifyArrived && !Running.at) {
        NotifyArrived = false;
        arm();
      }
    } else if (logPath && r == WAIT_OBJECT_0) {
      // Ask for the next change before looking, so that none is missed.
      RegNotifyChangeKeyValue(key, FALSE, REG_NOTIFY_CHANGE_LAST_SET, keyChanged, TRUE);
      if (!Values.at && AllValuesWritten(key, wanted)) Values.See(false);
    } else if (logPath && r == WAIT_OBJECT_0 + 1) {
      FindNextChangeNotification(folderChanged);
      if (!Find.at && LogHasFindLine(logPath)) Find.See(false);
    } else {
      if (!Running.at) {
        SERVICE_STATUS status;
        if (!QueryServiceStatus(service, &status)) {
          std::printf("error=%lu querying the service\n", static_cast<unsigned long>(GetLastError()));
          failed = true;
          break;
        }
        if (status.dwCurrentState == SERVICE_RUNNING) Running.See(true);
        if (!notifyArmed) arm();
      }
      if (logPath && !Find.at && LogHasFindLine(logPath)) Find.See(true);
      if (logPath && !Values.at && AllValuesWritten(key, wanted)) Values.See(true);
    }
    if (NowUs() - start > static_cast<u64>(timeoutMs) * 1000) break;
  }

  Running.Print();
  Find.Print();
  Values.Print();
  bool done = complete();
  std::printf("%s\n", done ? "done" : failed ? "failed" : "timeout");
  if (logPath) {
    FindCloseChangeNotification(folderChanged);
    CloseHandle(keyChanged);
    RegCloseKey(key);
  }
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
  return done ? 0 : 1;
}
