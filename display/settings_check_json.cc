// quelmo.exe check --json: the check as one JSON object, for fleet tools
// that would otherwise parse the report's lines. Every sentence in it is the
// text report's own (settings_check.cc), so the two cannot disagree.
#include <cstdio>
#include <string>

#include "settings_check.h"
#include "version/version_text.h"

namespace {

// RFC 8259, section 7: the quote, the backslash and U+0000 to U+001F must be
// escaped; everything else may stand. Bytes of 0x80 and above are left to
// the writer, which knows the code page they are in.
std::string Quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    unsigned char byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04X", byte);
      out += escape;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string Number(unsigned long long number) { return std::to_string(number); }
std::string Bool(bool value) { return value ? "true" : "false"; }
const char kNull[] = "null";

const char* VerdictName(CheckVerdict verdict) {
  switch (verdict) {
    case kCheckPasses: return "passes";
    case kCheckDiffers: return "differs";
    case kCheckNoAdapterKey: return "noAdapterKey";
    case kCheckCannotWrite: return "cannotWrite";
    default: return "couldNotRead";
  }
}

// The report's names in the form JSON keys and values usually take.
const char* StateName(ValueState state) {
  switch (state) {
    case kValueSame: return "same";
    case kValueDiffers: return "differs";
    case kValueMissing: return "missing";
    case kValueWrongType: return "wrongType";
    default: return "unreadable";
  }
}

std::string Value(const SettingsValue& want, const ValueCheck& got) {
  bool exists = got.state != kValueMissing && got.state != kValueUnreadable;
  return std::string("{\"name\":") + Quoted(want.name) + ",\"state\":" + Quoted(StateName(got.state)) +
         ",\"expectedType\":" + Quoted(RegistryTypeName(want.type)) + ",\"expectedSize\":" + Number(want.size) +
         ",\"foundType\":" + (exists ? Quoted(RegistryTypeName(got.type)) : kNull) +
         ",\"foundSize\":" + (exists ? Number(got.size) : kNull) +
         ",\"error\":" + std::to_string(got.state == kValueUnreadable ? static_cast<long>(got.error) : 0L) + "}";
}

}  // namespace

std::string FormatSettingsCheckJson(const SettingsCheck& check) {
  const SettingsPlan& plan = check.plan;
  bool found = plan.adapter.outcome == kSearchFound;
  bool oglAppCertain = plan.oglApp.outcome != kSearchIncomplete;
  std::string out = std::string("{\"quelmoVersion\":") + Quoted(kVersionText) +
                    ",\"verdict\":" + Quoted(VerdictName(check.verdict)) +
                    ",\"exitCode\":" + std::to_string(static_cast<int>(check.verdict)) +
                    ",\"summary\":" + Quoted(VerdictSentence(check)) + ",\"controlSet\":" + Quoted(plan.controlSet) +
                    ",\"controlSetFromSelect\":" + Bool(check.controlSetFromSelect) +
                    ",\"classRoot\":" + Quoted(FullKeyPath(plan.classRoot)) +
                    ",\"key\":" + (found ? Quoted(FullKeyPath(plan.adapter.path)) : kNull) +
                    ",\"colourSet\":" + (found ? Quoted(plan.setP ? "P" : "A") : kNull) +
                    ",\"colourSetCertain\":" + (found ? Bool(oglAppCertain) : kNull) +
                    ",\"colourSetReason\":" + (found ? Quoted(ColourSetReason(check)) : kNull) +
                    // Known only when the test was made and answered: opened, or refused.
                    ",\"keyWritable\":" +
                    (check.writeTried && check.writeOpenError == ERROR_SUCCESS         ? "true"
                     : check.writeTried && check.writeOpenError == ERROR_ACCESS_DENIED ? "false"
                                                                                       : kNull) +
                    ",\"values\":[";
  if (found && check.openError == ERROR_SUCCESS)
    for (int i = 0; i < kSettingsValueCount; ++i) out += (i ? "," : "") + Value(plan.values[i], check.values[i]);
  return out + "]}";
}
