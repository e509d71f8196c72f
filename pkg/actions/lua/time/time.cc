#include "pkg/actions/lua/time/time.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "pkg/actions/lua/time/layout.h"
#include "pkg/actions/lua/util/args.h"
#include "pkg/actions/lua/util/push.h"
#include "platform/luart/protect.h"
#include "platform/luart/state.h"

namespace vexmor::actions::lua::time {
namespace {

constexpr std::string_view kISOLayout = "2006-01-02T15:04:05-07:00";
constexpr int64_t kNanosPerSecond = 1'000'000'000;

// A Lua number as a count of nanoseconds, truncated; NaN and values beyond the int64 range become
// its minimum, as a hardware conversion does.
int64_t Nanos(lua_Number n) {
  if (!(n >= -9223372036854775808.0 && n < 9223372036854775808.0)) return INT64_MIN;
  return static_cast<int64_t>(n);
}

double Now() {
  return static_cast<double>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

Result<int> Formatted(lua_State* L, lua_Number t, std::string_view layout, std::string_view zone_name) {
  auto zone = LoadZone(zone_name);
  if (!zone) return Fail(zone.error());
  // Whole seconds: the fraction is dropped, so fraction elements print zeros.
  return util::DeepPush(L, Format(Nanos(t) / kNanosPerSecond, 0, **zone, layout));
}

int NowFunction(lua_State* L) {
  lua_pushnumber(L, Now());
  return 1;
}

Result<int> FormatFunction(lua_State* L) {
  const lua_Number t = luaL_checknumber(L, 1);
  size_t layout_len = 0, zone_len = 0;
  const char* layout = luaL_checklstring(L, 2, &layout_len);
  const char* zone = luaL_checklstring(L, 3, &zone_len);
  return Formatted(L, t, std::string_view(layout, layout_len), std::string_view(zone, zone_len));
}

Result<int> FormatISOFunction(lua_State* L) {
  const lua_Number t = luaL_checknumber(L, 1);
  size_t zone_len = 0;
  const char* zone = luaL_optlstring(L, 2, "UTC", &zone_len);
  return Formatted(L, t, kISOLayout, std::string_view(zone, zone_len));
}

// Blocks for the duration, but no longer than the hook run may last: a cancelled or expired run
// wakes it, and the state's count hook then ends the script.
int SleepFunction(lua_State* L) {
  const int64_t d = Nanos(luaL_checknumber(L, 1));
  // Capped at about 146 years, so that the deadline computed from it cannot overflow.
  if (d > 0) luart::State::Of(L).context().WaitFor(std::chrono::nanoseconds(std::min<int64_t>(d, INT64_MAX / 2)));
  return 0;
}

int SinceFunction(lua_State* L) {
  const lua_Number t = luaL_checknumber(L, 1);
  lua_pushnumber(L, Now() - t);
  return 1;
}

int AddFunction(lua_State* L) {
  const lua_Number t = luaL_checknumber(L, 1);
  luaL_checktype(L, 2, LUA_TTABLE);
  uint64_t sum = static_cast<uint64_t>(Nanos(t));  // wraps like a 64-bit count
  constexpr std::pair<const char*, int64_t> kUnits[] = {
      {"hour", 3600 * kNanosPerSecond}, {"minute", 60 * kNanosPerSecond}, {"second", kNanosPerSecond}};
  for (const auto& [name, unit] : kUnits) {
    lua_getfield(L, 2, name);
    if (!lua_isnil(L, -1)) {
      int is_number = 0;
      const lua_Number number = lua_tonumberx(L, -1, &is_number);
      if (!is_number) return luaL_error(L, "time: add: %s must be a number, got %s", name, luaL_typename(L, -1));
      const auto n = util::WholeInteger(number);
      if (!n) return luaL_error(L, "time: add: %s has no integer representation", name);
      sum += static_cast<uint64_t>(*n) * static_cast<uint64_t>(unit);
    }
    lua_pop(L, 1);
  }
  lua_pushnumber(L, static_cast<lua_Number>(static_cast<int64_t>(sum)));
  return 1;
}

Result<int> Parsed(lua_State* L, std::string_view layout, std::string_view text) {
  // A failed parse quotes the value and the layout twice each, every byte as up to four: that
  // text is built natively before the script sees it, so it must fit what the state may still hold.
  if (Error err = util::CheckRoom(L, 8 * (layout.size() + text.size()) + 128)) return Fail(err);
  auto t = Parse(layout, text);
  if (!t) return Fail(t.error());
  lua_pushnumber(L, static_cast<lua_Number>(*t));  // owns nothing that a raise could skip
  return 1;
}

Result<int> ParseFunction(lua_State* L) {
  size_t layout_len = 0, text_len = 0;
  const char* layout = luaL_checklstring(L, 1, &layout_len);
  const char* text = luaL_checklstring(L, 2, &text_len);
  return Parsed(L, std::string_view(layout, layout_len), std::string_view(text, text_len));
}

Result<int> ParseISOFunction(lua_State* L) {
  size_t text_len = 0;
  const char* text = luaL_checklstring(L, 1, &text_len);
  return Parsed(L, kISOLayout, std::string_view(text, text_len));
}

int OpenTime(lua_State* L) {
  const luaL_Reg functions[] = {
      {"now", NowFunction},
      {"format", luart::Function<FormatFunction>},
      {"format_iso", luart::Function<FormatISOFunction>},
      {"sleep", SleepFunction},
      {"since", SinceFunction},
      {"add", AddFunction},
      {"parse", luart::Function<ParseFunction>},
      {"parse_iso", luart::Function<ParseISOFunction>},
      {nullptr, nullptr},
  };
  luaL_newlib(L, functions);
  return 1;
}

}  // namespace

Error Open(lua_State* L) { return luart::OpenModule(L, "time", OpenTime); }

}  // namespace vexmor::actions::lua::time
