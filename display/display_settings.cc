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

// The job's outcome in the Application log. Paths are given whole, from
// HKEY_LOCAL_MACHINE (FullKeyPath).

void ReportNotFound(const char* root) {
  if (!ClaimStartOutcome()) return;
  const std::string where = FullKeyPath(root);
  const char* strings[] = {where.c_str()};
  ReportServiceEvent(EVENTLOG_WARNING_TYPE, kEventNoAdapterKey, strings, 1);
}

// Not "no adapter": the search could not look at every class, so the key
// may be there all the same.
void ReportSearchFailed(const char* root, const SearchResult& adapter) {
  if (!ClaimStartOutcome()) return;
  const std::string where = FullKeyPath(root);
  const std::string code = std::to_string(static_cast<unsigned long>(adapter.error));
  const std::string text = FormatErrorText(static_cast<DWORD>(adapter.error));
  const std::string step = SearchFailureStep(adapter);
  const char* strings[] = {where.c_str(), code.c_str(), text.c_str(), step.c_str()};
  ReportServiceEvent(EVENTLOG_ERROR_TYPE, kEventSearchFailed, strings, 4);
}

// Empty when the _oglapp_brink.exe search finished (or found the value);
// else a sentence that the colour set was chosen on an incomplete search,
// and why. It follows the event's own text, so it starts with a blank.
std::string ColourSetNote(const SearchResult& oglApp) {
  if (oglApp.outcome != kSearchIncomplete) return "";
  return " The colour set was chosen on an incomplete search for _oglapp_brink.exe: " + SearchFailureStep(oglApp) +
         " failed with error " + std::to_string(static_cast<unsigned long>(oglApp.error)) + ": " +
         FormatErrorText(static_cast<DWORD>(oglApp.error));
}

void ReportWritten(const char* path, const char* root, bool setP, const SearchResult& oglApp,
                   const WriteFailures& failures) {
  if (!ClaimStartOutcome()) return;
  const std::string where = FullKeyPath(path);
  const std::string note = ColourSetNote(oglApp);
  if (failures.count > 0) {
    const std::string count = std::to_string(failures.count);
    const char* strings[] = {where.c_str(), failures.text.c_str(), count.c_str(), note.c_str()};
    ReportServiceEvent(EVENTLOG_ERROR_TYPE, kEventSettingsNotWritten, strings, 4);
    return;
  }
  char controlSet[kControlSetNameSize];
  ControlSetName(root, controlSet);
  const char* strings[] = {where.c_str(), controlSet, setP ? "P" : "A", note.c_str()};
  ReportServiceEvent(EVENTLOG_INFORMATION_TYPE, kEventSettingsWritten, strings, 4);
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
  if (adapter.outcome == kSearchIncomplete) {
    ReportSearchFailed(root, adapter);
    return true;
  }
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
  ReportWritten(adapter.path, root, present, oglApp, failures);
  return true;
}

DWORD WINAPI WorkerThreadProc(LPVOID) {
  ApplyDisplaySettings();
  return 0;
}
