/*
 * Checks JSON text in one recursive pass and rewrites it compact and escaped, then builds the
 * object, array and string readers on that result. A Scanner shares one position among its
 * readers: each starts on the first character of its value, leaves the position just past it, and
 * appends to the output only when given one. The decode functions go over the text twice:
 * compactRaw validates it whole, then a second Scanner splits the compact copy, where separators
 * can be stepped over unchecked. firstTopLevelKey works on the raw text instead and stops after
 * one key. An Error that tests true is a failure and is handed straight up.
 */
#include "pkg/actions/lua/vexmor/catalogexport/deltaexport/raw_json.h"

#include <fmt/format.h>

#include "pkg/actions/lua/vexmor/catalogexport/deltaexport/errors.h"
#include "platform/gojson/gojson.h"
#include "platform/text/text.h"
#include "platform/text/utf8.h"

namespace vexmor::actions::lua::vexmor::catalogexport::deltaexport {
namespace {

// Deeper nesting is refused rather than followed: no Delta log nests anywhere near this, and it
// bounds the scanner's recursion.
constexpr int kMaxDepth = 1000;

// Attaches ErrJSONSyntax as a cause, so callers can test the kind with errors::Is while the
// message stays just the given text.
Error SyntaxError(std::string what) { return errors::WithCauses(std::move(what), {ErrJSONSyntax}); }

// Works on single bytes, so the first byte of a two-byte character such as U+00E9 shows as '\xc3'.
// The casts keep bytes from 0x80 up from turning negative where char is signed.
std::string CharText(char c) {
  if (c == '\'') return "'\\''";
  if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) {
    return fmt::format("'\\x{:02x}'", static_cast<unsigned char>(c));
  }
  return fmt::format("'{}'", c);
}

// Only the four characters JSON allows between tokens; std::isspace would also let vertical tab
// and form feed through.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The digit's value, so 'c' gives 2 + 10 = 12, or -1 for a character that is no hexadecimal digit.
int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Appends r as UTF-8, the lead byte telling the length and each later byte carrying six bits.
// U+00E9 takes the second branch: 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9. Surrogates are not
// filtered here; Escape replaces them before calling.
void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// Reads JSON text from the front, writing each value compacted and escaped to out (when given).
class Scanner {
 public:
  // Keeps a view, not a copy: the text must outlive the Scanner.
  explicit Scanner(std::string_view in) : in_(in) {}

  void SkipSpace() {
    while (pos_ < in_.size() && IsSpace(in_[pos_])) ++pos_;
  }
  bool AtEnd() const { return pos_ >= in_.size(); }
  // Does no bounds check: the caller tests AtEnd first or knows from earlier validation that a
  // character is left.
  char Peek() const { return in_[pos_]; }
  void Advance() { ++pos_; }

  // Builds the error for the character at pos_, so callers must leave pos_ on the offending one.
  // At the end of the input looking_for is ignored, which is why some callers pass an empty text.
  Error Unexpected(std::string_view looking_for) const {
    if (AtEnd()) return SyntaxError("unexpected end of JSON input");
    return SyntaxError(fmt::format("invalid character {} {}", CharText(in_[pos_]), looking_for));
  }

  // The whole input is one value, with white space around it only.
  Error Whole(std::string* out) {
    SkipSpace();
    if (Error err = Value(out, 0)) return err;
    SkipSpace();
    if (!AtEnd()) return Unexpected("after top-level value");
    return {};
  }

  // Dispatches on the first character. The outermost value has depth 0 and each container passes
  // depth + 1 to its contents, so a value at depth 1001 is refused, be it a container or a plain
  // number.
  Error Value(std::string* out, int depth) {
    SkipSpace();
    if (AtEnd()) return Unexpected("");
    if (depth > kMaxDepth) return SyntaxError("exceeded max depth");
    switch (in_[pos_]) {
      case '{': return Object(out, depth);
      case '[': return Array(out, depth);
      case '"': return String(out, nullptr);
      case 't': return Literal("true", out);
      case 'f': return Literal("false", out);
      case 'n': return Literal("null", out);
      // Also takes characters that start no value at all; Number reports those as "looking for
      // beginning of value".
      default: return Number(out);
    }
  }

