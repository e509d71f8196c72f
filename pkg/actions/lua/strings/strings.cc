#include "pkg/actions/lua/strings/strings.h"

#include "pkg/actions/lua/util/args.h"
#include "pkg/actions/lua/util/push.h"
#include "platform/luart/protect.h"
#include "platform/luart/state.h"

namespace vexmor::actions::lua::strings {
namespace {

// Length of the UTF-8 character at text[i]; an invalid byte counts as a character of its own.
size_t CharLen(std::string_view text, size_t i, char32_t* rune = nullptr) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char c = byte(i);
  size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  char32_t r = n == 1 ? c : n == 2 ? c & 0x1F : n == 3 ? c & 0x0F : c & 0x07;
  if (n == 0 || i + n > text.size()) n = 0;
  for (size_t k = 1; n != 0 && k < n; k++) {
    if ((byte(i + k) & 0xC0) != 0x80) n = 0;
    r = (r << 6) | (byte(i + k) & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are invalid too.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (n > 1 && (r < kMin[n] || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF))) n = 0;
  if (rune != nullptr) *rune = n == 0 ? 0xFFFD : r;
  return n == 0 ? 1 : n;
}

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return r >= 0x2000 && r <= 0x200A;
  }
}

// Start of the last UTF-8 character of text (non-empty).
size_t LastCharStart(std::string_view text) {
  size_t start = text.size() - 1;
  for (size_t back = 0; back < 3 && start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80; back++) {
    start--;
  }
  return start + CharLen(text, start) == text.size() ? start : text.size() - 1;
}

// Calls visit with each position where old_part matches, at most limit of them (all when limit is
// negative); returns how many there were. The positions are never gathered: an empty old_part
// matches at every character, and a list of them would outgrow the text many times over.
template <typename Visit>
size_t ForEachMatch(std::string_view text, std::string_view old_part, long long limit, Visit visit) {
  size_t n = 0;
  auto room = [&] { return limit < 0 || n < static_cast<size_t>(limit); };
  if (old_part.empty()) {
    for (size_t i = 0; room(); i += CharLen(text, i)) {
      visit(i);
      n++;
      if (i >= text.size()) break;
    }
    return n;
  }
  for (size_t i = text.find(old_part); i != std::string_view::npos && room();
       i = text.find(old_part, i + old_part.size())) {
    visit(i);
    n++;
  }
  return n;
}

size_t CountMatches(std::string_view text, std::string_view old_part, long long limit) {
  return ForEachMatch(text, old_part, limit, [](size_t) {});
}

// Bytes the state has left under its cap.
size_t Headroom(lua_State* L) {
  const luart::State& state = luart::State::Of(L);
  return state.memory_limit() - std::min(state.memory_limit(), state.memory_in_use());
}

// What one piece of a split costs at least, natively and as a Lua string.
constexpr size_t kPieceCost = 48;

Result<int> SplitFunction(lua_State* L) {
  size_t text_len = 0, sep_len = 0;
  const char* text = luaL_checklstring(L, 1, &text_len);
  const char* sep = luaL_checklstring(L, 2, &sep_len);
  const std::string_view t(text, text_len), s(sep, sep_len);
  // A split into more pieces than the state could hold is refused before any is made.
  const size_t pieces = s.empty() ? CountMatches(t, s, -1) - 1 : CountMatches(t, s, -1) + 1;
  if (pieces > Headroom(L) / kPieceCost) return Fail(errors::New("not enough memory"));
  return util::DeepPush(L, Split(t, s));
}

Result<int> TrimFunction(lua_State* L) {
  size_t len = 0;
  const char* text = luaL_checklstring(L, 1, &len);
  const std::string_view trimmed = Trim(std::string_view(text, len));
  lua_pushlstring(L, trimmed.data(), trimmed.size());  // owns nothing yet: may raise
  return 1;
}

