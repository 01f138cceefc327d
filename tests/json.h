// A strict JSON reader (RFC 8259) for tests of what the program prints: it
// takes exactly one value with white space around it and nothing else, and
// refuses what a lenient reader lets through (trailing commas, single
// quotes, leading zeros, unknown escapes, raw control characters in
// strings, lone surrogates, a key twice in one object). Bytes of 0x80 and
// above inside strings are taken as they stand: the check leaves text in the
// ANSI code page to the writer, which converts it.
#pragma once

#include <string>
#include <utility>
#include <vector>

struct JsonValue {
  enum Kind { kNull, kBool, kNumber, kString, kArray, kObject };
  Kind kind = kNull;
  bool boolean = false;
  double number = 0;
  std::string text;              // kString: the string's bytes, escapes resolved (\u as UTF-8)
  std::vector<JsonValue> items;  // kArray
  std::vector<std::pair<std::string, JsonValue>> members;  // kObject, in their order

  // The member of that name, or nullptr (also when this is no object).
  const JsonValue* Find(const std::string& name) const;
};

// True when text is one JSON value; else false, with where and why in error.
bool ParseJson(const std::string& text, JsonValue* out, std::string* error);
