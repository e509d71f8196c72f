/*
 * Runs short Lua scripts against the module that require('path') returns and compares the error
 * text each one leaves with the expected text. Results are asserted inside Lua, so an empty
 * expected text means that every assert in the script held. The fixture opens the sandbox before
 * the test body, and the scripts then run one after another in that state.
 */
#include "pkg/actions/lua/path/path.h"

#include "pkg/actions/lua/sandbox_test_util.h"

namespace vexmor::actions::lua::path {
namespace {

class PathTest : public SandboxTest {
 protected:
  void SetUp() override { Open(); }
};

TEST_F(PathTest, Functions) {
  // The parent that parse returns keeps its separator, so 'a/b/' and 'c' join back into the path
  // without its trailing slash. The one from extract_dir_name is cleaned instead: '/../a//./b/x'
  // gives '/a/b', since '..' at the root, the doubled slash and '.' all drop out.
  const std::pair<const char*, const char*> cases[] = {
      {"local r = P.parse('a/b/c/') assert(r.parent == 'a/b/' and r.base_name == 'c')", ""},
      {"local r = P.parse('a/b/c') assert(r.parent == 'a/b/' and r.base_name == 'c')", ""},
      {"local r = P.parse('c') assert(r.parent == '' and r.base_name == 'c')", ""},
      {"local r = P.parse('/') assert(r.parent == '' and r.base_name == '')", ""},
      {"local r = P.parse('a::b', '::') assert(r.parent == 'a::' and r.base_name == 'b')", ""},
      {"P.parse('a', '')", "t:1: bad argument #2 to 'parse' (empty separator)"},
      {"assert(P.is_hidden('a/_b/c') and not P.is_hidden('a/b/c') and not P.is_hidden(''))", ""},
      {"assert(P.is_hidden('a/b', '/', '') and P.is_hidden('a/.b/', '/', '.'))", ""},
      {"P.is_hidden('a', '')", "t:1: bad argument #2 to 'is_hidden' (empty separator)"},
      {"assert(P.join('/', 'a', 'b', 'c') == 'a/b/c' and P.join('/', 'a/', '/b') == 'a/b')", ""},
      {"assert(P.join('/', '/a', 'b/') == '/a/b/' and P.join(' ', 'x', 'y') == 'x y')", ""},
      {"assert(P.join('/') == '' and P.join('/', '', 'x') == '/x' and P.join('/', 1, 2) == '1/2')", ""},
      {"P.join('/', 'a', {})", "t:1: invalid type, string expected"},
      {"assert(P.default_separator() == '/')", ""},
      {"assert(P.extract_dir_name('a/../b/c') == 'b' and P.extract_dir_name('a/b/c.txt') == 'a/b')", ""},
      {"assert(P.extract_dir_name('c.txt') == '.' and P.extract_dir_name('/c') == '/')", ""},
      {"assert(P.extract_dir_name('a/b/') == 'a/b' and P.extract_dir_name('../../x') == '../..')", ""},
      {"assert(P.extract_dir_name('/../a//./b/x') == '/a/b')", ""},
  };
  for (const auto& [script, error] : cases) {
    EXPECT_EQ(Run(std::string("local P = require('path') ") + script), error) << script;
  }
}

}  // namespace
}  // namespace vexmor::actions::lua::path