  // A string at pos_: out gets it as JSON (escaped as the encoding rules say), decoded its value.
  Error String(std::string* out, std::string* decoded) {
    ++pos_;  // the opening quote
    if (out != nullptr) *out += '"';
    while (true) {
      if (AtEnd()) return SyntaxError("unexpected end of JSON input");
      const char c = in_[pos_];
      const auto u = static_cast<unsigned char>(c);
      if (c == '"') {
        ++pos_;
        if (out != nullptr) *out += '"';
        return {};
      }
      // Raw control characters must be written as escapes in JSON. Byte 0x7f is not among them and
      // passes.
      if (u < 0x20) return SyntaxError(fmt::format("invalid character {} in string literal", CharText(c)));
      if (c == '\\') {
        if (Error err = Escape(out, decoded)) return err;
        continue;
      }
      if (c == '<' || c == '>' || c == '&') {
        if (out != nullptr) *out += fmt::format("\\u00{:02x}", u);
        if (decoded != nullptr) *decoded += c;
        ++pos_;
        continue;
      }
      if (u < 0x80) {
        if (out != nullptr) *out += c;
        if (decoded != nullptr) *decoded += c;
        ++pos_;
        continue;
      }
      // From here the byte is 0x80 or above, so a whole UTF-8 sequence is decoded and pos_ moves
      // by its width, not by one.
      const text::Rune r = text::DecodeRune(in_.substr(pos_));
      if (out != nullptr) {
        if (r.value == 0x2028 || r.value == 0x2029) {
          *out += fmt::format("\\u{:04x}", static_cast<uint32_t>(r.value));
        } else {
          out->append(in_.substr(pos_, r.width));  // carried as it stands, valid or not
        }
      }
      if (decoded != nullptr) AppendRune(*decoded, r.value);
      pos_ += r.width;
    }
  }

