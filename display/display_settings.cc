#include "display_settings.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "class_key_search.h"
#include "settings_values.h"
#include "log/checkpoint_log.h"
#include "log/event_log.h"

namespace {

// Values that could not be written, for the event: "name (error N: text)",
// separated by "; ".
typedef std::string WriteFailures;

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
  char text[kErrorTextSize];
  FormatErrorText(static_cast<DWORD>(rc), text);
  char failure[kErrorTextSize + 160];
  std::snprintf(failure, sizeof failure, "%s (error %ld: %s)", name, static_cast<long>(rc), text);
  if (!failures->empty()) *failures += "; ";
  *failures += failure;
}

// The job's outcome in the Application log. Paths are given whole, from
// HKEY_LOCAL_MACHINE, as an administrator types them into reg or regedit.
void ReportNotFound(const char* root) {
  std::string where = std::string("HKEY_LOCAL_MACHINE\\") + root;
  const char* strings[] = {where.c_str()};
  ReportServiceEvent(EVENTLOG_WARNING_TYPE, kEventNoAdapterKey, strings, 1);
}

void ReportWritten(const char* path, const char* root, bool setP, const WriteFailures& failures) {
  std::string where = std::string("HKEY_LOCAL_MACHINE\\") + path;
  if (!failures.empty()) {
    const char* strings[] = {where.c_str(), failures.c_str()};
    ReportServiceEvent(EVENTLOG_ERROR_TYPE, kEventSettingsNotWritten, strings, 2);
    return;
  }
  char controlSet[kControlSetNameSize];
  ControlSetName(root, controlSet);
  const char* strings[] = {where.c_str(), controlSet, setP ? "P" : "A"};
  ReportServiceEvent(EVENTLOG_INFORMATION_TYPE, kEventSettingsWritten, strings, 3);
}

void WriteValues(const char* path, const SettingsValue* values, int first, int end, WriteFailures* failures) {
  for (int i = first; i < end; ++i)
    WriteValue(path, values[i].name, values[i].type, values[i].data, values[i].size, failures);
}

}  // namespace

bool ApplyDisplaySettings() {
  // One read of Select\Current for the whole start: both searches and the
  // event see the same control set.
  char root[kClassRootSize];
  CurrentClassRoot(root);
  SearchResult adapter;
  SearchAdapterKey(root, &adapter);
  if (adapter.outcome != kSearchFound) {
    ReportNotFound(root);
    return true;
  }
  WriteCheckpoint("Find RegKey");

  // The interface options come first and are the same in both sets.
  WriteFailures failures;
  WriteValues(adapter.path, SettingsValues(false), 0, kInterfaceValueCount, &failures);

  SearchResult oglApp;
  SearchOglAppValue(root, &oglApp);
  bool present = oglApp.outcome == kSearchFound;
  WriteValues(adapter.path, SettingsValues(present), kInterfaceValueCount, kSettingsValueCount, &failures);
  ReportWritten(adapter.path, root, present, failures);
  return true;
}

DWORD WINAPI WorkerThreadProc(LPVOID) {
  ApplyDisplaySettings();
  return 0;
}
