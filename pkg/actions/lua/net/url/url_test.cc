/*
 * Runs small Lua scripts against the net/url module in a sandbox and compares the error text each
 * one ends with. SetUp opens the sandbox once, so all scripts of the table share one Lua state,
 * while each keeps the module in a local of its own chunk. Returned values are checked by asserts
 * inside the scripts, so a wrong value shows up as an unexpected error.
 */
#include "pkg/actions/lua/net/url/url.h"

#include "pkg/actions/lua/sandbox_test_util.h"

namespace vexmor::actions::lua::net::url {
namespace {

class URLTest : public SandboxTest {
 protected:
  void SetUp() override { Open(); }
};

TEST_F(URLTest, Functions) {
  // The second string is the exact error text expected, empty for success. In the mixed
  // path_escape case "?" becomes %3F, "%" becomes %25 and byte 128 becomes %80.
  const std::pair<const char*, const char*> cases[] = {
      // The user part is not returned; the host keeps its port; path and fragment are decoded.
      {"local u = U.parse('https://me:pw@h.example:8443/a%20b/c?x=1&y=%41#fr%21ag') "
       "assert(u.scheme == 'https' and u.host == 'h.example:8443' and u.path == '/a b/c', u.path) "
       "assert(u.query == 'x=1&y=%41' and u.fragment == 'fr!ag')",
       ""},
      {"local u = U.parse('/rel') assert(u.scheme == '' and u.host == '' and u.path == '/rel' and u.query == '')", ""},
      {"U.parse('http://h/%zz')", "t:1: parse \"http://h/%zz\": invalid URL escape \"%zz\""},
      {"assert(U.path_escape('a/b c') == 'a%2Fb%20c')", ""},
      {"assert(U.path_escape('-._~$&+:=@?%\\128') == '-._~$&+:=@%3F%25%80')", ""},
      {"assert(U.query_unescape('a+b%21') == 'a b!')", ""},
      {"U.query_unescape('%zz')", "t:1: invalid URL escape \"%zz\""},
      {"assert(U.build_url('https', 'h', 'p/q') == 'https://h/p/q')", ""},
      {"assert(U.build_url('https', 'h', '/a b', 'x=1', 'f g') == 'https://h/a%20b?x=1#f%20g')", ""},
      {"assert(U.build_url('https', 'h') == 'https://h')", ""},
      {"assert(U.build_url('', '', 'a:b') == './a:b')", ""},
      {"assert(U.build_url('s', 'h st', '/é') == 's://h%20st/%C3%A9')", ""},
      {"U.build_url('https', 'h', nil, 'q')", "t:1: bad argument #3 to 'build_url' (string expected, got nil)"},
  };
  for (const auto& [script, error] : cases) {
    EXPECT_EQ(Run(std::string("local U = require('net/url') ") + script), error) << script;
  }
}

}  // namespace
}  // namespace vexmor::actions::lua::net::url
