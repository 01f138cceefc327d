#include "json.h"

#include <cstdlib>

namespace {

struct Reader {
  const std::string& text;
  size_t at;
  std::string error;

  bool Fail(const std::string& why) {
    if (error.empty()) error = "at byte " + std::to_string(at) + ": " + why;
    return false;
  }
  bool AtEnd() const { return at >= text.size(); }
  char Peek() const { return AtEnd() ? '\0' : text[at]; }
  // RFC 8259 white space: space, tab, line feed, carriage return; no other.
  void SkipSpace() {
    while (!AtEnd() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) ++at;
  }
  bool Literal(const char* word) {
    for (size_t i = 0; word[i]; ++i)
      if (at + i >= text.size() || text[at + i] != word[i]) return Fail(std::string("expected ") + word);
    at += std::char_traits<char>::length(word);
    return true;
  }

  bool Hex4(unsigned* code) {
    *code = 0;
    for (int i = 0; i < 4; ++i, ++at) {
      char c = Peek();
      unsigned digit;
      if (c >= '0' && c <= '9')
        digit = c - '0';
      else if (c >= 'a' && c <= 'f')
        digit = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        digit = c - 'A' + 10;
      else
        return Fail("a \\u escape needs four hex digits");
      *code = *code * 16 + digit;
    }
    return true;
  }

  static void AppendUtf8(unsigned code, std::string* out) {
    if (code < 0x80) {
      *out += static_cast<char>(code);
    } else if (code < 0x800) {
      *out += static_cast<char>(0xC0 | code >> 6);
      *out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      *out += static_cast<char>(0xE0 | code >> 12);
      *out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
      *out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      *out += static_cast<char>(0xF0 | code >> 18);
      *out += static_cast<char>(0x80 | (code >> 12 & 0x3F));
      *out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
      *out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }

  bool String(std::string* out) {
    if (Peek() != '"') return Fail("expected a string");
    ++at;
    out->clear();
    for (;;) {
      if (AtEnd()) return Fail("a string without its closing quote");
      unsigned char c = static_cast<unsigned char>(text[at]);
      if (c == '"') {
        ++at;
        return true;
      }
      if (c < 0x20) return Fail("a control character in a string, unescaped");
      if (c != '\\') {
        *out += static_cast<char>(c);
        ++at;
        continue;
      }
      ++at;
      char e = Peek();
      ++at;
      switch (e) {
        case '"': *out += '"'; break;
        case '\\': *out += '\\'; break;
        case '/': *out += '/'; break;
        case 'b': *out += '\b'; break;
        case 'f': *out += '\f'; break;
        case 'n': *out += '\n'; break;
        case 'r': *out += '\r'; break;
        case 't': *out += '\t'; break;
        case 'u': {
          unsigned code;
          if (!Hex4(&code)) return false;
          if (code >= 0xDC00 && code <= 0xDFFF) return Fail("a low surrogate alone");
          if (code >= 0xD800 && code <= 0xDBFF) {
            unsigned low;
            if (Peek() != '\\' || at + 1 >= text.size() || text[at + 1] != 'u') return Fail("a high surrogate alone");
            at += 2;
            if (!Hex4(&low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return Fail("a high surrogate alone");
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
          }
          AppendUtf8(code, out);
          break;
        }
        default: --at; return Fail("an unknown escape");
      }
    }
  }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
  bool Number(double* out) {
    size_t start = at;
    if (Peek() == '-') ++at;
    if (Peek() == '0') {
      ++at;
      if (Peek() >= '0' && Peek() <= '9') return Fail("a number with a leading zero");
    } else if (Peek() >= '1' && Peek() <= '9') {
      while (Peek() >= '0' && Peek() <= '9') ++at;
    } else {
      return Fail("expected a value");
    }
    if (Peek() == '.') {
      ++at;
      if (!(Peek() >= '0' && Peek() <= '9')) return Fail("a fraction without digits");
      while (Peek() >= '0' && Peek() <= '9') ++at;
    }
    if (Peek() == 'e' || Peek() == 'E') {
      ++at;
      if (Peek() == '+' || Peek() == '-') ++at;
      if (!(Peek() >= '0' && Peek() <= '9')) return Fail("an exponent without digits");
      while (Peek() >= '0' && Peek() <= '9') ++at;
    }
    *out = std::strtod(text.substr(start, at - start).c_str(), nullptr);
    return true;
  }

  bool Value(JsonValue* out, int depth) {
    if (depth > 64) return Fail("nested too deep");
    SkipSpace();
    *out = JsonValue();
    switch (Peek()) {
      case 'n': return Literal("null");
      case 't': out->kind = JsonValue::kBool, out->boolean = true; return Literal("true");
      case 'f': out->kind = JsonValue::kBool; return Literal("false");
      case '"': out->kind = JsonValue::kString; return String(&out->text);
      case '[': {
        out->kind = JsonValue::kArray;
        ++at;
        SkipSpace();
        if (Peek() == ']') return ++at, true;
        for (;;) {
          out->items.emplace_back();
          if (!Value(&out->items.back(), depth + 1)) return false;
          SkipSpace();
          if (Peek() == ']') return ++at, true;
          if (Peek() != ',') return Fail("expected , or ] in an array");
          ++at;
        }
      }
      case '{': {
        out->kind = JsonValue::kObject;
        ++at;
        SkipSpace();
        if (Peek() == '}') return ++at, true;
        for (;;) {
          SkipSpace();
          std::string name;
          if (!String(&name)) return false;
          if (out->Find(name)) return Fail("the key \"" + name + "\" twice in one object");
          SkipSpace();
          if (Peek() != ':') return Fail("expected : after a key");
          ++at;
          out->members.emplace_back(name, JsonValue());
          if (!Value(&out->members.back().second, depth + 1)) return false;
          SkipSpace();
          if (Peek() == '}') return ++at, true;
          if (Peek() != ',') return Fail("expected , or } in an object");
          ++at;
        }
      }
      default: out->kind = JsonValue::kNumber; return Number(&out->number);
    }
  }
};

}  // namespace

const JsonValue* JsonValue::Find(const std::string& name) const {
  for (const auto& member : members)
    if (member.first == name) return &member.second;
  return nullptr;
}

bool ParseJson(const std::string& text, JsonValue* out, std::string* error) {
  Reader reader{text, 0, ""};
  bool ok = reader.Value(out, 0);
  if (ok) {
    reader.SkipSpace();
    if (!reader.AtEnd()) ok = reader.Fail("more after the value");
  }
  if (error) *error = reader.error;
  return ok;
}
