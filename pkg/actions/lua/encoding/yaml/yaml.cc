/*
 * Gives Lua scripts marshal and unmarshal, and decides which type an unquoted YAML scalar has.
 * Marshal pulls its table into a native value, renders that and pushes the text; unmarshal hands a
 * view of the Lua string to the decoder. The decoder comes back to Resolve for scalars that are
 * not marked as strings. Resolve tries fixed words first, then integers, then floats, and
 * otherwise keeps the text.
 */
#include "pkg/actions/lua/encoding/yaml/yaml.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

#include "pkg/actions/lua/util/pull.h"
#include "pkg/actions/lua/util/push.h"
#include "platform/luart/protect.h"

namespace vexmor::actions::lua::encoding::yaml {
namespace {

Result<int> MarshalFunction(lua_State* L) {
  util::Value value;
  size_t value_bytes = 0;
  // An explicit nil skips the pull and is written as null. A missing argument has type LUA_TNONE,
  // so it still goes to PullTable.
  if (lua_type(L, 1) != LUA_TNIL) {
    auto pulled = util::PullTable(L, 1, &value_bytes);
    if (!pulled) return Fail(pulled.error());
    value = std::move(*pulled);
  }
  // The value and its text are alive together, both outside the interpreter's accounting.
  auto text = Marshal(value, util::RoomBeside(L, value_bytes));
  if (!text) return Fail(text.error());
  return util::DeepPush(L, *text);
}

Result<int> UnmarshalFunction(lua_State* L) {
  size_t len = 0;
  const char* text = luaL_checklstring(L, 1, &len);
  return Unmarshal(L, std::string_view(text, len));
}

int OpenYAML(lua_State* L) {
  const luaL_Reg functions[] = {
      {"marshal", luart::Function<MarshalFunction>},
      {"unmarshal", luart::Function<UnmarshalFunction>},
      {nullptr, nullptr},
  };
  luaL_newlib(L, functions);
  return 1;
}

bool OneOf(std::string_view s, std::initializer_list<std::string_view> names) {
  for (std::string_view n : names) {
    if (s == n) return true;
  }
  return false;
}

// Go's integer syntax with base prefix: an optional sign, then 0x/0o/0b or a leading 0 (octal),
// digits with single underscores between them when a prefix is given.
std::optional<double> Integer(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  bool prefixed = false;
  if (s.size() >= 2 && s[0] == '0') {
    // Setting bit 0x20 turns X, O and B into lower case and leaves digits unchanged.
    const char p = static_cast<char>(s[1] | 0x20);
    base = p == 'x' ? 16 : p == 'o' ? 8 : p == 'b' ? 2 : 8;
    prefixed = true;
    // A bare leading 0 loses one character, not two: "017" leaves "17" in base 8, which gives 15.
    // A lone "0" is too short for this branch and stays decimal.
    s.remove_prefix(p == 'x' || p == 'o' || p == 'b' ? 2 : 1);
  }
  std::string digits;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '_') {
      // Underscores only with a prefix, each between two digits.
      if (!prefixed || i + 1 == s.size() || s[i + 1] == '_') return std::nullopt;
      continue;
    }
    digits += s[i];
  }
  if (digits.empty()) return std::nullopt;
  uint64_t v = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
  // Parsing must use up all collected characters. "2024-01-02" stops at the first dash, and "08"
  // fails because 8 is no octal digit. Resolve then tries both as floats, where "08" becomes 8 and
  // the date stays a string.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  // Like a 64-bit reader: a signed value, or an unsigned one when positive.
  if (negative && v > uint64_t{1} << 63) return std::nullopt;
  // Converting before negating lets -9223372036854775808 through: its magnitude, 2^63, fits
  // uint64_t but not int64_t.
  return negative ? -static_cast<double>(v) : static_cast<double>(v);
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool FloatSyntax(std::string_view s) {
  size_t i = 0;
  const auto digits = [&] {
    const size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') i++;
    return i > start;
  };
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
  if (i < s.size() && s[i] == '.') {
    i++;
    if (!digits()) return false;
  } else {
    if (!digits()) return false;
    if (i < s.size() && s[i] == '.') {
      i++;
      // Digits after this dot are optional, so the result is dropped: "1." passes, while "." alone
      // has failed above.
      digits();
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    i++;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
    if (!digits()) return false;
  }
  return i == s.size();
}

}  // namespace

util::Value Resolve(std::string_view s) {
  if (OneOf(s, {"", "~", "null", "Null", "NULL"})) return util::Value();
  if (OneOf(s, {"true", "True", "TRUE"})) return util::Value(true);
  if (OneOf(s, {"false", "False", "FALSE"})) return util::Value(false);
  if (OneOf(s, {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"})) return std::numeric_limits<double>::infinity();
  if (OneOf(s, {"-.inf", "-.Inf", "-.INF"})) return -std::numeric_limits<double>::infinity();
  if (OneOf(s, {".nan", ".NaN", ".NAN"})) return std::numeric_limits<double>::quiet_NaN();
  const char c = s[0];
  if (c != '+' && c != '-' && c != '.' && (c < '0' || c > '9')) return std::string(s);
  // Integers must go first, because the float syntax also matches "017" and would read it as 17
  // instead of 15.
  if (auto v = Integer(s)) return *v;
  if (FloatSyntax(s)) {
    // strtod needs a terminated string, which a view does not promise.
    const std::string text(s);
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (end == text.c_str() + text.size() && !std::isinf(v)) return v;  // out of range: a string
  }
  return std::string(s);
}

Error Open(lua_State* L) { return luart::OpenModule(L, "encoding/yaml", OpenYAML); }

}  // namespace vexmor::actions::lua::encoding::yaml
