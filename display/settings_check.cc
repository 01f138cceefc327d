#include "settings_check.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "log/error_text.h"

namespace {

// Larger than any value a start writes: a value that does not fit differs.
const DWORD kReadSize = 64;

void CompareValue(HKEY key, const SettingsValue& want, ValueCheck* got) {
  *got = ValueCheck{kValueSame, REG_NONE, 0, 0, -1, 0, ERROR_SUCCESS};
  BYTE data[kReadSize];
  DWORD size = sizeof data;
  DWORD type = REG_NONE;
  LONG rc = RegQueryValueExA(key, want.name, nullptr, &type, data, &size);
  if (rc == ERROR_MORE_DATA) {
    // Too large to be right; ask again for the type and size alone.
    size = 0;
    rc = RegQueryValueExA(key, want.name, nullptr, &type, nullptr, &size);
    if (rc == ERROR_SUCCESS && size <= sizeof data) rc = ERROR_MORE_DATA;  // changed under us
  }
  if (rc == ERROR_FILE_NOT_FOUND) {
    got->state = kValueMissing;
    return;
  }
  if (rc != ERROR_SUCCESS) {
    got->state = kValueUnreadable;
    got->error = rc;
    return;
  }
  got->type = type;
  got->size = size;
  bool fits = size <= sizeof data;
  if (fits && type == REG_DWORD && size == 4)
    got->dword = data[0] | data[1] << 8 | data[2] << 16 | static_cast<DWORD>(data[3]) << 24;
  if (type != want.type) {
    got->state = kValueWrongType;
    return;
  }
  if (size != want.size) {
    got->state = kValueDiffers;
    return;
  }
  for (DWORD i = 0; i < size; ++i) {
    if (data[i] != want.data[i]) {
      got->state = kValueDiffers;
      got->firstDifference = static_cast<long>(i);
      got->byteThere = data[i];
      return;
    }
  }
}

bool Incomplete(const SearchResult& search) { return search.outcome == kSearchIncomplete; }

CheckVerdict Decide(const SettingsCheck& check) {
  const SettingsPlan& plan = check.plan;
  if (plan.adapter.outcome == kSearchIncomplete) return kCheckCouldNotRead;
  if (plan.adapter.outcome == kSearchNotFound) return kCheckNoAdapterKey;
  if (check.openError != ERROR_SUCCESS || Incomplete(plan.oglApp)) return kCheckCouldNotRead;
  bool differs = false;
  for (const ValueCheck& value : check.values) {
    if (value.state == kValueUnreadable) return kCheckCouldNotRead;
    differs |= value.state != kValueSame;
  }
  if (!differs) return kCheckPasses;
  // Only a key this account could open for setting values is one a restart
  // is promised to fix. Refused: the key's access list does not grant it
  // (RegOpenKeyExA fails when "the security descriptor of the key does not
  // permit the requested access for the calling process",
  // https://learn.microsoft.com/en-us/windows/win32/api/winreg/nf-winreg-regopenkeyexa).
  // Any other failure (the key gone since its values were read) leaves
  // nothing to promise either way.
  if (check.writeOpenError == ERROR_SUCCESS) return kCheckDiffers;
  return check.writeOpenError == ERROR_ACCESS_DENIED ? kCheckCannotWrite : kCheckCouldNotRead;
}

std::string Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Printf(const char* format, ...) {
  char text[1200];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

std::string ShouldBe(const SettingsValue& want) {
  if (want.type == REG_DWORD) {
    DWORD number = want.data[0] | want.data[1] << 8 | want.data[2] << 16 | static_cast<DWORD>(want.data[3]) << 24;
    return Printf("REG_DWORD %lu", static_cast<unsigned long>(number));
  }
  return Printf("%s, %lu bytes", RegistryTypeName(want.type), static_cast<unsigned long>(want.size));
}

std::string Is(const SettingsValue& want, const ValueCheck& got) {
  switch (got.state) {
    case kValueMissing: return "(no such value)";
    case kValueUnreadable: return Printf("(could not be read: error %ld)", static_cast<long>(got.error));
    default: break;
  }
  if (got.type == REG_DWORD && got.size == 4) return Printf("REG_DWORD %lu", static_cast<unsigned long>(got.dword));
  std::string text = Printf("%s, %lu bytes", RegistryTypeName(got.type), static_cast<unsigned long>(got.size));
  if (got.state == kValueDiffers && got.firstDifference >= 0)
    text += Printf("; byte %ld is %02X, should be %02X", got.firstDifference, got.byteThere,
                   want.data[got.firstDifference]);
  return text;
}

const char* StateName(ValueState state) {
  switch (state) {
    case kValueSame: return "same";
    case kValueDiffers: return "differs";
    case kValueMissing: return "missing";
    case kValueWrongType: return "wrong type";
    default: return "unreadable";
  }
}

// "error 5: Access is denied."
std::string ErrorCode(LONG error) {
  const std::string text = FormatErrorText(static_cast<DWORD>(error));
  return Printf("error %ld: %s", static_cast<long>(error), text.c_str());
}

std::string ErrorText(LONG error) {
  std::string out = ErrorCode(error);
  if (error == ERROR_ACCESS_DENIED)
    out += " Running the check as administrator, or as SYSTEM as the service runs, may help.";
  else
    out += " Running it as administrator would not change this.";
  return out;
}

// The colour set search's failure. A start runs as SYSTEM, so a check run
// as administrator or SYSTEM that is refused shows a key a start cannot read
// either: its access list is what must change.
std::string OglAppFailure(const SearchResult& search) {
  std::string out = SearchFailureStep(search) + " failed with " + ErrorCode(search.error);
  if (search.error != ERROR_ACCESS_DENIED) return out + " Running it as administrator would not change this.";
  return out + " If the check ran as administrator or as SYSTEM, the permissions of " + FullKeyPath(search.failedKey) +
         " refuse reading it: granting SYSTEM read access to that key, then restarting the service, lets a start "
         "choose the colour set for certain. A check run as another account should be run as administrator or as "
         "SYSTEM first.";
}

std::string WhyNotRead(const SettingsCheck& check) {
  const SettingsPlan& plan = check.plan;
  if (Incomplete(plan.adapter))
    return std::string("the search for the adapter's key could not ") +
           (plan.adapter.step == kStepOpenClassRoot ? "run: " : "finish: ") + SearchFailureStep(plan.adapter) +
           " failed with " + ErrorText(plan.adapter.error);
  if (check.openError != ERROR_SUCCESS)
    return "opening the adapter's key to read its values failed with " + ErrorText(check.openError) +
           (check.openError == ERROR_FILE_NOT_FOUND ? " The key vanished after the search found it." : "");
  if (Incomplete(plan.oglApp))
    return "the search for the binary value _oglapp_brink.exe could not finish, so the colour set is not "
           "certain: " +
           OglAppFailure(plan.oglApp);
  for (int i = 0; i < kSettingsValueCount; ++i)
    if (check.values[i].state == kValueUnreadable)
      return std::string("reading the value ") + plan.values[i].name + " failed with " +
             ErrorText(check.values[i].error);
  if (check.writeTried && check.writeOpenError != ERROR_SUCCESS)
    return "opening the adapter's key to test setting values (nothing is written) failed with " +
           ErrorText(check.writeOpenError) +
           (check.writeOpenError == ERROR_FILE_NOT_FOUND ? " The key vanished after its values were read." : "");
  return "";
}

// "2 of the 7 values are not as a start of the service would write them:
// A (differs), B (missing)"
std::string NotAsAStartWrites(const SettingsCheck& check) {
  std::string which;
  int count = 0;
  const SettingsValue* values = check.plan.values;
  for (int i = 0; i < kSettingsValueCount; ++i) {
    if (check.values[i].state == kValueSame) continue;
    which += (count++ ? ", " : "") + std::string(values[i].name) + " (" + StateName(check.values[i].state) + ")";
  }
  return Printf("%d of the %d values %s not as a start of the service would write them: ", count, kSettingsValueCount,
                count == 1 ? "is" : "are") +
         which;
}

}  // namespace

const char* RegistryTypeName(DWORD type) {
  switch (type) {
    case REG_NONE: return "REG_NONE";
    case REG_SZ: return "REG_SZ";
    case REG_EXPAND_SZ: return "REG_EXPAND_SZ";
    case REG_BINARY: return "REG_BINARY";
    case REG_DWORD: return "REG_DWORD";
    case REG_MULTI_SZ: return "REG_MULTI_SZ";
    case REG_QWORD: return "REG_QWORD";
    default: return "another type";
  }
}

void CheckDisplaySettings(SettingsCheck* check) {
  char root[kClassRootSize];
  check->controlSetFromSelect = CurrentClassRoot(root);
  check->openError = ERROR_SUCCESS;
  check->writeTried = false;
  check->writeOpenError = ERROR_SUCCESS;
  for (ValueCheck& value : check->values) value = ValueCheck{kValueMissing, REG_NONE, 0, 0, -1, 0, ERROR_SUCCESS};
  const SettingsPlan& plan = check->plan;
  if (PlanDisplaySettings(root, &check->plan)) {
    HKEY key;
    check->openError = RegOpenKeyExA(HKEY_LOCAL_MACHINE, plan.adapter.path, 0, KEY_QUERY_VALUE, &key);
    if (check->openError == ERROR_SUCCESS) {
      for (int i = 0; i < kSettingsValueCount; ++i) CompareValue(key, plan.values[i], &check->values[i]);
      RegCloseKey(key);
    }
  }
  check->verdict = Decide(*check);
  // A start opens the key with KEY_SET_VALUE alone to write
  // (https://learn.microsoft.com/windows/win32/api/winreg/nf-winreg-regsetvalueexa:
  // "The key must have been opened with the KEY_SET_VALUE access right"),
  // and the access check is the open's, so opening it so and closing it at
  // once tells whether this account could write there, without writing.
  // Made only where it decides between 1 and another verdict.
  if (check->verdict == kCheckDiffers) {
    HKEY writable;
    check->writeTried = true;
    check->writeOpenError = RegOpenKeyExA(HKEY_LOCAL_MACHINE, plan.adapter.path, 0, KEY_SET_VALUE, &writable);
    if (check->writeOpenError == ERROR_SUCCESS) RegCloseKey(writable);
    check->verdict = Decide(*check);
  }
}

std::string ColourSetReason(const SettingsCheck& check) {
  const SettingsPlan& plan = check.plan;
  if (plan.adapter.outcome != kSearchFound) return "";
  if (plan.setP) return FullKeyPath(plan.oglApp.path) + " holds the binary value _oglapp_brink.exe";
  if (Incomplete(plan.oglApp))
    return "as a start would choose it, but on a search that could not finish: see the verdict";
  return "no class's 0000 key holds the binary value _oglapp_brink.exe";
}

std::string VerdictSentence(const SettingsCheck& check) {
  const SettingsPlan& plan = check.plan;
  switch (check.verdict) {
    case kCheckPasses: return "every value is as a start of the service would write it (exit code 0).";
    case kCheckDiffers: return NotAsAStartWrites(check) + "; a restart of the service writes them again (exit code 1).";
    case kCheckNoAdapterKey:
      return "no display adapter settings key: no class's 0000 key under " + FullKeyPath(plan.classRoot) +
             " holds a value whose name contains OSGamma or CUIGamma, so a start writes nothing (exit code 2).";
    case kCheckCannotWrite:
      // Registry key rights:
      // https://learn.microsoft.com/en-us/windows/win32/sysinfo/registry-key-security-and-access-rights
      return NotAsAStartWrites(check) + "; this account may not set values in the key (opening it to set values " +
             "failed with " + ErrorCode(check.writeOpenError) +
             "), so a restart of the service would not write them: the key's permissions must let SYSTEM, the "
             "service's account, set values there. A check not run as administrator or as SYSTEM should be run "
             "so, to tell for certain (exit code 4).";
    default: return "the check could not read what it needs: " + WhyNotRead(check) + " (exit code 3)";
  }
}

std::string FormatSettingsCheck(const SettingsCheck& check) {
  const SettingsPlan& plan = check.plan;
  std::string out;
  bool found = plan.adapter.outcome == kSearchFound;
  out +=
      "Key:         " + (found ? FullKeyPath(plan.adapter.path) : "none found under " + FullKeyPath(plan.classRoot)) +
      "\n";
  out += Printf("Control set: %s (%s)\n", plan.controlSet,
                check.controlSetFromSelect ? "named by HKEY_LOCAL_MACHINE\\SYSTEM\\Select\\Current"
                                           : "HKEY_LOCAL_MACHINE\\SYSTEM\\Select\\Current names none; a start "
                                             "then uses this one");
  if (found) out += std::string("Colour set:  ") + (plan.setP ? "P" : "A") + " (" + ColourSetReason(check) + ")\n";
  if (found && check.openError == ERROR_SUCCESS) {
    out += "\n";
    out += Printf("%-30s %-11s %-22s %s\n", "VALUE", "RESULT", "SHOULD BE", "IS");
    const SettingsValue* values = plan.values;
    for (int i = 0; i < kSettingsValueCount; ++i)
      out += Printf("%-30s %-11s %-22s %s\n", values[i].name, StateName(check.values[i].state),
                    ShouldBe(values[i]).c_str(), Is(values[i], check.values[i]).c_str());
  }
  out += "\nVerdict: " + VerdictSentence(check) + "\n";
  return out;
}
