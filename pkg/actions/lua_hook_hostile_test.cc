// Hostile scripts under the Lua hook: each must end with a Lua error within its deadline and a
// second, hold no more than the state's memory cap and a margin, and leave the process running.
// A binary of its own, so that the sanitizer's quarantine of freed blocks, which would count as
// resident memory, can be kept small here without weakening the other tests.

#include <chrono>
#include <ctime>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "pkg/actions/hook_test_util.h"
#include "pkg/actions/lua_hook.h"
#include "pkg/auth/context.h"
#include "pkg/auth/model/model.h"
#include "platform/luart/state.h"

extern "C" const char* __asan_default_options() { return "quarantine_size_mb=8:max_redzone=256"; }

namespace vexmor::actions {
namespace {

// Resident bytes of the process at its peak since the last ResetPeak.
size_t PeakResident() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

size_t Resident() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct Case {
  const char* name;
  const char* script;
  const char* want;  // in the error's text
};

// Builds big values in steps, so that the memory cap, not one huge request, is what ends them.
constexpr char kPrelude[] = R"(
local function nest(depth, leaf)
  local t = leaf
  for _ = 1, depth do t = {t, t} end
  return t
end
local function many(n, v)
  local t = {}
  for i = 1, n do t[i] = v end
  return t
end
)";

const Case kCases[] = {
    // The debug library holds traceback and getinfo only.
    {"sethook", "debug.sethook()", "attempt to call field 'sethook'"},
    {"registry", "local r = debug.getregistry() r['vexmor.client'] = nil", "attempt to call field 'getregistry'"},
    {"upvalue", "debug.setupvalue(require('formats').delta_client, 1, {})", "attempt to call field 'setupvalue'"},
    {"upvalue join", "debug.upvaluejoin(print, 1, print, 1)", "attempt to call field 'upvaluejoin'"},
    {"metatable", "debug.setmetatable('', {__index = function() end})", "attempt to call field 'setmetatable'"},
    {"getinfo stays", "assert(debug.getinfo(1, 'S').what == 'main') error('end')", "end"},
    {"stdin through debug", "debug.debug()", "attempt to call field 'debug'"},
    {"stdin through io", "io.read()", "attempt to index global 'io'"},
    // The pattern matcher stops at the deadline or its step budget.
    {"backtracking find", "string.find(string.rep('a', 60), string.rep('a*', 40) .. 'b')", ""},
    {"backtracking match", "string.match(string.rep('a', 200000), '.-.-.-b')", ""},
    {"quadratic gmatch", "for _ in string.gmatch(string.rep('a', 300000), '(.-)b') do end", ""},
    {"quadratic gsub", "string.gsub(string.rep('(', 300000), '%b()', '')", ""},
    {"backreference", "string.find(string.rep('a', 300000), '(.*)%1b')", ""},
    {"plain find", "string.find(string.rep('a', 4000000), string.rep('a', 2000000) .. 'b', 1, true)", ""},
    {"caught and retried", "while true do pcall(string.find, string.rep('a', 60), string.rep('a*', 40) .. 'b') end",
     ""},
    {"endless loop", "while true do end", "context deadline exceeded"},
    // string.rep reads its count whole.
    {"rep past int", "local s = string.rep('x', 2^32 + 1) error('got ' .. #s)", "count out of range"},
    {"rep negative past int", "local s = string.rep('x', -2^32 + 1) error('got ' .. #s)", "count out of range"},
    {"rep past cap", "string.rep('x', 2^31 - 1)", "not enough memory"},
    // Memory grown through the interpreter and through every module that builds strings or tables.
    {"tables", "local t = {} while true do t[#t + 1] = {} end", "not enough memory"},
    {"concat", "local s = 'x' while true do s = s .. s end", "not enough memory"},
    {"searchpath", "package.searchpath(string.rep('.', 1000000), string.rep('?', 1000), '.', string.rep('x', 1000))",
     "not enough memory"},
    {"searchpath templates", "package.searchpath(string.rep('a', 100000), string.rep('?;', 2000))",
     "not enough memory"},
    {"require", "package.path = string.rep('?', 100000) require(string.rep('a', 1000))", "not enough memory"},
    {"strings.split", "require('strings').split(string.rep('a', 20000000), '')", "not enough memory"},
    {"strings.replace", "require('strings').replace(string.rep('a', 10000000), '', string.rep('b', 100), -1)",
     "not enough memory"},
    {"json.marshal indent", "require('encoding/json').marshal(nest(12, 1), {indent = string.rep(' ', 100000)})",
     "not enough memory"},
    {"json.marshal escapes", "require('encoding/json').marshal(many(40, string.rep('\\1', 1000000)))",
     "not enough memory"},
    {"json.unmarshal", "require('encoding/json').unmarshal('[' .. string.rep('{},', 10000000) .. '{}]')", ""},
    {"yaml.unmarshal", "require('encoding/yaml').unmarshal(string.rep('- {}\\n', 5000000))", "not enough memory"},
    {"yaml.marshal", "require('encoding/yaml').marshal(nest(22, 'x'))", "memory"},
    {"hex", "require('encoding/hex').encode(string.rep('a', 30000000))", "not enough memory"},
    {"base64", "require('encoding/base64').encode(string.rep('a', 30000000))", "not enough memory"},
    {"regexp", "require('regexp').compile('a?').find_all(string.rep('a', 20000000), -1)", "not enough memory"},
    {"url", "local u = require('net/url') local s = string.rep('\\1', 10000000) while true do s = u.path_escape(s) end",
     "not enough memory"},
    {"path", "require('path').join(string.rep('/', 1000000), table.unpack(many(10000, 'a')))", "not enough memory"},
    {"array", "local t = many(5000000, 'x') while true do t = array(t) end", ""},
    {"sha256", "local d = require('crypto/sha256') local t = {} while true do t[#t + 1] = d.digest(#t .. '') end", ""},
    {"hmac", "local h = require('crypto/hmac') local t = {} while true do t[#t + 1] = h.sign_sha256(#t .. '', 'k') end",
     ""},
    {"aes",
     "local a = require('crypto/aes') local s = 'x' while true do s = a.encryptCBC(string.rep('k', 16), s .. s) end",
     "not enough memory"},
    {"aes decrypt", "require('crypto/aes').decryptCBC(string.rep('k', 16), string.rep('a', 40000000))", ""},
    {"z85",
     "local z = require('encoding/z85enc') local s = '0' while true do s = select(2, z.decode_uuid(s .. s .. "
     "string.rep('0', 20))) end",
     "not enough memory"},
    {"uuid", "local u = require('uuid') local t = {} while true do t[#t + 1] = u.new() end", ""},
    {"time.format", "require('time').format(0, string.rep('Monday MST ', 5000000), 'Asia/Kolkata')",
     "not enough memory"},
    {"time.parse", "require('time').parse('2006', string.rep('\\128', 15000000))", "not enough memory"},
    {"time.parse layout", "require('time').parse(string.rep('\\128', 15000000), '2006')", "not enough memory"},
    // Below the size check the failure message quotes every byte; handing a message that long to
    // the script may then run out of memory.
    {"time.parse quoted", "require('time').parse('2006', string.rep('\\128', 3000000))", ""},
    // A root with ever more children of eight bytes each: the footer, its decoded elements and the
    // schema tree built from them all live outside the interpreter, retried under pcall.
    {"parquet schema",
     "local P = require('encoding/parquet') "
     "local function varint(n) local s = '' while n >= 128 do "
     "s = s .. string.char(n % 128 + 128) n = math.floor(n / 128) end return s .. string.char(n) end "
     "local function le32(n) local s = '' for _ = 1, 4 do s = s .. string.char(n % 256) n = math.floor(n / 256) end "
     "return s end "
     "local n = 65536 while true do "
     "local footer = '\\21\\2\\25\\252' .. varint(n + 1) .. '\\72\\1m\\21' .. varint(2 * n) .. '\\0' .. "
     "string.rep('\\21\\2\\37\\2\\24\\1a\\0', n) .. '\\22\\0\\25\\12\\0' "
     "pcall(P.get_schema, 'PAR1' .. footer .. le32(#footer) .. 'PAR1') "
     "n = math.floor(n * 1.25) end",
     ""},
};

std::chrono::nanoseconds ProcessCPU() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

TEST(LuaHookHostileTest, EveryScriptEndsInErrorWithinDeadlineAndCap) {
  TestEvent event;
  const size_t cap = luart::Options{}.memory_limit;
  constexpr auto kDeadline = std::chrono::seconds(2);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto hook = Build<LuaHook>(kHookTypeLua, {{"script", std::string(kPrelude) + c.script}});
    ASSERT_TRUE(hook);
    auto user = std::make_shared<auth::model::User>();
    user->Username = "mallory";
    auto [ctx, cancel] = context::WithTimeout(auth::WithUser(context::Background(), user), kDeadline);
    const size_t before = Resident();
    ResetPeak();
    const auto start = std::chrono::steady_clock::now();
    const auto cpu_start = ProcessCPU();
    std::string out;
    Error err = (*hook)->Run(ctx, event.record, out);
    const auto took = std::chrono::steady_clock::now() - start;
    const auto cpu = ProcessCPU() - cpu_start;
    cancel();
    if (!err) {
      ADD_FAILURE() << "the script ended without an error";
      continue;
    }
    EXPECT_NE(err.Message().find(c.want), std::string::npos) << err.Message();
    // The work a script gets done before it is stopped is measured in processor time, which a
    // machine busy with other tests does not stretch the way it stretches the wall clock; the wall
    // clock only has to show that nothing waits past the deadline for long.
    EXPECT_LT(cpu, kDeadline + std::chrono::seconds(1)) << err.Message();
    EXPECT_LT(took, kDeadline + std::chrono::seconds(30)) << err.Message();
    const size_t peak = PeakResident();
    EXPECT_LT(peak > before ? peak - before : 0, cap + (size_t{64} << 20)) << err.Message();
  }
}

}  // namespace
}  // namespace vexmor::actions
