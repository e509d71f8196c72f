// The cost of a hook run's Lua state (a fresh sandbox with every module opened) and of marshalling a
// 1 MiB JSON document from a script, each next to the stock Lua 5.2 interpreter doing the same in
// the same run: a state with its standard libraries opened, and the same document written by a
// JSON encoder in plain Lua.

#include <memory>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/support/ratio_reporter.h"
#include "pkg/actions/lua/sandbox.h"
#include "platform/luart/state.h"

namespace vexmor::actions::lua {
namespace {

struct NullWriter : OutputWriter {
  void WriteString(std::string_view) override {}
};

// Builds the global doc: a list of records whose JSON text is about 1 MiB, with strings that need
// escaping, numbers of both kinds, nested lists and maps.
constexpr char kDocument[] = R"(
  doc = array({})
  for i = 1, 6380 do
    doc[i] = {id = i, name = 'user-' .. i, score = i * 1.25, active = i % 2 == 0,
              tags = array({'a', 'b <' .. i .. '>'}), address = {city = 'X & Y', zip = tostring(10000 + i)},
              note = 'line "' .. i .. '"\n'}
  end
)";

// A JSON encoder in plain Lua with the same output rules: keys sorted, lists by their marker, HTML
// characters escaped, integers without a fraction, a final line feed.
constexpr char kPlainLuaEncoder[] = R"(
  local escapes = {['"'] = '\\"', ['\\'] = '\\\\', ['\n'] = '\\n', ['\r'] = '\\r', ['\t'] = '\\t',
                   ['<'] = '\\u003c', ['>'] = '\\u003e', ['&'] = '\\u0026'}
  local function escape(c) return escapes[c] or string.format('\\u%04x', c:byte()) end
  local encode
  function encode(v, out)
    local t = type(v)
    if t == 'table' then
      local mt = getmetatable(v)
      if mt and mt._is_array then
        out[#out + 1] = '['
        for i = 1, #v do
          if i > 1 then out[#out + 1] = ',' end
          encode(v[i], out)
        end
        out[#out + 1] = ']'
      else
        local keys = {}
        for k in pairs(v) do keys[#keys + 1] = k end
        table.sort(keys)
        out[#out + 1] = '{'
        for i, k in ipairs(keys) do
          if i > 1 then out[#out + 1] = ',' end
          out[#out + 1] = '"' .. k:gsub('[%c"\\<>&]', escape) .. '":'
          encode(v[k], out)
        end
        out[#out + 1] = '}'
      end
    elseif t == 'string' then
      out[#out + 1] = '"' .. v:gsub('[%c"\\<>&]', escape) .. '"'
    elseif t == 'number' then
      out[#out + 1] = v == math.floor(v) and string.format('%d', v) or string.format('%.17g', v)
    elseif t == 'boolean' then
      out[#out + 1] = tostring(v)
    else
      out[#out + 1] = 'null'
    end
  end
  function marshal(v)
    local out = {}
    encode(v, out)
    return table.concat(out) .. '\n'
  end
  function array(t) return setmetatable(t, {_is_array = true}) end
)";

void Check(Error err) {
  if (err) throw std::runtime_error(err.Message());
}

void RunIn(luart::State& st, std::string_view script) {
  Check(st.Load(script, "=bench"));
  Check(st.Call(0, 0));
}

void Check(lua_State* L, int status) {
  if (status != LUA_OK) throw std::runtime_error(lua_tostring(L, -1));
}

void BM_SandboxState(benchmark::State& state) {
  NullWriter out;
  for (auto _ : state) {
    auto st = luart::State::New(context::Background());
    Check(st ? Error() : st.error());
    Check(OpenSafe(**st, {}, out));
    benchmark::DoNotOptimize(st->get()->L());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_StockState(benchmark::State& state) {
  for (auto _ : state) {
    lua_State* L = luaL_newstate();
    luaL_openlibs(L);
    benchmark::DoNotOptimize(L);
    lua_close(L);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_MarshalJSON(benchmark::State& state) {
  NullWriter out;
  auto st = std::move(*luart::State::New(context::Background(), {.memory_limit = size_t{256} << 20}));
  Check(OpenSafe(*st, {}, out));
  RunIn(*st, kDocument);
  RunIn(*st, "marshal = require('encoding/json').marshal size = #marshal(doc)");
  lua_getglobal(st->L(), "size");
  state.counters["bytes"] = lua_tonumber(st->L(), -1);
  lua_pop(st->L(), 1);
  for (auto _ : state) {
    lua_getglobal(st->L(), "marshal");
    lua_getglobal(st->L(), "doc");
    Check(st->Call(1, 1));
    lua_pop(st->L(), 1);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_MarshalJSONPlainLua(benchmark::State& state) {
  lua_State* L = luaL_newstate();
  luaL_openlibs(L);
  Check(L, luaL_dostring(L, kPlainLuaEncoder));
  Check(L, luaL_dostring(L, kDocument));
  Check(L, luaL_dostring(L, "size = #marshal(doc)"));
  lua_getglobal(L, "size");
  state.counters["bytes"] = lua_tonumber(L, -1);
  lua_pop(L, 1);
  for (auto _ : state) {
    lua_getglobal(L, "marshal");
    lua_getglobal(L, "doc");
    Check(L, lua_pcall(L, 1, 1, 0));
    lua_pop(L, 1);
  }
  state.SetItemsProcessed(state.iterations());
  lua_close(L);
}

BENCHMARK(BM_SandboxState)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StockState)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MarshalJSON)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MarshalJSONPlainLua)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vexmor::actions::lua

int main(int argc, char** argv) {
  return vexmor::bench::RunWithRatios(
      argc, argv,
      {{"fresh sandbox with every module / stock state with its libraries", "BM_SandboxState", "BM_StockState"},
       {"marshal 1 MiB of JSON: encoding/json / plain-Lua encoder", "BM_MarshalJSON", "BM_MarshalJSONPlainLua"}},
      "runs", {"--benchmark_repetitions=5", "--benchmark_enable_random_interleaving=true"});
}
