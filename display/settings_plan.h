// What a start would do, worked out before anything is written: both
// searches in one control set, the colour set they choose, and the rows of
// the values table to write. The job applies a plan; the check compares one
// with the registry, so the two cannot choose differently.
#pragma once

#include "class_key_search.h"
#include "settings_values.h"

struct SettingsPlan {
  // The class root searched, and the control set it lies in.
  char classRoot[kClassRootSize];
  char controlSet[kControlSetNameSize];
  // The adapter's key: found, not found, or a search that could not finish.
  SearchResult adapter;
  // The _oglapp_brink.exe search, made only when the adapter's key was
  // found (else not found, with nothing failed). Found: its path names the
  // key that holds the value.
  SearchResult oglApp;
  // Set P when the value was found; set A otherwise, also when its search
  // could not finish.
  bool setP;
  // The kSettingsValueCount rows of the chosen set, in the order a start
  // writes them, to adapter.path; null when no key was found.
  const SettingsValue* values;
};

// Plans a start in the control set whose class root is classRoot: searches
// for the adapter's key and, when it is found, for _oglapp_brink.exe. Only
// reads. True when there is a key to write to.
bool PlanDisplaySettings(const char* classRoot, SettingsPlan* plan);
