#include "pkg/actions/lua/regexp/regexp.h"

#include "pkg/actions/lua/sandbox_test_util.h"

namespace vexmor::actions::lua::regexp {
namespace {

using RegexpTest = ModuleTest;

TEST_F(RegexpTest, MatchAndQuote) {
  ExpectScripts(
      "local R = require('regexp')",
      {
          {"assert(R.match('b+', 'abbc') and not R.match('^b', 'abc') and R.match('', ''))", ""},
          {"assert(R.match('(?i)É', 'é') and R.match('^\\\\pL+$', 'żółw'))", ""},
          {"R.match('(a', 'a')", "t:1: missing ): (a"},
          {"R.match('a{1001}', 'a')", "t:1: invalid repetition size: {1001}"},
          // No backreferences or lookaround in this syntax.
          {"R.match('(a)\\\\1', 'aa')", "t:1: invalid escape sequence: \\1"},
          {"R.match('a(?=b)', 'ab')", "t:1: invalid perl operator: (?="},
          {"assert(R.quote_meta('1.5*[x]$ a_b\\\\') == '1\\\\.5\\\\*\\\\[x\\\\]\\\\$ a_b\\\\\\\\')", ""},
          {"assert(R.match(R.quote_meta('a+b (c)'), 'xa+b (c)y') and not R.match(R.quote_meta('a+'), 'aa'))", ""},
          {"R.match('a')", "t:1: bad argument #2 to 'match' (string expected, got no value)"},
      });
}

TEST_F(RegexpTest, CompiledFunctions) {
  ExpectScripts(
      "local R, J = require('regexp'), require('encoding/json') "
      "local function is(v, json) local got = J.marshal(v) assert(got == json .. '\\n', got) end",
      {
          {"local re = R.compile('a(x*)(y)?') is(re.find_submatch('baxxc'), '[\"axx\",\"xx\",\"\"]')", ""},
          {"local re = R.compile('z') is(re.find_submatch('abc'), '[]') assert(re.find('abc') == '')", ""},
          {"local re = R.compile('a+') assert(re.find('baaab') == 'aaa')", ""},
          {"local re = R.compile('a.') is(re.find_all('a1 a2 a3', -1), '[\"a1\",\"a2\",\"a3\"]') "
           "is(re.find_all('a1 a2 a3', 2), '[\"a1\",\"a2\"]') is(re.find_all('a1 a2 a3', 0), '[]')",
           ""},
          {"local re = R.compile('(\\\\w)(\\\\d)') is(re.find_all_submatch('a1 b2', -1), "
           "'[[\"a1\",\"a\",\"1\"],[\"b2\",\"b\",\"2\"]]')",
           ""},
          // Empty matches: one per position, none right after a match, stepping by characters.
          {"is(R.compile('x*').find_all('axxb', -1), '[\"\",\"xx\",\"\"]')", ""},
          {"is(R.compile('').find_all('hé', -1), '[\"\",\"\",\"\"]')", ""},
          // Anchors see the whole text, not the rest after the previous match.
          {"is(R.compile('^a').find_all('aaa', -1), '[\"a\"]')", ""},
          {"R.compile('a').find_all('a')", "t:1: bad argument #2 to 'find_all' (number expected, got no value)"},
          // Called as a method, the table arrives as the text (the interpreter words it for a method call).
          {"local re = R.compile('a') re:find('a')", "t:1: calling 'find' on bad self (string expected, got table)"},
          {"R.compile('[')", "t:1: missing ]: ["},
      });
}

TEST_F(RegexpTest, CompiledExpressionsSurviveScriptsReachingTheirInsides) {
  OpenWholeDebug();
  ExpectScripts(
      "local R = require('regexp')",
      {
          // The bound functions' upvalue and its finalizer are reachable through the debug library.
          {"local re = R.compile('a') debug.setupvalue(re.find, 1, 'x') re.find('a')",
           "t:1: regexp: not a compiled expression"},
          {"local re = R.compile('a') local _, ud = debug.getupvalue(re.find, 1) debug.getmetatable(ud).__gc(ud) "
           "debug.getmetatable(ud).__gc(ud) re.find('a')",
           "t:1: regexp: not a compiled expression"},
          {"local re = R.compile('a') local _, ud = debug.getupvalue(re.find, 1) debug.getmetatable(ud).__gc({}) "
           "assert(re.find('a') == 'a')",
           ""},
          // Each expression counts against the state's memory at the engine's budget, and is collected.
          {"for i = 1, 100 do local re = R.compile('a' .. i) assert(re.find('a' .. i) == 'a' .. i) end", ""},
          {"local keep = {} for i = 1, 100 do keep[i] = R.compile('a' .. i) end", "not enough memory"},
          // Matches beyond what the state could hold are refused before they are gathered.
          {"collectgarbage() local s = ('x'):rep(2^23) R.compile('').find_all(s, -1)", "t:1: not enough memory"},
          {"collectgarbage() local s = ('x'):rep(2^20) assert(#R.compile('x').find_all(s, 10) == 10)", ""},
      });
}

}  // namespace
}  // namespace vexmor::actions::lua::regexp
