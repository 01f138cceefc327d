#include "display_settings.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "class_key_search.h"
#include "log/checkpoint_log.h"
#include "log/event_log.h"

namespace {

const DWORD kColorExWords = 15;
const DWORD kHueSatWords = 9;

// ColorEx records: fifteen 32-bit integers. The sets differ in slots 9 to 11.
const DWORD ColorExSetP[kColorExWords] = {100, 100, 100, 0, 0, 0, 50, 50, 50, 18, 0, 0, 0, 0, 0};
const DWORD ColorExSetA[kColorExWords] = {100, 100, 100, 0, 0, 0, 50, 50, 50, 10, 10, 10, 0, 0, 0};

// HueSat records: nine single-precision numbers, kept as their bit patterns
// so that the stored bytes are exact.
const DWORD HueSatSetP[kHueSatWords] = {0x3F922446, 0xBE03EA50, 0xBC537E28, 0xBD1CACE4, 0x3F868FAE,
                                        0xBC5523BA, 0xBD1CFEF8, 0xBE03C35C, 0x3F956064};
const DWORD HueSatSetA[kHueSatWords] = {0x3F94284E, 0xBE12906C, 0xBC6B2088, 0xBD2E1720, 0x3F874A54,
                                        0xBC6CCD3C, 0xBD2E6A98, 0xBE1268CC, 0x3F97C06E};

// The registry stores these words little-endian, whatever the host's order.
void PackLittleEndian(const DWORD* words, DWORD count, BYTE* out) {
  for (DWORD i = 0; i < count; ++i)
    for (DWORD b = 0; b < 4; ++b) out[4 * i + b] = static_cast<BYTE>(words[i] >> (8 * b));
}

// Values that could not be written, for the event: "name (error N: text)",
// separated by "; ", and how many.
struct WriteFailures {
  std::string text;
  int count = 0;
};

// One self-contained write: open the key afresh, set the value, close. The
// open asks for setting values only, so that a key whose access list grants
// no more than that is still written. A failure of the open or the set is
// only noted for the event: the other writes go on.
void WriteValue(const char* path, const char* name, DWORD type, const BYTE* data, DWORD size,
                WriteFailures* failures) {
  HKEY key;
  LONG rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_SET_VALUE, &key);
  if (rc == ERROR_SUCCESS) {
    rc = RegSetValueExA(key, name, 0, type, data, size);
    RegCloseKey(key);
  }
  if (rc == ERROR_SUCCESS) return;
  char head[160];
  std::snprintf(head, sizeof head, "%s (error %ld: ", name, static_cast<long>(rc));
  if (!failures->text.empty()) failures->text += "; ";
  failures->text += head + FormatErrorText(static_cast<DWORD>(rc)) + ")";
  ++failures->count;
}

void WriteDword(const char* path, const char* name, DWORD value, WriteFailures* failures) {
  BYTE data[4];
  PackLittleEndian(&value, 1, data);
  WriteValue(path, name, REG_DWORD, data, sizeof data, failures);
}

// The job's outcome in the Application log. Paths are given whole, from
// HKEY_LOCAL_MACHINE, as an administrator types them into reg or regedit.
void ReportNotFound() {
  if (!ClaimStartOutcome()) return;
  char root[kClassRootSize];
  CurrentClassRoot(root);
  std::string where = std::string("HKEY_LOCAL_MACHINE\\") + root;
  const char* strings[] = {where.c_str()};
  ReportServiceEvent(EVENTLOG_WARNING_TYPE, kEventNoAdapterKey, strings, 1);
}

void ReportWritten(const char* path, bool setP, const WriteFailures& failures) {
  if (!ClaimStartOutcome()) return;
  std::string where = std::string("HKEY_LOCAL_MACHINE\\") + path;
  if (failures.count > 0) {
    const std::string count = std::to_string(failures.count);
    const char* strings[] = {where.c_str(), failures.text.c_str(), count.c_str()};
    ReportServiceEvent(EVENTLOG_ERROR_TYPE, kEventSettingsNotWritten, strings, 3);
    return;
  }
  // The path starts "SYSTEM\ControlSetNNN\": its second part names the set.
  std::string controlSet = path;
  size_t first = controlSet.find('\\');
  size_t second = first == std::string::npos ? first : controlSet.find('\\', first + 1);
  controlSet = first == std::string::npos ? "" : controlSet.substr(first + 1, second - first - 1);
  const char* strings[] = {where.c_str(), controlSet.c_str(), setP ? "P" : "A"};
  ReportServiceEvent(EVENTLOG_INFORMATION_TYPE, kEventSettingsWritten, strings, 3);
}

}  // namespace

bool ApplyDisplaySettings() {
  char path[kAdapterKeyPathSize];
  if (!FindDisplaySettingsKey(path)) {
    ReportNotFound();
    return true;
  }
  WriteCheckpoint("Find RegKey");

  WriteFailures failures;
  WriteDword(path, "AppmodeSelectionDialogVisible", 0, &failures);
  WriteDword(path, "ApplicationLaunchMode", 1, &failures);
  WriteDword(path, "EnableTooltips", 0, &failures);

  bool present = HasOglAppValue();
  BYTE colorEx[kColorExWords * 4];
  BYTE hueSat[kHueSatWords * 4];
  PackLittleEndian(present ? ColorExSetP : ColorExSetA, kColorExWords, colorEx);
  PackLittleEndian(present ? HueSatSetP : HueSatSetA, kHueSatWords, hueSat);

  // Both identifiers, 0x04070400 and 0x040F0400, get the same records.
  WriteValue(path, "Display1_67568640ColorEx", REG_BINARY, colorEx, sizeof colorEx, &failures);
  WriteValue(path, "MP_HueSat_4070400_size_24", REG_BINARY, hueSat, sizeof hueSat, &failures);
  WriteValue(path, "Display1_68092928ColorEx", REG_BINARY, colorEx, sizeof colorEx, &failures);
  WriteValue(path, "MP_HueSat_40F0400_size_24", REG_BINARY, hueSat, sizeof hueSat, &failures);
  ReportWritten(path, present, failures);
  return true;
}

DWORD WINAPI WorkerThreadProc(LPVOID) {
  ApplyDisplaySettings();
  return 0;
}
