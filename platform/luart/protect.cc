#include "platform/luart/protect.h"

#include <cstdio>
#include <exception>

#include <fmt/format.h>

namespace vexmor::luart {
namespace {

using Body = FunctionRef<int(lua_State*)>;

// Copies an exception's text into a buffer on the way out of a catch block, so the raise that
// follows owns nothing.
struct ExceptionText {
  char text[256] = {};
  void Set(const char* what) { std::snprintf(text, sizeof text, "internal error: %s", what); }
};

int Trampoline(lua_State* L) {
  auto* body = static_cast<Body*>(lua_touserdata(L, 1));
  lua_remove(L, 1);
  ExceptionText failure;
  try {
    return (*body)(L);
  } catch (const std::exception& e) {
    failure.Set(e.what());
  } catch (...) {
    failure.Set("unknown exception");
  }
  lua_pushstring(L, failure.text);
  return lua_error(L);
}

}  // namespace

std::string ErrorText(lua_State* L, int idx) {
  switch (lua_type(L, idx)) {
    case LUA_TSTRING: {
      size_t len = 0;
      const char* s = lua_tolstring(L, idx, &len);
      return std::string(s, len);
    }
    case LUA_TNUMBER: {
      // Lua's own number form (LUA_NUMBER_FMT), without lua_tostring's allocation.
      char buf[64];
      std::snprintf(buf, sizeof buf, LUA_NUMBER_FMT, lua_tonumber(L, idx));
      return buf;
    }
    default: return fmt::format("(error object is a {} value)", lua_typename(L, lua_type(L, idx)));
  }
}

Error Protected(lua_State* L, int nargs, int nresults, FunctionRef<int(lua_State*)> body) {
  if (!lua_checkstack(L, 2)) {
    lua_pop(L, nargs);
    return errors::New("stack overflow");
  }
  lua_pushcfunction(L, Trampoline);  // a light C function: no allocation
  lua_pushlightuserdata(L, &body);
  lua_insert(L, -(nargs + 2));
  lua_insert(L, -(nargs + 2));
  if (lua_pcall(L, nargs + 1, nresults, 0) == LUA_OK) return {};
  std::string text = ErrorText(L, -1);
  lua_pop(L, 1);
  return errors::New(std::move(text));
}

void PushError(lua_State* L, const Error& err, int level) {
  // The position is read before anything is pushed; lua_getinfo with "Sl" does not allocate.
  char where[LUA_IDSIZE + 32] = "";
  lua_Debug ar;
  if (lua_getstack(L, level, &ar) && lua_getinfo(L, "Sl", &ar) && ar.currentline > 0) {
    std::snprintf(where, sizeof where, "%s:%d: ", ar.short_src, ar.currentline);
  }
  const std::string& message = err.Message();
  // Without room for the message the raising function's own values are dropped: the error unwinds
  // them anyway, and a C function always keeps LUA_MINSTACK slots.
  if (!lua_checkstack(L, 3)) lua_settop(L, 0);
  Error failed = Protected(L, 0, 1, [&](lua_State* S) {
    lua_pushstring(S, where);
    lua_pushlstring(S, message.data(), message.size());
    lua_concat(S, 2);
    return 1;
  });
  // The interpreter keeps its memory-error text interned from the start, so this push allocates
  // nothing and cannot fail.
  if (failed) lua_pushliteral(L, "not enough memory");
}

Error OpenModule(lua_State* L, const char* name, lua_CFunction opener) {
  return Protected(L, 0, 0, [&](lua_State* S) {
    luaL_requiref(S, name, opener, 0);
    return 0;
  });
}

namespace detail {

Result<int> RunBody(Result<int> (*body)(lua_State*), lua_State* L) {
  try {
    return body(L);
  } catch (const std::exception& e) {
    return Fail(errors::Errorf("internal error: {}", e.what()));
  } catch (...) {
    return Fail(errors::New("internal error: unknown exception"));
  }
}

}  // namespace detail
}  // namespace vexmor::luart
