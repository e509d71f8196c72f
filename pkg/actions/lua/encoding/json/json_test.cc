#include "pkg/actions/lua/encoding/json/json.h"

#include "pkg/actions/lua/sandbox_test_util.h"

namespace vexmor::actions::lua::encoding::json {
namespace {

using JSONTest = ModuleTest;

TEST_F(JSONTest, Marshal) {
  ExpectScripts(
      "local J = require('encoding/json')",
      {
          {"assert(J.marshal(nil) == 'null\\n' and J.marshal({}) == '{}\\n' and J.marshal(array({})) == '[]\\n')", ""},
          {"assert(J.marshal({b = 1, a = 2}) == '{\"a\":2,\"b\":1}\\n')", ""},
          {"assert(J.marshal({s = '<a&b>'}) == '{\"s\":\"\\\\u003ca\\\\u0026b\\\\u003e\"}\\n')", ""},
          {"assert(J.marshal({s = '\\226\\128\\168\\255'}) == '{\"s\":\"\\\\u2028\\\\ufffd\"}\\n')", ""},
          // Numbers as ECMAScript writes them; holes in lists as null.
          {"local t = J.marshal(array({3, 1.5, 1e21, 1e-7, 1e20, -0.000001, 2^53})) "
           "assert(t == '[3,1.5,1e+21,1e-7,100000000000000000000,-0.000001,9007199254740992]\\n', t)",
           ""},
          {"assert(J.marshal(setmetatable({[1] = 1, [3] = 3}, {_is_array = true, __len = function() return 3 end})) "
           "== '[1,null,3]\\n')",
           ""},
          {"assert(J.marshal({a = array({1, 2})}, {prefix = '', indent = '  '}) == "
           "'{\\n  \"a\": [\\n    1,\\n    2\\n  ]\\n}\\n')",
           ""},
          {"assert(J.marshal({a = {}}, {prefix = '>', indent = ''}) == '{\\n>\"a\": {}\\n>}\\n')", ""},
          {"assert(J.marshal({a = 1}, {}) == '{\"a\":1}\\n' and J.marshal({a = 1}, nil) == '{\"a\":1}\\n')", ""},
          {"J.marshal({x = 0/0})", "t:1: json: unsupported value: NaN"},
          {"J.marshal(array({1/0}))", "t:1: json: unsupported value: +Inf"},
          {"J.marshal({y = -1/0})", "t:1: json: unsupported value: -Inf"},
          {"J.marshal()", "t:1: need a table at index 1, got no value: cannot convert value into lua"},
          {"J.marshal('x')", "t:1: need a table at index 1, got string: cannot convert value into lua"},
          {"J.marshal({}, 'x')", "t:1: need a table at index 2, got string: cannot convert value into lua"},
          {"J.marshal({}, array({}))", "t:1: json: options must be a table of named entries, not a list"},
          {"J.marshal({}, {indent = 2})", "t:1: json: option indent must be a string"},
          {"J.marshal({f = print})", "t:1: pull table, unsupported type function: cannot convert value into lua"},
          {"local t = {} t.t = t J.marshal(t)",
           "t:1: pull table, table contains itself: cannot convert value into lua"},
      });
}

// Every number becomes a double, so 18446744073709551615, which is 2^64 - 1, rounds up to 2^64. A
// null member leaves its key absent and a null list item leaves a hole. Input that stops early
// gets one fixed message because the builder compares the error position with the text's size;
// other parser messages keep their wording but lose the bracketed exception prefix.
TEST_F(JSONTest, Unmarshal) {
  ExpectScripts(
      "local J = require('encoding/json')",
      {
          {"local v = J.unmarshal('[]') assert(next(v) == nil and getmetatable(v)._is_array and J.marshal(v) == "
           "'[]\\n')",
           ""},
          {"local v = J.unmarshal('{\"a\":null}') assert(next(v) == nil)", ""},
          {"local v = J.unmarshal(' {\"a\":[1,null,\"x\"],\"b\":{\"c\":true},\"a2\":-2.5e3} ') "
           "assert(v.a[1] == 1 and v.a[2] == nil and v.a[3] == 'x' and v.b.c == true and v.a2 == -2500)",
           ""},
          {"local v = J.unmarshal('{\"k\":1,\"k\":2}') assert(v.k == 2)", ""},
          {"assert(J.unmarshal('null') == nil and J.unmarshal('\"\\\\u00e9\"') == '\\195\\169')", ""},
          {"assert(J.unmarshal('18446744073709551615') == 2^64)", ""},
          {"J.unmarshal('')", "t:1: unexpected end of JSON input"},
          {"J.unmarshal('  ')", "t:1: unexpected end of JSON input"},
          {"J.unmarshal('{\"a\":[1,')", "t:1: unexpected end of JSON input"},
          {"J.unmarshal('\"abc')", "t:1: unexpected end of JSON input"},
          {"J.unmarshal('1 2')",
           "t:1: parse error at line 1, column 3: syntax error while parsing value - unexpected number literal; "
           "expected end of input"},
          {"J.unmarshal('{a:1}')",
           "t:1: parse error at line 1, column 2: syntax error while parsing object key - invalid literal; last read: "
           "'{a'; expected string literal"},
          {"J.unmarshal('1e400')", "t:1: number overflow parsing '1e400'"},
          {"J.unmarshal()", "t:1: bad argument #1 to 'unmarshal' (string expected, got no value)"},
      });
}

// The unclosed objects report depth rather than an early end, because the builder stops at the
// opening that passes the limit, before the parser reaches the end of the text. The list of zeros
// is only about 8 MiB of text, but its 4,194,305 values are charged 48 bytes each, about 201
// million in all. The last script keeps each decoded 8 MiB string in a local, so none can be
// collected and the room shrinks with each call.
TEST_F(JSONTest, HostileDocumentsEndWithErrors) {
  ExpectScripts(
      "local J = require('encoding/json')",
      {
          // Nesting: as deep as the bridge follows, and no deeper.
          {"local v = J.unmarshal(('['):rep(1000) .. (']'):rep(1000)) assert(J.marshal(v) == ('['):rep(1000) .. "
           "(']'):rep(1000) .. '\\n')",
           ""},
          {"J.unmarshal(('['):rep(10000) .. (']'):rep(10000))", "t:1: exceeded max depth"},
          {"J.unmarshal(('{\"a\":'):rep(10000))", "t:1: exceeded max depth"},
          {"local v = {} for i = 1, 10000 do v = {v} end J.marshal(v)", "t:1: pull table, stack exhausted"},
          // A document whose values would take more than the state may hold natively.
          {"J.unmarshal('[' .. ('0,'):rep(4 * 2^20) .. '0]')", "t:1: not enough memory"},
          {"local s = '\"' .. ('x'):rep(2^23) .. '\"' local v = J.unmarshal(s) local w = J.unmarshal(s) "
           "local x = J.unmarshal(s)",
           "t:1: not enough memory"},
      });
}

}  // namespace
}  // namespace vexmor::actions::lua::encoding::json
