// Searches over the first instance key ("0000") of every device class under
// HKEY_LOCAL_MACHINE\SYSTEM\ControlSetNNN\Control\Class of the control set in
// use, in the registry's enumeration order of classes. Keys are opened with
// only the rights each step needs, all of them read rights. Neither search
// logs or keeps state.
#pragma once

#include <string>

#include "platform.h"

// Size of the buffer that receives an adapter key path, NUL included.
const DWORD kAdapterKeyPathSize = 1024;

// The class root of control set 001, relative to HKEY_LOCAL_MACHINE: the one
// used when HKLM\SYSTEM\Select does not name a set.
extern const char kClassRoot[];

// Size of the buffer that receives a class root, NUL included.
const DWORD kClassRootSize = 40;
// Size of the buffer that receives a control set's name, NUL included.
const DWORD kControlSetNameSize = 16;

// The class root of the control set in use: "SYSTEM\ControlSetNNN\Control\Class"
// with NNN the REG_DWORD "Current" of HKLM\SYSTEM\Select in three digits, or
// kClassRoot when that value is missing, of another type, or outside 1 to 999.
// True when Select\Current named the set, false on that fallback. Read afresh
// on every call: a start reads it once and hands the root to both searches,
// so that all of one start sees one control set.
bool CurrentClassRoot(char root[kClassRootSize]);

// The control set a class root lies in ("ControlSet001"), as event 100 and
// the check name it.
void ControlSetName(const char* classRoot, char name[kControlSetNameSize]);

// How a search ended.
enum SearchOutcome {
  kSearchFound,       // a class's "0000" key passed the search's test
  kSearchNotFound,    // every class was looked at to its end; none passed
  kSearchIncomplete,  // none passed, but not every class could be looked at:
                      // the result's step and error say what failed first
};

// What kept a search from looking at every class.
enum SearchStep {
  kStepNone,              // nothing failed
  kStepOpenClassRoot,     // the class root could not be opened: nothing searched
  kStepEnumerateClasses,  // enumerating the class root failed at an index
                          // (refused, or failing in a row until the walk gave up)
  kStepOpenInstance,      // a "0000" key exists but could not be opened
  kStepReadValues,        // a "0000" key's values could not all be read
};

struct SearchResult {
  SearchOutcome outcome;
  // The first failure of the walk, whatever the outcome (a later class may
  // still have passed): kStepNone and 0 when nothing failed.
  SearchStep step;
  LONG error;
  // The walk ended because enumerating the class root failed too many times
  // in a row, not at its end: the classes after that were never looked at.
  bool gaveUp;
  // The key the first failure concerns (the class root, or a "0000" key),
  // relative to HKEY_LOCAL_MACHINE; empty when nothing failed.
  char failedKey[kAdapterKeyPathSize];
  // Found: the path of the "0000" key that passed, relative to
  // HKEY_LOCAL_MACHINE ("<class root>\<class>\0000"); else empty.
  char path[kAdapterKeyPathSize];
};

// The adapter's key under classRoot: the first class whose "0000" key holds a
// value whose name contains "OSGamma" or "CUIGamma" (case-sensitive). Found
// only when every class before it could be looked at: a match after a class
// that could not be is kSearchIncomplete, with that class's failure.
void SearchAdapterKey(const char* classRoot, SearchResult* result);

// Whether the "0000" key of any class under classRoot holds a binary value
// named "_oglapp_brink.exe", whatever its size (found: it does); a value of
// that name with another type does not count.
void SearchOglAppValue(const char* classRoot, SearchResult* result);

// The two searches in the control set in use, each reading Select\Current
// for itself: for callers that make one search alone. On true, path holds
// the adapter key's path; on false it is untouched.
bool FindDisplaySettingsKey(char path[kAdapterKeyPathSize]);
bool HasOglAppValue();

// A path relative to HKEY_LOCAL_MACHINE written whole, as an administrator
// types it into reg or regedit.
std::string FullKeyPath(const char* path);

// What kept a search from looking at every class, in words, with the key's
// full path: "opening ...", "listing the classes of ... (given up after
// repeated failures)", "reading the values of ...". The events and the
// check both say it so.
std::string SearchFailureStep(const SearchResult& result);
