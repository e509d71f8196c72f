#include "pkg/actions/lua/util/pull.h"

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/actions/lua/util/args.h"
#include "platform/luart/protect.h"
#include "platform/luart/state.h"

namespace vexmor::actions::lua::util {
namespace {

// What the pulled value takes natively, counted as the allocator hands it out: a script's table
// costs the interpreter far less than its native copy (a shared subtable is one Lua table but one
// native copy per reference), so the copy is what the budget must see: a map's member costs
// kMapEntryCost.
//
// A list's slots are one block of values; each value holds a scalar in place.
constexpr size_t kListSlotCost = sizeof(Value);

// Everything one pull keeps across its recursion. Owned by PullTable's frame, outside the
// protected call, so a raise inside never skips its destructor; the recursion's own frames own
// nothing while they call into the interpreter.
struct Puller {
  lua_State* L;
  size_t budget;                  // bytes the result may still take
  size_t charged = 0;             // bytes it takes so far
  std::vector<const void*> path;  // tables being pulled, outermost first

  static Error TooLarge() {
    return errors::Wrap(ErrCannotPull, "pull table, value larger than the state's memory limit");
  }
  Error Charge(size_t bytes) {
    if (bytes > budget) return TooLarge();
    budget -= bytes;
    charged += bytes;
    return {};
  }
  Error Table(int idx, Value& out);
  Error Array(int idx, Value& out);
  Error Any(int idx, Value& out);
};

bool IsArray(lua_State* L, int idx) {
  if (!lua_getmetatable(L, idx)) return false;
  lua_pushliteral(L, "_is_array");
  lua_rawget(L, -2);
  const bool marked = lua_toboolean(L, -1) != 0;
  lua_pop(L, 2);
  return marked;
}

// The key on top, as text, without converting the key slot itself (that would disturb lua_next).
// Returns false, pushing nothing, for a key that has no text form.
bool KeyText(lua_State* L, std::string_view* text) {
  if (!lua_isstring(L, -2)) return false;
  lua_pushvalue(L, -2);
  size_t len = 0;
  const char* s = lua_tolstring(L, -1, &len);
  *text = std::string_view(s, len);
  return true;  // the copy stays on the stack while text is used; the caller pops it
}

Error Puller::Table(int idx, Value& out) {
  if (path.size() >= static_cast<size_t>(kMaxDepth) || !lua_checkstack(L, 3)) return ErrStackExhausted;
  if (idx < 0 && idx > LUA_REGISTRYINDEX) idx = lua_gettop(L) + idx + 1;
  const void* self = lua_topointer(L, idx);
  if (std::find(path.begin(), path.end(), self) != path.end()) {
    return errors::Wrap(ErrCannotPull, "pull table, table contains itself");
  }
  path.push_back(self);
  Error err = IsArray(L, idx) ? Array(idx, out) : [&]() -> Error {
    Map& map = out.v.emplace<Map>();
    lua_pushnil(L);
    while (lua_next(L, idx) != 0) {
      std::string_view key;
      if (!KeyText(L, &key)) {
        Error e = errors::Wrap(ErrCannotPull, fmt::format("key should be a string ({})", luaL_typename(L, -2)));
        lua_pop(L, 2);
        return e;
      }
      if (Error e = Charge(kMapEntryCost + TextCost(key.size()))) {
        lua_pop(L, 3);
        return e;
      }
      Value& slot = map[std::string(key)];
      lua_pop(L, 1);  // the key's text copy
      if (Error e = Any(-1, slot)) {
        lua_pop(L, 2);
        return e;
      }
      lua_pop(L, 1);
    }
    return {};
  }();
  path.pop_back();
  return err;
}

Error Puller::Array(int idx, Value& out) {
  const lua_Integer n = std::max<lua_Integer>(luaL_len(L, idx), 0);
  if (static_cast<size_t>(n) > budget / kListSlotCost) return TooLarge();
  if (Error err = Charge(kAllocOverhead + static_cast<size_t>(n) * kListSlotCost)) return err;
  List& list = out.v.emplace<List>(static_cast<size_t>(n));
  lua_pushnil(L);
  while (lua_next(L, idx) != 0) {
    int is_number = 0;
    const lua_Number key = lua_tonumberx(L, -2, &is_number);
    if (!is_number) {
      Error e = errors::Wrap(ErrCannotPull,
                             fmt::format("pull array: expected numeric index, got '{}'", luaL_typename(L, -2)));
      lua_pop(L, 2);
      return e;
    }
    // Read whole and exact: a key of 2^32 + 1 or 1.5 must not land on the slot of 1.
    const auto whole = WholeInteger(key);
    if (!whole || static_cast<lua_Number>(*whole) != key) {
      Error e = errors::Wrap(ErrCannotPull, fmt::format("pull array: index {} is not an integer", key));
      lua_pop(L, 2);
      return e;
    }
    const int64_t i = *whole;
    if (i < 1 || i > n) {
      // Nothing is written outside the list; a key it cannot hold is an error, not a silent loss.
      Error e = errors::Wrap(ErrCannotPull, fmt::format("pull array: index {} outside 1..{}", i, n));
      lua_pop(L, 2);
      return e;
    }
    if (Error e = Any(-1, list[static_cast<size_t>(i - 1)])) {
      lua_pop(L, 2);
      return e;
    }
    lua_pop(L, 1);
  }
  return {};
}

Error Puller::Any(int idx, Value& out) {
  switch (lua_type(L, idx)) {
    // A scalar lives inside the slot that its list or map already paid for.
    case LUA_TBOOLEAN: out = Value(lua_toboolean(L, idx) != 0); return {};
    case LUA_TNUMBER: out = Value(static_cast<double>(lua_tonumber(L, idx))); return {};
    case LUA_TSTRING: {
      size_t len = 0;
      const char* s = lua_tolstring(L, idx, &len);
      if (Error err = Charge(TextCost(len))) return err;
      out = Value(std::string(s, len));
      return {};
    }
    case LUA_TTABLE: return Table(idx, out);
    default: return errors::Wrap(ErrCannotPull, fmt::format("pull table, unsupported type {}", luaL_typename(L, idx)));
  }
}

// %v of a Lua value in the messages of PullStringTable.
std::string DefaultText(lua_State* L, int idx) {
  switch (lua_type(L, idx)) {
    case LUA_TNIL: return "<nil>";
    case LUA_TBOOLEAN: return lua_toboolean(L, idx) ? "true" : "false";
    default: return fmt::format("{}: {}", luaL_typename(L, idx), lua_topointer(L, idx));
  }
}

Error NotATable(lua_State* L, int index) {
  return errors::Wrap(ErrCannotPull, fmt::format("need a table at index {}, got {}", index, luaL_typename(L, index)));
}

}  // namespace

Result<Value> PullTable(lua_State* L, int index, size_t* native_bytes) {
  if (!lua_istable(L, index)) return Fail(NotATable(L, index));
  Puller puller{L, luart::State::Of(L).memory_headroom(), 0, {}};
  Value out;
  Error pull_err;
  if (!lua_checkstack(L, 1)) return Fail(ErrStackExhausted);
  lua_pushvalue(L, index);  // the protected frame sees it as its argument 1
  Error err = luart::Protected(L, 1, 0, [&](lua_State*) {
    pull_err = puller.Table(1, out);
    return 0;
  });
  if (err) return Fail(err);
  if (pull_err) return Fail(pull_err);
  if (native_bytes != nullptr) *native_bytes = puller.charged;
  return out;
}

Result<std::map<std::string, std::string>> PullStringTable(lua_State* L, int index) {
  if (!lua_istable(L, index)) return Fail(NotATable(L, index));
  std::map<std::string, std::string> out;
  Error pull_err;
  if (!lua_checkstack(L, 1)) return Fail(ErrStackExhausted);
  lua_pushvalue(L, index);  // the protected frame sees it as its argument 1
  Error err = luart::Protected(L, 1, 0, [&](lua_State* S) {
    lua_pushnil(S);
    while (lua_next(S, 1) != 0) {
      std::string_view key;
      if (!KeyText(S, &key)) {
        pull_err = errors::Wrap(ErrCannotPull, fmt::format("key should be a string ({})", DefaultText(S, -2)));
        lua_pop(S, 2);
        return 0;
      }
      auto slot = out.try_emplace(std::string(key)).first;
      lua_pop(S, 1);
      if (!lua_isstring(S, -1)) {
        pull_err = errors::Wrap(
            ErrCannotPull, fmt::format("value for key '{}' should be a string ({})", slot->first, DefaultText(S, -1)));
        lua_pop(S, 2);
        return 0;
      }
      lua_pushvalue(S, -1);  // converted as a copy, like the key
      size_t len = 0;
      const char* value = lua_tolstring(S, -1, &len);
      slot->second.assign(value, len);
      lua_pop(S, 2);
    }
    return 0;
  });
  if (err) return Fail(err);
  if (pull_err) return Fail(pull_err);
  return out;
}

}  // namespace vexmor::actions::lua::util
