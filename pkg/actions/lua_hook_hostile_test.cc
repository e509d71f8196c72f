// Hostile scripts under the Lua hook: each must end with a Lua error within its deadline and a
// second, hold no more than the state's memory cap and a margin, and leave the process running.
// A binary of its own, so that the sanitizer's quarantine of freed blocks, which would count as
// resident memory, can be kept small here without weakening the other tests.

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>
#include <fstream>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pkg/actions/hook_test_util.h"
#include "pkg/actions/lua_hook.h"
#include "pkg/auth/context.h"
#include "pkg/auth/model/model.h"
#include "platform/luart/state.h"
#include "test/httptest/scripted_server.h"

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
    {"gcloud credentials",
     "require('gcloud').gs_client('{\"a\": [' .. string.rep('{},', 3000000) .. '{}]}')"
     ".write_fuse_symlink('a', 'gs://b/o', {})",
     "not enough memory"},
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

// Runs the script of c after prelude under a hook built with config: it must end with an error
// holding c.want, within the deadline and the cap.
void ExpectErrorWithinDeadlineAndCap(const Case& c, const std::string& prelude, const Config& config = {}) {
  SCOPED_TRACE(c.name);
  TestEvent event;
  const size_t cap = luart::Options{}.memory_limit;
  constexpr auto kDeadline = std::chrono::seconds(2);
  auto hook = Build<LuaHook>(kHookTypeLua, {{"script", prelude + c.script}}, config);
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
    return;
  }
  // A script that grows memory may meet its deadline first on a machine busy with other tests;
  // the cap is then still checked below, through the peak of the process.
  const bool deadline_first = err.Message().find("context deadline exceeded") != std::string::npos;
  if (!deadline_first || std::string_view(c.want).find("memory") == std::string_view::npos) {
    EXPECT_NE(err.Message().find(c.want), std::string::npos) << err.Message();
  }
  // The work a script gets done before it is stopped is measured in processor time, which a
  // machine busy with other tests stretches far less than the wall clock (page faults of a
  // growing state still cost more there, hence the margin); the wall clock only has to show that
  // nothing waits past the deadline for long. A matcher that ignored the deadline ran 28 s.
  EXPECT_LT(cpu, kDeadline + std::chrono::seconds(3)) << err.Message();
  EXPECT_LT(took, kDeadline + std::chrono::seconds(30)) << err.Message();
  const size_t peak = PeakResident();
  EXPECT_LT(peak > before ? peak - before : 0, cap + (size_t{64} << 20)) << err.Message();
}

TEST(LuaHookHostileTest, EveryScriptEndsInErrorWithinDeadlineAndCap) {
  for (const Case& c : kCases) ExpectErrorWithinDeadlineAndCap(c, kPrelude);
}

// A peer of the network modules that answers every request with more than a script may hold: an
// endless chunked body, a body declared at 2 GiB, or (to the JSON clients) a document within their
// size limits whose tree would cost many times its text. It stops sending once the client hangs up,
// and after 4 GiB at most.
class HugeAnswers {
 public:
  std::string URL() const { return server_.URL(); }

 private:
  static bool SendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // The rest of the request, so that closing the connection does not reset what was sent.
  static void SkipBody(int fd, const std::string& head) {
    std::string lower = head;
    std::ranges::transform(lower, lower.begin(), [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    const size_t at = lower.find("content-length:");
    size_t left = at == std::string::npos ? 0 : std::stoull(lower.substr(at + 15));
    char buf[4096];
    while (left > 0) {
      const ssize_t n = ::read(fd, buf, std::min(left, sizeof buf));
      if (n <= 0) return;
      left -= static_cast<size_t>(n);
    }
  }
  // One JSON document: open, then "{}," repeated to about size bytes, then close.
  static void SendTree(int fd, std::string_view open, std::string_view close, size_t size) {
    const std::string chunk = [] {
      std::string c;
      for (int i = 0; i < 20000; ++i) c += "{},";
      return c;
    }();
    const size_t chunks = size / chunk.size();
    const size_t length = open.size() + chunks * chunk.size() + 2 + close.size();
    if (!SendAll(fd, fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n",
                                 length)) ||
        !SendAll(fd, open)) {
      return;
    }
    for (size_t i = 0; i < chunks; ++i) {
      if (!SendAll(fd, chunk)) return;
    }
    SendAll(fd, std::string("{}") + std::string(close));
  }
  static void Answer(int fd) {
    const std::string head = test::httptest::ScriptedServer::ReadHead(fd);
    SkipBody(fd, head);
    if (head.find("AWSGlue.GetTable") != std::string::npos) {
      return SendTree(fd, R"({"Table":{"Name":"t","StorageDescriptor":{"Columns":[)", "]}}}", size_t{6} << 20);
    }
    // Smaller: the whole document is parsed, which takes a sanitizer build about a second a MiB.
    if (head.find("/unity-catalog/") != std::string::npos) {
      return SendTree(fd, R"({"name":"s","results":[)", "]}", size_t{3} << 19);
    }
    const bool declared = head.find("/declared") != std::string::npos;
    if (!SendAll(fd, declared ? "HTTP/1.1 200 OK\r\nContent-Length: 2147483648\r\n\r\n"
                              : "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")) {
      return;
    }
    const std::string data(size_t{64} << 10, 'x');
    const std::string piece = declared ? data : fmt::format("{:x}\r\n{}\r\n", data.size(), data);
    for (size_t sent = 0; sent < (size_t{4} << 30); sent += data.size()) {
      if (!SendAll(fd, piece)) return;
    }
  }

  test::httptest::ScriptedServer server_{Answer};
};

// Each module reads a peer's answer at the script's request: the answer's size or shape must end
// the call in an error (never a result cut short) before it costs more than the state may hold.
const Case kNetworkCases[] = {
    {"http endless", "require('net/http').request(URL .. '/endless')", "larger than"},
    {"http declared", "require('net/http').request(URL .. '/declared')", "larger than"},
    // The bound is what the state may still allocate, not its whole cap.
    {"http endless, state mostly used",
     "local t = {} for i = 1, 50 do t[i] = string.rep(string.char(64 + i % 26), 1000000) .. i end "
     "require('net/http').request(URL)",
     "larger than"},
    {"s3 get_object", "require('aws').s3_client('AK', 'SK', 'r', URL).get_object('bkt', 'k')", "larger than"},
    {"s3 list_objects", "require('aws').s3_client('AK', 'SK', 'r', URL).list_objects('bkt')", "larger than"},
    {"s3 delete_recursive", "require('aws').s3_client('AK', 'SK', 'r', URL).delete_recursive('bkt', 'p/')",
     "larger than"},
    {"glue get_table", "require('aws').glue_client('AK', 'SK', 'r', URL).get_table('db', 't')", "not enough memory"},
    // The schema's name is all that is read of the answer; the rest costs nothing however it is shaped.
    {"databricks", "error('schema ' .. require('databricks').client(URL, 'token').create_schema('s', 'c'))",
     "schema s"},
};

TEST(LuaHookHostileTest, NetworkModulesRefuseHugeAnswersWithinDeadlineAndCap) {
  HugeAnswers peer;
  Config config;
  config.lua.net_http_enabled = true;
  for (const Case& c : kNetworkCases) {
    ExpectErrorWithinDeadlineAndCap(c, std::string(kPrelude) + "local URL = '" + peer.URL() + "'\n", config);
  }
}

}  // namespace
}  // namespace vexmor::actions
