#include "pkg/actions/lua/regexp/regexp.h"

#include <new>
#include <vector>

#include <re2/re2.h>

#include "pkg/actions/lua/util/args.h"
#include "pkg/actions/lua/util/push.h"
#include "platform/luart/protect.h"
#include "platform/luart/state.h"
#include "platform/text/utf8.h"

namespace vexmor::actions::lua::regexp {
namespace {

// The engine may take up to this much for one compiled expression (program and match caches).
constexpr int64_t kMaxMemory = int64_t{2} << 20;

constexpr char kMetatable[] = "vexmor.regexp";
constexpr uint64_t kMagic = 0x7265676578703031;  // tells a compiled expression from other userdata

// A compiled expression inside a Lua userdata. The userdata is allocated at the engine's memory
// budget, so the state's cap and its collector count what the expression may hold, not just the
// few bytes of this header.
struct Slot {
  uint64_t magic;
  bool live;  // false before construction and after release
  alignas(RE2) unsigned char storage[sizeof(RE2)];

  RE2& re() { return *std::launder(reinterpret_cast<RE2*>(storage)); }
};

RE2::Options EngineOptions() {
  RE2::Options opts;
  opts.set_log_errors(false);
  opts.set_max_mem(kMaxMemory);
  return opts;
}

// The slot at idx, or null for any other value. Reads only: a finalizer must not raise, and a
// script can reach the finalizer and the bound functions' upvalues through the debug library, so
// neither trusts what it is given.
Slot* SlotAt(lua_State* L, int idx) {
  if (lua_type(L, idx) != LUA_TUSERDATA || lua_rawlen(L, idx) != static_cast<size_t>(kMaxMemory)) return nullptr;
  auto* slot = static_cast<Slot*>(lua_touserdata(L, idx));
  return slot->magic == kMagic ? slot : nullptr;
}

int Release(lua_State* L) {
  Slot* slot = SlotAt(L, 1);
  if (slot != nullptr && slot->live) {
    slot->live = false;
    slot->re().~RE2();
  }
  return 0;
}

// The expression a bound function was made for.
Result<RE2*> Bound(lua_State* L) {
  Slot* slot = SlotAt(L, lua_upvalueindex(1));
  if (slot == nullptr || !slot->live) return Fail(errors::New("regexp: not a compiled expression"));
  return &slot->re();
}

struct Match {
  std::vector<re2::StringPiece> groups;  // [0] the match; a group that took no part has no data
};

// What one text of a result costs the state at least, in its list and as a string.
constexpr size_t kPieceCost = 48;

// Successive matches as Go's FindAll finds them: at most n (all when n < 0), an empty match right
// after the previous match skipped, and the search moving one character past an empty match.
// Fails when more are found than the state could hold as texts (room bytes), before they pile up
// outside its accounting.
Error FindAll(const RE2& re, std::string_view text, long long n, size_t room, std::vector<Match>& out) {
  const int groups = 1 + re.NumberOfCapturingGroups();
  const size_t max_matches = room / (kPieceCost * static_cast<size_t>(groups));
  const re2::StringPiece whole(text.data(), text.size());
  size_t prev_end = std::string_view::npos;
  for (size_t pos = 0; (n < 0 || out.size() < static_cast<size_t>(n)) && pos <= text.size();) {
    Match m{std::vector<re2::StringPiece>(static_cast<size_t>(groups))};
    if (!re.Match(whole, pos, text.size(), RE2::UNANCHORED, m.groups.data(), groups)) break;
    const size_t start = static_cast<size_t>(m.groups[0].data() - text.data());
    const size_t end = start + m.groups[0].size();
    bool accept = true;
    if (end == pos) {
      accept = start != prev_end;
      const size_t width = text::DecodeRune(text.substr(pos)).width;
      pos += width > 0 ? width : 1;
    } else {
      pos = end;
    }
    prev_end = end;
    if (!accept) continue;
    if (out.size() >= max_matches) return errors::New("not enough memory");
    out.push_back(std::move(m));
  }
  return {};
}

void PushPiece(lua_State* L, re2::StringPiece piece) {
  if (piece.data() == nullptr)
    lua_pushliteral(L, "");
  else
    lua_pushlstring(L, piece.data(), piece.size());
}

// Pushes the matches, each as its text or as the list of it and its groups' texts.
Result<int> PushMatches(lua_State* L, const std::vector<Match>& matches, bool all, bool submatches) {
  Error err = luart::Protected(L, 0, 1, [&](lua_State* S) {
    const auto push_one = [&](const Match& m) {
      if (!submatches) {
        PushPiece(S, m.groups[0]);
        return;
      }
      lua_createtable(S, static_cast<int>(m.groups.size()), 0);
      util::detail::MarkArray(S);
      for (size_t i = 0; i < m.groups.size(); i++) {
        PushPiece(S, m.groups[i]);
        lua_rawseti(S, -2, static_cast<int>(i + 1));
      }
    };
    if (!all) {
      if (!matches.empty()) {
        push_one(matches[0]);
      } else if (submatches) {
        lua_newtable(S);
        util::detail::MarkArray(S);
      } else {
        lua_pushliteral(S, "");
      }
      return 1;
    }
    lua_createtable(S, static_cast<int>(matches.size()), 0);
    util::detail::MarkArray(S);
    for (size_t i = 0; i < matches.size(); i++) {
      push_one(matches[i]);
      lua_rawseti(S, -2, static_cast<int>(i + 1));
    }
    return 1;
  });
  if (err) return Fail(err);
  return 1;
}

template <bool kAll, bool kSubmatches>
Result<int> Find(lua_State* L) {
  size_t len = 0;
  const char* text = luaL_checklstring(L, 1, &len);
  const long long n = kAll ? util::CheckInteger(L, 2) : 1;
  auto re = Bound(L);
  if (!re) return Fail(re.error());
  std::vector<Match> matches;
  if (Error err = FindAll(**re, std::string_view(text, len), n, luart::State::Of(L).memory_headroom(), matches)) {
    return Fail(err);
  }
  return PushMatches(L, matches, kAll, kSubmatches);
}

// Names of the compiled expression's functions and the operations that bind them to it.
constexpr luaL_Reg kReFunctions[] = {
    {"find_all", luart::Function<Find<true, false>>},
    {"find_all_submatch", luart::Function<Find<true, true>>},
    {"find", luart::Function<Find<false, false>>},
    {"find_submatch", luart::Function<Find<false, true>>},
};

Result<int> MatchFunction(lua_State* L) {
  size_t pattern_len = 0, text_len = 0;
  const char* pattern = luaL_checklstring(L, 1, &pattern_len);
  const char* text = luaL_checklstring(L, 2, &text_len);
  const RE2 re(re2::StringPiece(pattern, pattern_len), EngineOptions());
  if (!re.ok()) return Fail(errors::New(re.error()));
  const bool found = RE2::PartialMatch(re2::StringPiece(text, text_len), re);
  lua_pushboolean(L, found ? 1 : 0);  // cannot raise
  return 1;
}

Result<int> QuoteMetaFunction(lua_State* L) {
  size_t len = 0;
  const char* text = luaL_checklstring(L, 1, &len);
  return util::DeepPush(L, QuoteMeta(std::string_view(text, len)));
}

Result<int> CompileFunction(lua_State* L) {
  size_t len = 0;
  const char* pattern = luaL_checklstring(L, 1, &len);
  lua_settop(L, 1);
  // The slot gets its finalizer before the expression is built in it, so nothing built is ever
  // left without one.
  auto* slot = static_cast<Slot*>(lua_newuserdata(L, static_cast<size_t>(kMaxMemory)));
  slot->magic = kMagic;
  slot->live = false;
  if (luaL_newmetatable(L, kMetatable)) {
    lua_pushcfunction(L, Release);
    lua_setfield(L, -2, "__gc");
    lua_pushboolean(L, 0);
    lua_setfield(L, -2, "__metatable");
  }
  lua_setmetatable(L, -2);
  new (slot->storage) RE2(re2::StringPiece(pattern, len), EngineOptions());
  slot->live = true;
  if (!slot->re().ok()) {
    Error err = errors::New(slot->re().error());
    slot->live = false;
    slot->re().~RE2();
    return Fail(err);
  }
  lua_createtable(L, 0, static_cast<int>(std::size(kReFunctions)));
  for (const luaL_Reg& fn : kReFunctions) {
    lua_pushvalue(L, 2);
    lua_pushcclosure(L, fn.func, 1);
    lua_setfield(L, -2, fn.name);
  }
  return 1;
}

int OpenRegexp(lua_State* L) {
  const luaL_Reg functions[] = {
      {"match", luart::Function<MatchFunction>},
      {"quote_meta", luart::Function<QuoteMetaFunction>},
      {"compile", luart::Function<CompileFunction>},
      {nullptr, nullptr},
  };
  luaL_newlib(L, functions);
  return 1;
}

}  // namespace

std::string QuoteMeta(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  for (const char c : text) {
    if (std::string_view(R"(\.+*?()|[]{}^$)").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

Error Open(lua_State* L) { return luart::OpenModule(L, "regexp", OpenRegexp); }

}  // namespace vexmor::actions::lua::regexp
