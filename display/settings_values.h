// The seven values a start writes to the adapter's settings key, for each of
// the two colour sets: written down once, for the job that writes them and
// the check that compares them.
#pragma once

#include "platform.h"

// One value as the registry stores it.
struct SettingsValue {
  const char* name;
  DWORD type;  // REG_DWORD or REG_BINARY
  const BYTE* data;
  DWORD size;
};

const int kSettingsValueCount = 7;
// The first three (the interface options) are the same in both sets and are
// written before the colour set is chosen.
const int kInterfaceValueCount = 3;

// The seven values in the order a start writes them: set P when setP (a
// binary "_oglapp_brink.exe" value exists), else set A. Static data.
const SettingsValue* SettingsValues(bool setP);
