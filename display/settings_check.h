// The check: is this PC in the state a start makes? Makes the plan a start
// would make now, in the control set in use, and compares each planned
// value in the adapter's key with what a start would write, type and bytes.
// It writes nothing: every key is opened with read rights, except that when
// a value is not as a start writes it the adapter's key is also opened for
// setting values alone and closed at once, to learn whether a start could
// write there. Nothing is written, logged or reported.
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
  kCheckCouldNotRead = 3,  // a search could not run or finish, a read was refused, or the key
                           // vanished before the write test
  kCheckCannotWrite = 4,   // as kCheckDiffers, but this account may not set values in the key
                           // (opening it with KEY_SET_VALUE was refused): a restart would not help
};

struct SettingsCheck {
  bool controlSetFromSelect;  // false: Select\Current did not name a set
  // What a start would do now: the job's own plan (settings_plan.h).
  SettingsPlan plan;
  LONG openError;  // opening the adapter's key to read its values; 0 when opened
  // Per row of the plan's values (when it has a key).
  ValueCheck values[kSettingsValueCount];
  // The write test, made only when the verdict would otherwise be
  // kCheckDiffers: opening the key with KEY_SET_VALUE alone, as a start does
  // to write, and closing it at once. writeOpenError is that open's code.
  bool writeTried;
  LONG writeOpenError;
  CheckVerdict verdict;
};

// Runs the check: plans as a start would, then compares each planned value
// with the registry, and makes the write test when a value is not right.
void CheckDisplaySettings(SettingsCheck* check);

// The report an administrator reads: the key's full path, the control set,
// the colour set and why, each value with what it should be and what it is,
// and a last line with the verdict in words. Lines end in "\n".
std::string FormatSettingsCheck(const SettingsCheck& check);

// The parts of the report that the JSON form gives as they stand, so that
// the two never say different things: the verdict line's sentence (without
// "Verdict: " and the line break), and the text in the colour set line's
// parentheses ("" when the report has no colour set line: no key found).
std::string VerdictSentence(const SettingsCheck& check);
std::string ColourSetReason(const SettingsCheck& check);
// A registry type as the report names it: "REG_DWORD", ..., "another type"
// for the types it does not name.
const char* RegistryTypeName(DWORD type);

// The check as one JSON object (RFC 8259), without a line break: the
// version, the verdict and its exit code, the verdict's sentence, the
// control set, the key, the colour set, whether the key may be written, and
// each value. Strings are escaped as JSON needs (quote, backslash, control
// characters); bytes of 0x80 and above (the system's error texts are in the
// ANSI code page) are left as they are, for the writer to convert.
// display/settings_check_json.cc.
std::string FormatSettingsCheckJson(const SettingsCheck& check);
