/*
 * Carries values and calls between C++ and the running Lua call. Each function pushes what it
 * needs, then works inside a protected body where stack indexes start again at 1. Results are kept
 * in variables outside that body. The transformer and the writer share one failure record, and
 * whichever fails first silences both.
 */
#include "pkg/actions/lua/vexmor/catalogexport/deltaexport/lua_bridge.h"

#include <fmt/format.h>

#include "platform/fspath/fspath.h"
#include "platform/luart/protect.h"

namespace vexmor::actions::lua::vexmor::catalogexport::deltaexport {

Result<std::vector<std::string>> pullStringSlice(lua_State* L, int idx) {
  std::vector<std::string> out;
  if (!lua_istable(L, idx)) return out;
  lua_pushvalue(L, idx);
  // The body owns nothing: each text goes straight into the caller's vector.
  Error err = luart::Protected(L, 1, 0, [&out](lua_State* S) {
    const size_t n = lua_rawlen(S, 1);
    for (size_t i = 1; i <= n; ++i) {
      lua_rawgeti(S, 1, static_cast<int>(i));
      size_t len = 0;
      // The type is checked first because lua_tolstring turns a number into a string in place;
      // here that changes the copy on the stack, not the table.
      const char* s =
          lua_type(S, -1) == LUA_TSTRING || lua_type(S, -1) == LUA_TNUMBER ? lua_tolstring(S, -1, &len) : nullptr;
      if (s == nullptr)
        out.emplace_back();
      else
        out.emplace_back(s, len);
      lua_pop(S, 1);
    }
    return 0;
  });
  if (err) return Fail(err);
  return out;
}

Error luaPrint(lua_State* L, std::string_view text) {
  return luart::Protected(L, 0, 0, [text](lua_State* S) {
    lua_getglobal(S, "print");
    if (!lua_isfunction(S, -1)) return 0;
    lua_pushlstring(S, text.data(), text.size());
    lua_call(S, 1, 0);
    return 0;
  });
}

pathTransformer pullPathTransformer(lua_State* L, int idx, std::shared_ptr<luaCallFailure> failure) {
  if (!lua_isfunction(L, idx)) return nullptr;
  return [L, idx, failure = std::move(failure)](std::string_view path) -> std::string {
    std::string result;
    if (failure->err) return result;
    if (!lua_checkstack(L, 1)) {
      failure->err = errors::New("path transformer: Lua stack exhausted");
      return result;
    }
    // The function is copied to the top as the body's single argument, since idx means nothing
    // inside it.
    lua_pushvalue(L, idx);
    failure->err = luart::Protected(L, 1, 0, [path, &result](lua_State* S) {
      lua_pushvalue(S, 1);
      lua_pushlstring(S, path.data(), path.size());
      lua_call(S, 1, 1);
      size_t len = 0;
      const int type = lua_type(S, -1);
      const char* s = type == LUA_TSTRING || type == LUA_TNUMBER ? lua_tolstring(S, -1, &len) : nullptr;
      if (s != nullptr) result.assign(s, len);
      return 0;
    });
    return result;
  };
}

Error luaExportWriter::WriteFile(std::string_view path, std::string_view data) {
  if (failure_->err) return failure_->err;
  const std::string key = keyPrefix_.empty() ? fspath::CleanPath(path) : fspath::JoinPath({keyPrefix_, path});
  // Protected is reached with one more value on the stack, so room for it is made sure of here.
  if (!lua_checkstack(l_, 1)) return failure_->err = errors::New("write_object: Lua stack exhausted");
  lua_pushvalue(l_, fnIdx_);
  Error err = luart::Protected(l_, 1, 0, [this, &key, data](lua_State* S) {
    lua_pushvalue(S, 1);
    lua_pushlstring(S, bucket_.data(), bucket_.size());
    lua_pushlstring(S, key.data(), key.size());
    lua_pushlstring(S, data.data(), data.size());
    lua_call(S, 3, 0);
    return 0;
  });
  // The error is recorded as well as returned: the exporter may wrap the returned one, while the
  // record keeps the script's own text.
  if (err) failure_->err = err;
  return err;
}

}  // namespace vexmor::actions::lua::vexmor::catalogexport::deltaexport