Result<int> ReplaceFunction(lua_State* L) {
  size_t text_len = 0, old_len = 0, new_len = 0;
  const char* text = luaL_checklstring(L, 1, &text_len);
  const char* old_part = luaL_checklstring(L, 2, &old_len);
  const char* new_part = luaL_checklstring(L, 3, &new_len);
  const long long count = util::CheckInteger(L, 4);
  const std::string_view t(text, text_len), o(old_part, old_len), n(new_part, new_len);
  // The result is built outside the interpreter's accounting: refuse one the state could not hold.
  if (ReplacedSize(t, o, n, count) > Headroom(L)) return Fail(errors::New("not enough memory"));
  return util::DeepPush(L, Replace(t, o, n, count));
}

template <bool (*Test)(std::string_view, std::string_view)>
int Predicate(lua_State* L) {
  size_t a_len = 0, b_len = 0;
  const char* a = luaL_checklstring(L, 1, &a_len);
  const char* b = luaL_checklstring(L, 2, &b_len);
  lua_pushboolean(L, Test(std::string_view(a, a_len), std::string_view(b, b_len)) ? 1 : 0);
  return 1;
}

bool HasPrefix(std::string_view s, std::string_view p) { return s.starts_with(p); }
bool HasSuffix(std::string_view s, std::string_view p) { return s.ends_with(p); }
bool Contains(std::string_view s, std::string_view p) { return s.find(p) != std::string_view::npos; }

int OpenStrings(lua_State* L) {
  const luaL_Reg functions[] = {
      {"split", luart::Function<SplitFunction>},
      {"trim", luart::Function<TrimFunction>},
      {"replace", luart::Function<ReplaceFunction>},
      {"has_prefix", Predicate<HasPrefix>},
      {"has_suffix", Predicate<HasSuffix>},
      {"contains", Predicate<Contains>},
      {nullptr, nullptr},
  };
  luaL_newlib(L, functions);
  return 1;
}

}  // namespace

std::vector<std::string_view> Split(std::string_view text, std::string_view sep) {
  std::vector<std::string_view> pieces;
  if (sep.empty()) {
    for (size_t i = 0; i < text.size();) {
      const size_t n = CharLen(text, i);
      pieces.push_back(text.substr(i, n));
      i += n;
    }
    return pieces;
  }
  size_t start = 0;
  for (size_t hit; (hit = text.find(sep, start)) != std::string_view::npos; start = hit + sep.size()) {
    pieces.push_back(text.substr(start, hit - start));
  }
  pieces.push_back(text.substr(start));
  return pieces;
}

std::string_view Trim(std::string_view text) {
  char32_t r = 0;
  while (!text.empty()) {
    const size_t n = CharLen(text, 0, &r);
    if (!IsSpace(r) || (n == 1 && static_cast<unsigned char>(text[0]) >= 0x80)) break;
    text.remove_prefix(n);
  }
  while (!text.empty()) {
    const size_t start = LastCharStart(text);
    const size_t n = CharLen(text, start, &r);
    if (!IsSpace(r) || (n == 1 && static_cast<unsigned char>(text[start]) >= 0x80)) break;
    text.remove_suffix(n);
  }
  return text;
}

size_t ReplacedSize(std::string_view text, std::string_view old_part, std::string_view new_part, long long count) {
  if (count == 0 || old_part == new_part) return text.size();
  const size_t n = CountMatches(text, old_part, count);
  return text.size() - n * old_part.size() + n * new_part.size();
}

std::string Replace(std::string_view text, std::string_view old_part, std::string_view new_part, long long count) {
  if (count == 0 || old_part == new_part) return std::string(text);
  std::string out;
  out.reserve(ReplacedSize(text, old_part, new_part, count));
  size_t pos = 0;
  ForEachMatch(text, old_part, count, [&](size_t at) {
    out.append(text.substr(pos, at - pos));
    out.append(new_part);
    pos = at + old_part.size();
  });
  out.append(text.substr(std::min(pos, text.size())));
  return out;
}

Error Open(lua_State* L) { return luart::OpenModule(L, "strings", OpenStrings); }

}  // namespace vexmor::actions::lua::strings
