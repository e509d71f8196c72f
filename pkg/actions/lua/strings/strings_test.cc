/*
 * Runs short Lua scripts against the "strings" module in a sandbox and compares the error text
 * each one ends with. A script checks its own results with assert, so an empty expected string
 * means it ran through. After the table, the test looks at the Lua stack directly to see that
 * require left no global behind.
 */
#include "pkg/actions/lua/strings/strings.h"

#include "pkg/actions/lua/sandbox_test_util.h"

namespace vexmor::actions::lua::strings {
namespace {

class StringsTest : public SandboxTest {
 protected:
  // 16 MiB. The "not enough memory" scripts need far more: replacing '' in 2^20 bytes with 2^20
  // bytes has 2^20 + 1 matches, about 2^40 bytes of result.
  void SetUp() override { Open(context::Background(), {}, size_t{16} << 20); }
};

TEST_F(StringsTest, Functions) {
  const std::pair<const char*, const char*> cases[] = {
      {"local p = S.split('a,b,,c,', ',') assert(#p == 5 and p[3] == '' and p[5] == '' and getmetatable(p)._is_array)",
       ""},
      {"local p = S.split('abc', ';') assert(#p == 1 and p[1] == 'abc')", ""},
      {"local p = S.split('', ',') assert(#p == 1 and p[1] == '')", ""},
      {"local p = S.split('aé\\255b', '') assert(#p == 4 and p[2] == 'é' and p[3] == '\\255')", ""},
      {"assert(S.split(12321, 2)[2] == '3')", ""},
      {"assert(S.trim(' \\t\\n x y \\r\\v\\f') == 'x y')", ""},
      // U+00A0, U+0085, U+3000 before, U+2009 after.
      {"assert(S.trim('\\194\\160\\194\\133\\227\\128\\128x\\226\\128\\137') == 'x' and S.trim('\\255 ') == '\\255')",
       ""},
      {"assert(S.replace('aaa', 'a', 'b', -1) == 'bbb' and S.replace('aaa', 'a', 'b', 1) == 'baa')", ""},
      {"assert(S.replace('aaa', 'a', 'b', 0) == 'aaa' and S.replace('aaaa', 'aa', 'x', -1) == 'xx')", ""},
      {"assert(S.replace('ab', '', '-', -1) == '-a-b-' and S.replace('ab', '', '-', 2) == '-a-b')", ""},
      {"assert(S.replace('é', '', '-', -1) == '-é-')", ""},
      {"S.replace('a', 'a', 'b')", "t:1: bad argument #4 to 'replace' (number expected, got no value)"},
      {"assert(S.has_prefix('abc', 'ab') and not S.has_prefix('abc', 'bc') and S.has_prefix('abc', ''))", ""},
      {"assert(S.has_suffix('abc', 'bc') and S.has_suffix('', '') and not S.has_suffix('a', 'ab'))", ""},
      {"assert(S.contains('abc', 'b') and S.contains('abc', '') and not S.contains('abc', 'x'))", ""},
      // Results the state could not hold are refused before they are built.
      {"local s = ('x'):rep(2^20) S.replace(s, '', s, -1)", "t:1: not enough memory"},
      {"local s = ('x'):rep(2^22) local p = S.split(s, '')", "t:1: not enough memory"},
      {"local s = ('x,'):rep(2^21) local p = S.split(s, ',')", "t:1: not enough memory"},
  };
  for (const auto& [script, error] : cases) {
    // The require shares the script's line, which is why the expected errors begin with "t:1:".
    EXPECT_EQ(Run(std::string("local S = require('strings') ") + script), error) << script;
  }
  // Scripts reach the module through require only, so the global of that name must be nil.
  lua_getglobal(st_->L(), "strings");
  EXPECT_TRUE(lua_isnil(st_->L(), -1));
  lua_settop(st_->L(), 0);
}

}  // namespace
}  // namespace vexmor::actions::lua::strings
