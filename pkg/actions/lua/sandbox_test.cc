/*
 * Runs Lua scripts in the sandbox and checks what they leave behind: error text, printed output,
 * time taken and memory held. Open builds the state and must come before Run, which returns the
 * script's error text, empty on success, while out_ collects what print writes. Tests that need a
 * separate deadline, memory cap or clean state call Open again for each case. Two tests take their
 * expected results from a reference instead of fixed text: the stock lua5.2 program, or a second
 * state holding the interpreter's own libraries.
 */
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "pkg/actions/lua/sandbox_test_util.h"
#include "platform/luart/protect.h"
#include "test/peer/peer.h"

namespace vexmor::actions::lua {
namespace {

using namespace std::chrono_literals;

TEST_F(SandboxTest, GlobalsAndLoadedAreExactlyTheSandboxes) {
  Open();
  // The names are sorted because pairs visits keys in no fixed order; without that the comparison
  // below could fail from one run to the next.
  EXPECT_EQ(Run(R"(
    local names = {}
    for k in pairs(_G) do names[#names + 1] = k end
    table.sort(names)
    print(table.concat(names, ' '))
    names = {}
    for k in pairs(package.loaded) do names[#names + 1] = k end
    table.sort(names)
    print(table.concat(names, ' '))
  )"),
            "");
  // The first line of output lists the globals, the second the loaded modules. Both are compared
  // whole, so adding or dropping a library or module means changing this text. Modules such as
  // regexp belong in the second line only, because scripts reach them through require and not
  // through a global.
  EXPECT_EQ(
      out_.Text(),
      "_G _VERSION array assert bit32 collectgarbage debug error getmetatable ipairs load math next package "
      "pairs pcall print rawequal rawget rawlen rawset require select setmetatable string table tonumber "
      "tostring type xpcall\n"
      "_G aws azure bit32 crypto/aes crypto/hmac crypto/sha256 databricks debug encoding/base64 encoding/hex "
      "encoding/json encoding/parquet encoding/yaml encoding/z85enc formats gcloud hook math net/url package path "
      "regexp string strings table time uuid\n");
}

// The number cases sit on the edges of the 64-bit range: with an explicit base 10,
// '9223372036854775808' is 2^63, one past the largest signed value, and gives nil, while
// '-9223372036854775808' still fits and gives -2^63.
TEST_F(SandboxTest, ScriptsSeeTheSafeBaseLibrary) {
  // The cases share one state, and a late one assigns to the global tostring, which print relies
  // on. A new case that prints or calls tostring belongs before it.
  Open();
  // Each script succeeds, or fails with exactly the given text.
  const std::pair<const char*, const char*> cases[] = {
      {"assert(dofile == nil and loadfile == nil and io == nil and os == nil and coroutine == nil)", ""},
      {"assert(loadstring == nil and unpack == nil and module == nil)", ""},
      {"assert(_VERSION == 'Lua 5.2' and _G._G == _G)", ""},
      {"assert(debug.sethook == nil and debug.traceback ~= nil)", ""},
      {"assert(collectgarbage('stop') == -1 and collectgarbage() == 0 and collectgarbage('step') == true)", ""},
      {"local k, b = collectgarbage('count') assert(k > 0 and b >= 0 and b <= 1023 and b % 1 == 0)", ""},
      {"collectgarbage('count', 'x')", "t:1: bad argument #2 to 'collectgarbage' (number expected, got string)"},
      {"assert(select('#') == 0 and select(-1, 'a', 'b') == 'b' and select('#', select(5, 'a')) == 0)", ""},
      {"select(0)", "t:1: bad argument #1 to 'select' (index out of range)"},
      {"select('')", "t:1: bad argument #1 to 'select' (number expected, got string)"},
      {"assert(tonumber(' ff ', 16) == 255 and tonumber('-z', 36) == -35)", ""},
      {"assert(tonumber('1e3', 10) == nil and tonumber('9223372036854775808', 10) == nil)", ""},
      {"assert(tonumber('-9223372036854775808', 10) == -2^63 and tonumber('+7', 8) == 7)", ""},
      {"assert(tonumber('0x10') == 16 and tonumber('x') == nil and tonumber(' 12 ') == 12)", ""},
      {"tonumber('1', 37)", "t:1: bad argument #2 to 'tonumber' (base out of range)"},
      {"tonumber()", "t:1: bad argument #1 to 'tonumber' (value expected)"},
      {"load(function() return {} end)", "t:1: reader function must return a string"},
      {"load(function() return true end)", "t:1: reader function must return a string"},
      {"local parts = {'return ', 4, 2} local f = load(function() return table.remove(parts, 1) end) "
       "assert(f() == 42)",
       ""},
      {"local f, e = load('x =') assert(f == nil and e == [[[string \"x =\"]:1: unexpected symbol near <eof>]], e)",
       ""},
      {"local env = {} load('x = 1', 'c', 't', env)() assert(env.x == 1 and x == nil)", ""},
      {"load('x = 1', 'c', 't', nil)()", "[string \"c\"]:1: attempt to index upvalue '_ENV' (a nil value)"},
      {"local f, e = load(string.dump(function() end)) assert(f == nil and e:find('attempt to load a binary chunk'))",
       ""},
      {"local f, e = load(string.dump(function() end), 'b', 'b') assert(f == nil, e)", ""},
      {"setmetatable({}, 1)", "t:1: bad argument #2 to 'setmetatable' (nil or table expected)"},
      {"local t = setmetatable({}, {__metatable = 'locked'}) assert(getmetatable(t) == 'locked') setmetatable(t, {})",
       "t:1: cannot change a protected metatable"},
      {"rawlen(1)", "t:1: bad argument #1 to 'rawlen' (table or string expected)"},
      {"xpcall(print)", "t:1: bad argument #2 to 'xpcall' (value expected)"},
      {"tostring = function() return {} end print(1)", "t:1: 'tostring' must return a string to 'print'"},
      {"error('plain', 0)", "plain"},
      {"error('with position')", "t:1: with position"},
  };
  for (const auto& [script, error] : cases) {
    EXPECT_EQ(Run(script), error) << script;
  }
}

TEST_F(SandboxTest, PrintWritesEachPieceSeparately) {
  Open();
  ASSERT_EQ(Run("print() print(true, nil) print('a', 1, nil)"), "");
  // Compares the list of writes and not the joined text, which would look the same if print sent a
  // whole line at once. For example, print(true, nil) must arrive as four writes: the value, a
  // tab, the value, a newline.
  EXPECT_EQ(out_.writes,
            (std::vector<std::string>{"\n", "true", "\t", "nil", "\n", "a", "\t", "1", "\t", "nil", "\n"}));
}

TEST_F(SandboxTest, HostileScriptsEndWithTheirErrors) {
  struct Case {
    const char* script;
    const char* message;
    // Long enough that the memory and stack cases reach their own error well before the deadline.
    // The endless loops set a short time instead, since the deadline is the error they wait for.
    std::chrono::milliseconds time = 10s;
  };
  // The collectgarbage case expects the deadline and not a memory error, so the loop's dead tables
  // must still be reclaimed after 'stop'. In the pcall case the deadline error has to end the
  // script even though pcall catches errors inside an endless loop. The nested braces fail in
  // load, which returns its message, so the script raises it again with level 0 to leave it
  // unprefixed.
  const Case cases[] = {
      {"local s = 'x' while true do s = s .. s end", "not enough memory"},
      {"local t = {} while true do t[#t + 1] = ('x'):rep(1000) .. #t end", "not enough memory"},
      {"local function f(n) return f(n + 1) + 1 end f(1)", "stack overflow"},
      {"local f, e = load('return ' .. ('{'):rep(10000) .. ('}'):rep(10000)) error(e, 0)", "too many C levels"},
      {"collectgarbage('stop') while true do local _ = {} end", "context deadline exceeded", 300ms},
      {"while true do pcall(function() while true do end end) end", "context deadline exceeded", 300ms},
  };
  for (const auto& [script, message, time] : cases) {
    // The clock starts here, so each case gets a context of its own; a shared one would have run
    // out for the cases after the first deadline.
    auto [ctx, cancel] = context::WithTimeout(context::Background(), time);
    // A new state capped at 64 MiB, so that memory or an expired deadline left by one script
    // cannot decide the result of the next.
    Open(ctx, {}, size_t{64} << 20);
    const std::string got = Run(script);
    // Searches for the message inside the text because the position before it differs between
    // cases.
    EXPECT_NE(got.find(message), std::string::npos) << script << ": " << got;
    // The cap must hold after the failure as well, whatever error ended the script.
    EXPECT_LE(st_->memory_in_use(), st_->memory_limit());
  }
}

// The interpreter's integer conversion keeps the low 32 bits of a number past the int range; our
// modules read such numbers whole and refuse those past the 64-bit range.
TEST_F(SandboxTest, IntegerArgumentsAreReadWhole) {
  // Each value is picked so that a cut to 32 bits would show: 2^32 + 1 would become 1, and replace
  // would return 'baa' instead of 'bbb', while find_all would return one match instead of three.
  // Likewise 2^32 + 2 would turn into the valid base 2. Fractions are cut toward zero, so 2.9
  // replaces two letters.
  const std::pair<const char*, const char*> cases[] = {
      {"assert(require('strings').replace('aaa', 'a', 'b', 2^32 + 1) == 'bbb')", ""},
      {"assert(#require('regexp').compile('a').find_all('aaa', 2^32 + 1) == 3)", ""},
      {"assert(require('time').add(0, {second = 2^32 + 1}) == (2^32 + 1) * 1e9)", ""},
      {"assert(require('strings').replace('aaa', 'a', 'b', 2.9) == 'bba')", ""},
      {"assert(tonumber('10', 2^32 + 2) == 2)", "base out of range"},
      {"require('strings').replace('a', 'a', 'b', 2^63)",
       "bad argument #4 to 'replace' (number has no integer representation)"},
      {"require('regexp').compile('a').find_all('a', 0/0)", "number has no integer representation"},
      {"require('time').add(0, {hour = 1/0})", "time: add: hour has no integer representation"},
      {"collectgarbage('collect', -2^64)", "number has no integer representation"},
      {"string.rep('x', 2^32 + 1)", "count out of range"},
      {"string.rep('x', 0/0)", "number has no integer representation"},
  };
  for (const auto& [script, message] : cases) {
    Open();
    const std::string got = Run(script);
    // An empty message means the script must succeed, and that needs an exact comparison: a search
    // for an empty string finds it in any text, so a failing script would pass.
    if (*message == '\0') {
      EXPECT_EQ(got, "") << script;
    } else {
      EXPECT_NE(got.find(message), std::string::npos) << script << ": " << got;
    }
  }
}

// Behaviour the interpreter owns, compared with the stock lua5.2 interpreter on the same lines.
// (Argument errors of base functions called through pcall are left out: the interpreter names the
// function by a search of the loaded tables whose order varies from run to run.)
TEST_F(SandboxTest, InterpreterBehaviourMatchesTheStockInterpreter) {
  // The shell's exit status is zero only when the program is found on the path; the redirection
  // keeps the lookup out of the test's output.
  if (std::system("command -v lua5.2 >/dev/null 2>&1") != 0) {
    VEXMOR_SKIP_WITHOUT_PEER() << "lua5.2 not installed; scripts/install-deps installs it";
  }
  // Every line must print the same text in any process, so no table or function address may
  // appear; that is why type(print) is shown and not print itself. The length of a table with a
  // hole may be either 2 or 4, so the script prints only whether it is at least 2.
  const char* script = R"(
    print(select(2, 'a', 'b', 'c'))
    print(pcall(error, 'x', 0))
    print(pcall(error))
    print(pcall(rawget, {}, nil))
    print(xpcall(error, function(m) return 'handled: ' .. m end, 'oops', 0))
    print(string.format('%5.2f|%d|%q', 3.14159, 42, 'a\nb'))
    print(tostring(1e15), tostring(2^53), 1/0, -1/0, 0/0 ~= 0/0, 3 % -2)
    print(#'abc', ('x'):rep(3, ','), string.find('hello', 'l+'), ('%d'):format(3.0))
    print(bit32.band(0xff, 0x0f), bit32.lshift(1, 31), bit32.bnot(0), bit32.arshift(-8, 1))
    print(table.concat({1, 2, 3}, ','), table.unpack({1, 2, 3}), select('#', table.unpack({}, 1, 3)))
    print(math.floor(-3.5), math.max(1, 5, 3), math.fmod(7, 3), math.huge, -math.huge)
    print(next({}), type(print), rawequal('a', 'a'), rawlen({1, 2, nil, 4}) >= 2)
    local t = setmetatable({}, {__index = function(_, k) return k .. '!' end, __tostring = function() return 'T' end})
    print(t.x, tostring(t), pcall(string.rep))
    local mt = {__pairs = function(t) return function(_, k) if not k then return 1, 'one' end end, t, nil end}
    for k, v in pairs(setmetatable({}, mt)) do print(k, v) end
    print(pcall(function() local x = nil; return x.y end))
    print(string.gsub('hello world', 'o', '0'), string.match('key=val', '(%w+)=(%w+)'))
    print(tonumber('10'), tonumber('  0x1p4  '), tonumber('1e1'), tonumber(''), tonumber('z', 36))
    print(pcall(string.char, 256), string.byte('A'), ('abc'):upper(), ('  x  '):len())
  )";
  Open();
  Error err = RunError(script);
  // Stops here on failure, since output cut short by an error would only give a misleading
  // difference below.
  ASSERT_FALSE(err) << err.Message();

  // The process id in the file name keeps test processes running at the same time from overwriting
  // each other's script.
  const auto dir = std::filesystem::temp_directory_path();
  const auto path = dir / ("sandbox_crosscheck_" + std::to_string(::getpid()) + ".lua");
  { std::ofstream(path) << script; }
  // The stream that wrote the script was a temporary, flushed and closed at the end of its
  // statement, so the shell started below reads the complete file.
  std::string expected;
  // Loaded under the same chunk name, so positions in messages read alike.
  FILE* p = ::popen(("lua5.2 -e \"assert(load(io.read('*a'), '=t'))()\" < " + path.string()).c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[4096];
  // fread returns 0 at the end of the output, which ends the loop; each block is appended by its
  // length, so the buffer needs no terminator.
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) expected.append(buf, n);
  ::pclose(p);
  std::filesystem::remove(path);
  EXPECT_EQ(out_.Text(), expected);
}

// The pattern functions are our own matcher; the interpreter's is the reference for every result
// and every error text.
TEST_F(SandboxTest, PatternFunctionsAgreeWithTheInterpreters) {
  Open();
  // The reference state gets the interpreter's own base, table and string libraries without going
  // through Open, so its pattern functions are the stock ones.
  auto reference = luart::State::New(context::Background());
  ASSERT_TRUE(reference);
  // Opening a library allocates and can raise a Lua error; inside the protected call that comes
  // back as an Error the test can check.
  ASSERT_FALSE(luart::Protected((*reference)->L(), 0, 0, [](lua_State* S) {
    for (const luaL_Reg& lib :
         {luaL_Reg{"_G", luaopen_base}, luaL_Reg{"table", luaopen_table}, luaL_Reg{"string", luaopen_string}}) {
      luaL_requiref(S, lib.name, lib.func, 1);
      // luaL_requiref leaves the module on the stack. Popping it keeps the stack level across the
      // loop and matches the zero results returned below.
      lua_pop(S, 1);
    }
    return 0;
  }));
  // Failing expressions belong here too, since their error texts are compared as well. Several sit
  // on a limit: 'hello' has 5 characters, so a search for '' from 6 still matches at the end,
  // while one from 10 finds nothing. The pattern with 33 captures is one over the interpreter's
  // limit of 32.
  const char* const expressions[] = {
      "('hello world'):find('o w')",
      "('hello world'):find('o', 6)",
      "('hello'):find('l', -2)",
      "('hello'):find('', 10)",
      "('hello'):find('', 6)",
      "('a.b'):find('.', 1, true)",
      "('a+b'):find('+', 1, true)",
      "('x\\0y'):find('\\0')",
      "('x\\0y'):find('%z')",
      "('hello'):match('(h)(e)(l+)')",
      "('hello'):match('()ll()')",
      "('  trim  '):match('^%s*(.-)%s*$')",
      "('key = value'):match('(%w+)%s*=%s*(%w+)')",
      "('abc'):match('^b')",
      "('abc'):match('c$')",
      "('a$c'):match('$c')",
      "('THE (quick) fox'):find('%((%a+)%)')",
      "('f(a(b)c)d'):match('%b()')",
      "('THE (quick) fox'):match('%f[%a]%a+', 5)",
      "('hello'):match('.-l')",
      "('hello'):match('.*l')",
      "('hello'):match('l?lo')",
      "('aaa'):match('a-b')",
      "('x=1, y=2'):gsub('(%w+)=(%w+)', '%2=%1')",
      "('hello world'):gsub('o', {o = '0'})",
      "('hello'):gsub('', '-')",
      "('hello'):gsub('l', '%%')",
      "('abc'):gsub('%w', function(c) return c:upper() .. '.' end)",
      "('abc'):gsub('%w', function() return false end)",
      "('abc'):gsub('b', '%0%0', 0)",
      "('abab'):gsub('^ab', 'x')",
      "('hello'):gsub('(l)(l)', '%2%1', 1)",
      "('[x]'):find('[%]]')",
      "('a-z'):find('[a%-z]', 2)",
      "('b'):find('[^a-c]')",
      "('5'):find('[%d]')",
      "('aXb'):match('%u')",
      "('a.b'):match('%p')",
      "('hello'):match('(h)(.)%2')",
      "('abcabc'):match('(abc)%1')",
      "(function() local r = {} for k, v in ('a=1, b=2'):gmatch('(%w+)=(%w+)') do r[#r + 1] = k .. v end "
      "return table.concat(r, ';') end)()",
      "(function() local r = {} for w in ('one two'):gmatch('%a*') do r[#r + 1] = '<' .. w .. '>' end "
      "return table.concat(r) end)()",
      "('x'):find('%')",
      "('x'):find('[a')",
      "('x'):find('(x')",
      "('x'):find('x)')",
      "('x'):find('%1')",
      "('x'):find('%f')",
      "('x'):find('%b')",
      "('x'):gsub('x', '%2')",
      "('x'):gsub('x', '%y')",
      "('x'):gsub('x', true)",
      "('x'):gsub('x', {x = {}})",
      "('x'):find(string.rep('(x)', 33))",
      "string.rep('ab', 3, ',')",
      "string.rep('ab', 0)",
      "string.rep('ab', -1)",
      "string.rep('ab', 2.6)",
      "('x'):find()",
      "('x'):gsub('x', 'y', -1)",
  };
  // Turns all results of a pcall into one line, for example 'true number:5 number:7' for the first
  // expression. The type is included so that the number 1 and the string '1' differ, and
  // select('#') counts nil results that the length operator could miss.
  const std::string show = R"(
    local function show(ok, ...)
      local parts = {tostring(ok)}
      for i = 1, select('#', ...) do
        local v = select(i, ...)
        parts[#parts + 1] = type(v) .. ':' .. tostring(v)
      end
      return table.concat(parts, ' ')
    end
  )";
  const auto eval = [&](luart::State& st, const char* expression) {
    const std::string script = show + "return show(pcall(function() return " + expression + " end))";
    // Both states load the script under the same chunk name, so positions inside error messages
    // cannot cause a difference.
    Error err = st.Load(script, "=t");
    if (!err) err = st.Call(0, 1);
    if (err) return "error: " + err.Message();
    // The text is copied before the pop: once off the stack, the Lua string may be collected and
    // its pointer would dangle.
    std::string text = lua_tostring(st.L(), -1);
    lua_pop(st.L(), 1);
    return text;
  };
  for (const char* expression : expressions) {
    EXPECT_EQ(eval(*st_, expression), eval(**reference, expression)) << expression;
  }
}

TEST_F(SandboxTest, PatternFunctionsStopAtTheDeadline) {
  // The deadline is far shorter than the search could take: thirty 'a*' items can share out fifty
  // letters in a vast number of ways, and since no 'b' follows, a backtracking matcher would try
  // them all.
  auto [ctx, cancel] = context::WithTimeout(context::Background(), 200ms);
  Open(ctx);
  const auto start = std::chrono::steady_clock::now();
  // The count hook cannot fire inside one call of the matcher: the matcher itself must give up.
  const std::string err = Run("return string.find(string.rep('a', 50), string.rep('a*', 30) .. 'b')");
  // The limit leaves 800 ms beyond the deadline for a slow machine, yet is still far below the
  // time of a full search. The error text is checked as well, because a quick return with no match
  // would also pass the time check.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_NE(err.find("context deadline exceeded"), std::string::npos) << err;
  cancel();
}

}  // namespace
}  // namespace vexmor::actions::lua
