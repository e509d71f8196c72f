#include "pkg/actions/lua/encoding/json/json.h"

#include "pkg/actions/lua/util/pull.h"
#include "pkg/actions/lua/util/push.h"
#include "platform/luart/protect.h"
#include "platform/luart/state.h"

namespace vexmor::actions::lua::encoding::json {
namespace {

// Pushes the result, or hands its error to luart::Function, which raises it with the position of
// the calling Lua code; every result of the module goes through here.
template <typename T>
Result<int> Check(lua_State* L, Result<T> value) {
  if (!value) return Fail(value.error());
  return util::DeepPush(L, *value);
}

// A table argument, or nil (JSON null) when the argument is nil; a missing one is an error.
// native_bytes receives what the value takes natively.
Result<util::Value> ValueArgument(lua_State* L, int index, size_t* native_bytes) {
  if (lua_type(L, index) == LUA_TNIL) return util::Value();
  return util::PullTable(L, index, native_bytes);
}

struct Layout {
  std::string prefix, indent;
};

Result<Layout> Options(lua_State* L) {
  Layout layout;
  if (lua_isnoneornil(L, 2)) return layout;
  auto options = util::PullTable(L, 2);
  if (!options) return Fail(options.error());
  const auto* map = options->get_if<util::Map>();
  if (map == nullptr) return Fail(errors::New("json: options must be a table of named entries, not a list"));
  for (auto [name, field] : {std::pair{"prefix", &layout.prefix}, std::pair{"indent", &layout.indent}}) {
    const auto it = map->find(name);
    if (it == map->end()) continue;
    const auto* text = it->second.get_if<std::string>();
    if (text == nullptr) return Fail(errors::Errorf("json: option {} must be a string", name));
    *field = *text;
  }
  return layout;
}

Result<int> MarshalFunction(lua_State* L) {
  size_t value_bytes = 0;
  auto value = ValueArgument(L, 1, &value_bytes);
  if (!value) return Fail(value.error());
  auto layout = Options(L);
  if (!layout) return Fail(layout.error());
  // The value and its text are alive together, both outside the interpreter's accounting.
  return Check(L, Marshal(*value, layout->prefix, layout->indent, util::RoomBeside(L, value_bytes)));
}

Result<int> UnmarshalFunction(lua_State* L) {
  size_t len = 0;
  const char* text = luaL_checklstring(L, 1, &len);
  return Check(L, Unmarshal(std::string_view(text, len), luart::State::Of(L).memory_headroom()));
}

int OpenJSON(lua_State* L) {
  const luaL_Reg functions[] = {
      {"marshal", luart::Function<MarshalFunction>},
      {"unmarshal", luart::Function<UnmarshalFunction>},
      {nullptr, nullptr},
  };
  luaL_newlib(L, functions);
  return 1;
}

}  // namespace

Error Open(lua_State* L) { return luart::OpenModule(L, "encoding/json", OpenJSON); }

}  // namespace vexmor::actions::lua::encoding::json
