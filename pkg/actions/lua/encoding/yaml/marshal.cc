#include <algorithm>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <vector>

#include <yaml-cpp/binary.h>
#include <yaml-cpp/emitter.h>

#include "pkg/actions/lua/encoding/yaml/yaml.h"
#include "platform/text/text.h"
#include "platform/text/utf8.h"

namespace vexmor::actions::lua::encoding::yaml {
namespace {

bool IsDigit(char32_t r) { return r >= '0' && r <= '9'; }
// Letters by the ASCII ranges; every character past ASCII counts as a letter.
bool IsLetter(char32_t r) { return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || r >= 0x80; }

std::vector<char32_t> Runes(std::string_view s) {
  std::vector<char32_t> out;
  while (!s.empty()) {
    const text::Rune r = text::DecodeRune(s);
    out.push_back(r.value);
    s.remove_prefix(r.width);
  }
  return out;
}

// The natural order of keys in which the writer sorts a mapping: letters by code, and a run of
// digits by its value, so "a2" comes before "a10".
bool NaturalLess(const std::string& a_text, const std::string& b_text) {
  const std::vector<char32_t> a = Runes(a_text), b = Runes(b_text);
  bool digits = false;
  for (size_t i = 0; i < a.size() && i < b.size(); i++) {
    if (a[i] == b[i]) {
      digits = IsDigit(a[i]);
      continue;
    }
    const bool al = IsLetter(a[i]), bl = IsLetter(b[i]);
    if (al && bl) return a[i] < b[i];
    if (al || bl) return digits ? al : bl;
    int64_t an = 0, bn = 0;
    if (a[i] == '0' || b[i] == '0') {
      // Leading zeros of a number that started before i make both sides count as non-zero.
      for (size_t j = i; j-- > 0 && IsDigit(a[j]);) {
        if (a[j] != '0') {
          an = bn = 1;
          break;
        }
      }
    }
    size_t ai = i, bi = i;
    for (; ai < a.size() && IsDigit(a[ai]); ai++) an = an * 10 + static_cast<int64_t>(a[ai] - '0');
    for (; bi < b.size() && IsDigit(b[bi]); bi++) bn = bn * 10 + static_cast<int64_t>(b[bi] - '0');
    if (an != bn) return an < bn;
    if (ai != bi) return ai < bi;
    return a[i] < b[i];
  }
  return a.size() < b.size();
}

std::string FloatText(double d) {
  if (std::isnan(d)) return ".nan";
  if (std::isinf(d)) return d > 0 ? ".inf" : "-.inf";
  return text::FormatFloat(d);
}

// One scalar as YAML text, quoted by the writer where its plain form would not read back as it is.
std::string StringText(const std::string& s) {
  YAML::Emitter out;
  if (!text::ValidUTF8(s)) {
    out << YAML::Binary(reinterpret_cast<const unsigned char*>(s.data()), s.size());
  } else {
    // A text that would read back as another type, or that spans lines, is quoted.
    if (!Resolve(s).get_if<std::string>() || s.find_first_of("\n\r") != std::string::npos) out << YAML::DoubleQuoted;
    out << s;
  }
  if (!out.good()) throw std::runtime_error(out.GetLastError());
  return std::string(out.c_str(), out.size());
}

// The text of a value that fits on its line: a scalar or an empty collection.
std::optional<std::string> InlineText(const util::Value& value) {
  if (value.is_null()) return "null";
  if (const auto* b = value.get_if<bool>()) return *b ? "true" : "false";
  if (const auto* d = value.get_if<double>()) return FloatText(*d);
  if (const auto* s = value.get_if<std::string>()) return StringText(*s);
  if (const auto* list = value.get_if<util::List>(); list && list->empty()) return "[]";
  if (const auto* map = value.get_if<util::Map>(); map && map->empty()) return "{}";
  return std::nullopt;
}

constexpr size_t kIndent = 4;

// Writes a collection in block style, its lines at column indent. The first line's indentation is
// already written when the collection follows a sequence's dash on the same line.
// Throws once out passes limit bytes: deep nesting indents every line further, so the text may
// grow far beyond the value.
void Block(const util::Value& value, size_t indent, bool first_written, std::string& out, size_t limit) {
  bool first = true;
  const auto line_start = [&] {
    if (out.size() > limit || indent > limit - out.size()) throw std::length_error("not enough memory");
    if (!(first && first_written)) out.append(indent, ' ');
    first = false;
  };
  // A nested collection goes on the next lines, or after a dash and padding to the next level.
  const auto nested = [&](const util::Value& item, bool after_dash) {
    if (auto text = InlineText(item)) {
      out += ' ';
      out += *text;
      out += '\n';
    } else if (after_dash) {
      out.append(kIndent - 1, ' ');
      Block(item, indent + kIndent, true, out, limit);
    } else {
      out += '\n';
      Block(item, indent + kIndent, false, out, limit);
    }
  };
  if (const auto* list = value.get_if<util::List>()) {
    for (const auto& item : *list) {
      line_start();
      out += '-';
      nested(item, true);
    }
    return;
  }
  const auto& map = *value.get_if<util::Map>();
  std::vector<const util::Map::value_type*> entries;
  for (const auto& entry : map) entries.push_back(&entry);
  std::sort(entries.begin(), entries.end(), [](auto* x, auto* y) { return NaturalLess(x->first, y->first); });
  for (const auto* entry : entries) {
    line_start();
    out += StringText(entry->first);
    out += ':';
    nested(entry->second, false);
  }
}

}  // namespace

Result<std::string> Marshal(const util::Value& value, size_t budget) {
  try {
    if (auto text = InlineText(value)) return *text + "\n";
    std::string out;
    Block(value, 0, false, out, budget);
    if (out.size() > budget) throw std::length_error("not enough memory");
    return out;
  } catch (const std::exception& e) {
    return Fail(errors::Errorf("yaml: {}", e.what()));
  }
}

}  // namespace vexmor::actions::lua::encoding::yaml
