// The check: is this PC in the state a start makes? Makes the plan a start
// would make now, in the control set in use, and compares each planned
// value in the adapter's key with what a start would write, type and bytes. It only reads: every key is
// opened with read rights, and nothing is written, logged or reported.
#pragma once

#include <string>

#include "settings_plan.h"

// How one value compares.
enum ValueState {
  kValueSame,        // the type and the bytes a start writes
  kValueDiffers,     // the right type, other bytes (or another size)
  kValueMissing,     // no value of that name
  kValueWrongType,   // a value of that name and another type
  kValueUnreadable,  // the read failed: error says why
};

struct ValueCheck {
  ValueState state;
  DWORD type;   // the stored value's type, when it exists
  DWORD size;   // its size in bytes
  DWORD dword;  // its number, when it is a REG_DWORD of four bytes
  // kValueDiffers with the same size: the first byte that differs, and what
  // it holds; -1 when only the sizes differ.
  long firstDifference;
  BYTE byteThere;
  LONG error;  // kValueUnreadable: the read's code
};

// The check's answer, also its exit code: stable, fleets rely on them.
enum CheckVerdict {
  kCheckPasses = 0,        // every value is as a start would write it
  kCheckDiffers = 1,       // the key was found; some value differs, is missing or has the wrong type
  kCheckNoAdapterKey = 2,  // no class's "0000" key holds a gamma value (event 102's meaning)
  kCheckCouldNotRead = 3,  // a search could not run or finish, or a read was refused
};

struct SettingsCheck {
  bool controlSetFromSelect;  // false: Select\Current did not name a set
  // What a start would do now: the job's own plan (settings_plan.h).
  SettingsPlan plan;
  LONG openError;  // opening the adapter's key to read its values; 0 when opened
  // Per row of the plan's values (when it has a key).
  ValueCheck values[kSettingsValueCount];
  CheckVerdict verdict;
};

// Runs the check: plans as a start would, then compares each planned value
// with the registry.
void CheckDisplaySettings(SettingsCheck* check);

// The report an administrator reads: the key's full path, the control set,
// the colour set and why, each value with what it should be and what it is,
// and a last line with the verdict in words. Lines end in "\n".
std::string FormatSettingsCheck(const SettingsCheck& check);