 private:
  Error Escape(std::string* out, std::string* decoded) {
    if (pos_ + 1 >= in_.size()) return SyntaxError("unexpected end of JSON input");
    const char e = in_[pos_ + 1];
    char simple = 0;
    switch (e) {
      case '"': simple = '"'; break;
      case '\\': simple = '\\'; break;
      case '/': simple = '/'; break;
      case 'b': simple = '\b'; break;
      case 'f': simple = '\f'; break;
      case 'n': simple = '\n'; break;
      case 'r': simple = '\r'; break;
      case 't': simple = '\t'; break;
      case 'u': break;
      default: return SyntaxError(fmt::format("invalid character {} in string escape code", CharText(e)));
    }
    if (simple != 0) {
      if (out != nullptr) out->append(in_.substr(pos_, 2));
      if (decoded != nullptr) *decoded += simple;
      pos_ += 2;
      return {};
    }
    // Reads four hexadecimal digits at the given offset. Running out of text (-2) is kept apart
    // from a wrong digit (-1) because the two give different messages.
    auto hex4 = [&](size_t at) -> int {
      if (at + 4 > in_.size()) return -2;
      int v = 0;
      for (size_t i = 0; i < 4; ++i) {
        const int h = Hex(in_[at + i]);
        if (h < 0) return -1;
        v = v * 16 + h;
      }
      return v;
    };
    const int v = hex4(pos_ + 2);
    if (v == -2) return SyntaxError("unexpected end of JSON input");
    if (v < 0) return SyntaxError("invalid character in \\u hexadecimal character escape");
    if (out != nullptr) out->append(in_.substr(pos_, 6));
    pos_ += 6;
    // With no decoded value wanted, surrogates need no pairing: a low half that follows is copied
    // by the next call as an escape of its own.
    if (decoded == nullptr) return {};
    char32_t r = static_cast<char32_t>(v);
    if (r >= 0xD800 && r < 0xDC00) {
      // A high surrogate takes the low one that follows it; alone it stands for U+FFFD.
      if (pos_ + 1 < in_.size() && in_[pos_] == '\\' && in_[pos_ + 1] == 'u') {
        const int low = hex4(pos_ + 2);
        if (low >= 0xDC00 && low < 0xE000) {
          AppendRune(*decoded, 0x10000 + ((r - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00));
          if (out != nullptr) out->append(in_.substr(pos_, 6));
          pos_ += 6;
          return {};
        }
      }
      r = text::kRuneError;
    } else if (r >= 0xDC00 && r < 0xE000) {
      r = text::kRuneError;
    }
    AppendRune(*decoded, r);
    return {};
  }

  // On a mismatch pos_ first moves to the wrong character, so that Unexpected names it: "tru}"
  // reports '}' with 'e' expected. What follows the word is left for the caller to judge.
  Error Literal(std::string_view word, std::string* out) {
    for (size_t i = 0; i < word.size(); ++i) {
      if (pos_ + i >= in_.size()) {
        pos_ += i;
        return SyntaxError("unexpected end of JSON input");
      }
      if (in_[pos_ + i] != word[i]) {
        pos_ += i;
        return Unexpected(fmt::format("in literal {} (expecting {})", word, CharText(word[i])));
      }
    }
    pos_ += word.size();
    if (out != nullptr) *out += word;
    return {};
  }

  // Follows the JSON number grammar without converting anything, so neither size nor precision is
  // limited.
  Error Number(std::string* out) {
    const size_t start = pos_;
    auto digit = [&] { return !AtEnd() && in_[pos_] >= '0' && in_[pos_] <= '9'; };
    if (!AtEnd() && in_[pos_] == '-') ++pos_;
    if (!digit()) return Unexpected(pos_ == start ? "looking for beginning of value" : "in numeric literal");
    // A leading zero ends the integer part. In {"a":01} the number is just 0, and the 1 is then
    // refused by Object as a character after the key:value pair.
    if (in_[pos_] == '0') {
      ++pos_;
    } else {
      while (digit()) ++pos_;
    }
    if (!AtEnd() && in_[pos_] == '.') {
      ++pos_;
      if (!digit()) return Unexpected("after decimal point in numeric literal");
      while (digit()) ++pos_;
    }
    if (!AtEnd() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
      ++pos_;
      if (!AtEnd() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
      if (!digit()) return Unexpected("in exponent of numeric literal");
      while (digit()) ++pos_;
    }
    // Copied digit for digit, so 1.50 and 1E+400 stay as they are.
    if (out != nullptr) out->append(in_.substr(start, pos_ - start));
    return {};
  }

  // The empty array is handled before the loop, so inside it a value must follow every comma:
  // "[1,]" fails when Value meets the ']'.
  Error Array(std::string* out, int depth) {
    ++pos_;
    if (out != nullptr) *out += '[';
    SkipSpace();
    if (!AtEnd() && in_[pos_] == ']') {
      ++pos_;
      if (out != nullptr) *out += ']';
      return {};
    }
    while (true) {
      if (Error err = Value(out, depth + 1)) return err;
      SkipSpace();
      if (AtEnd()) return Unexpected("");
      if (in_[pos_] == ']') {
        ++pos_;
        if (out != nullptr) *out += ']';
        return {};
      }
      if (in_[pos_] != ',') return Unexpected("after array element");
      ++pos_;
      if (out != nullptr) *out += ',';
    }
  }

  // Members are written in the order they come, repeated keys included. Sorting and dropping
  // repeats happen only in rawObject's map, so an object nested in a member value keeps its own
  // order.
  Error Object(std::string* out, int depth) {
    ++pos_;
    if (out != nullptr) *out += '{';
    SkipSpace();
    if (!AtEnd() && in_[pos_] == '}') {
      ++pos_;
      if (out != nullptr) *out += '}';
      return {};
    }
    while (true) {
      // Reached again after each comma, so "{"a":1,}" is refused for want of a key.
      SkipSpace();
      if (AtEnd() || in_[pos_] != '"') return Unexpected("looking for beginning of object key string");
      if (Error err = String(out, nullptr)) return err;
      SkipSpace();
      if (AtEnd() || in_[pos_] != ':') return Unexpected("after object key");
      ++pos_;
      if (out != nullptr) *out += ':';
      if (Error err = Value(out, depth + 1)) return err;
      SkipSpace();
      if (AtEnd()) return Unexpected("");
      if (in_[pos_] == '}') {
        ++pos_;
        if (out != nullptr) *out += '}';
        return {};
      }
      if (in_[pos_] != ',') return Unexpected("after object key:value pair");
      ++pos_;
      if (out != nullptr) *out += ',';
    }
  }

  std::string_view in_;
  size_t pos_ = 0;
};

// Tells the kind from the first character alone. The text must be a value that passed compactRaw,
// which is non-empty and has no leading space.
std::string_view KindOf(std::string_view compact) {
  switch (compact.front()) {
    case '{': return "object";
    case '[': return "array";
    case '"': return "string";
    case 't':
    case 'f': return "bool";
    case 'n': return "null";
    default: return "number";
  }
}

Error TypeError(std::string_view compact, std::string_view want) {
  return errors::WithCauses(fmt::format("json: cannot unmarshal {} into a value of type {}", KindOf(compact), want),
                            {ErrJSONType});
}

}  // namespace

// The map compares std::string keys only, hence the copy. The pointer refers to the stored value,
// so it is valid until that member is erased or the object goes away, and a later Set of the key
// changes what it shows.
const std::string* rawObject::Find(std::string_view key) const {
  auto it = members_.find(std::string(key));
  return it == members_.end() ? nullptr : &it->second;
}

// An exact key wins over keys that differ in case. Among several of those the first in byte order
// is taken, so with "PATH" and "Path" present, "path" finds "PATH".
std::optional<std::string> rawObject::KeyFold(std::string_view key) const {
  if (members_.contains(std::string(key))) return std::string(key);
  for (const auto& [k, v] : members_) {
    if (text::EqualFoldASCII(k, key)) return k;
  }
  return std::nullopt;
}

const std::string* rawObject::FindFold(std::string_view key) const {
  auto k = KeyFold(key);
  return k ? Find(*k) : nullptr;
}

Error rawObject::Set(const std::string& key, std::string_view raw) {
  // Compacting comes before the map is touched, so invalid text leaves the object as it was.
  auto compact = compactRaw(raw);
  if (!compact) return compact.error();
  members_[key] = std::move(*compact);
  return {};
}

std::string rawObject::Encode() const {
  std::string out = "{";
  for (const auto& [k, v] : members_) {
    // More than the opening brace in out means a member was already written.
    if (out.size() > 1) out += ',';
    gojson::AppendQuoted(out, k);
    out += ':';
    out += v;
  }
  out += '}';
  return out;
}

// On failure the part written so far is dropped and only the error is returned.
Result<std::string> compactRaw(std::string_view raw) {
  std::string out;
  Scanner s(raw);
  if (Error err = s.Whole(&out)) return Fail(err);
  return out;
}

std::string encodeRawString(std::string_view s) { return gojson::Quote(s); }

Result<rawObject> decodeRawObject(std::string_view json) {
  auto compact = compactRaw(json);
  if (!compact) return Fail(compact.error());
  rawObject obj;
  // Comparing the whole text is enough because white space around the value is already gone.
  if (*compact == "null") return obj;
  if (compact->front() != '{') return Fail(TypeError(*compact, "object"));
  // The compact text is valid, so only its layout is walked here.
  Scanner s(*compact);
  s.Advance();
  while (!s.AtEnd() && s.Peek() != '}') {
    std::string key;
    if (Error err = s.String(nullptr, &key)) return Fail(err);
    s.Advance();  // ':'
    std::string value;
    // Depth 1 is what Object gave these members in the first pass, so the same nesting limit
    // applies to both.
    if (Error err = s.Value(&value, 1)) return Fail(err);
    // Written past Set because the value is already compact; assigning lets a later duplicate
    // replace the earlier one.
    obj.members_[std::move(key)] = std::move(value);
    // After a member only ',' or '}' can follow; the brace is left for the loop condition.
    if (s.Peek() == ',') s.Advance();
  }
  return obj;
}

Result<std::string> decodeRawString(std::string_view raw) {
  auto compact = compactRaw(raw);
  if (!compact) return Fail(compact.error());
  if (*compact == "null") return std::string();
  if (compact->front() != '"') return Fail(TypeError(*compact, "string"));
  std::string value;
  Scanner s(*compact);
  if (Error err = s.String(nullptr, &value)) return Fail(err);
  return value;
}

// Null and "[]" stay distinct: the first gives nullopt, the second an empty vector.
Result<std::optional<std::vector<std::string>>> decodeRawArray(std::string_view raw) {
  auto compact = compactRaw(raw);
  if (!compact) return Fail(compact.error());
  if (*compact == "null") return std::optional<std::vector<std::string>>();
  if (compact->front() != '[') return Fail(TypeError(*compact, "array"));
  std::vector<std::string> elements;
  Scanner s(*compact);
  s.Advance();
  while (!s.AtEnd() && s.Peek() != ']') {
    std::string value;
    if (Error err = s.Value(&value, 1)) return Fail(err);
    elements.push_back(std::move(value));
    if (s.Peek() == ',') s.Advance();
  }
  return std::optional(std::move(elements));
}

// Needs no valid text beyond the first key, so compactRaw is not called and white space must be
// skipped here.
Result<std::optional<std::string>> firstTopLevelKey(std::string_view text) {
  Scanner s(text);
  s.SkipSpace();
  if (s.AtEnd()) return Fail(SyntaxError("unexpected end of JSON input"));
  const char first = s.Peek();
  if (first != '{') {
    // A value of another kind is not an object; anything else is not JSON.
    if (first == '[' || first == '"' || first == '-' || (first >= '0' && first <= '9') || first == 't' ||
        first == 'f' || first == 'n') {
      return Fail(ErrJSONLineNotObject);
    }
    return Fail(s.Unexpected("looking for beginning of value"));
  }
  s.Advance();
  s.SkipSpace();
  if (s.AtEnd() || s.Peek() == '}' || s.Peek() == ']') return std::optional<std::string>();
  // A first character that could begin another kind of value means a key of the wrong type; other
  // characters are a syntax error.
  if (s.Peek() != '"') {
    const char c = s.Peek();
    if (c == '{' || c == '[' || c == '-' || (c >= '0' && c <= '9') || c == 't' || c == 'f' || c == 'n') {
      return Fail(ErrJSONKeyNotString);
    }
    return Fail(s.Unexpected("looking for beginning of object key string"));
  }
  std::string key;
  if (Error err = s.String(nullptr, &key)) return Fail(err);
  return std::optional(std::move(key));
}

}  // namespace vexmor::actions::lua::vexmor::catalogexport::deltaexport
