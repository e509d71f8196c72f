/*
 * Runs small Lua scripts against the encoding/yaml module and checks what they get back. Each case
 * pairs a script with the error expected of it, and the scripts share the locals defined in the
 * first argument of ExpectScripts. Encoding is compared with exact text, decoding mostly through
 * its JSON form, and the last test feeds the decoder documents built to exhaust nesting, aliases
 * or memory.
 */
#include "pkg/actions/lua/encoding/yaml/yaml.h"

#include "pkg/actions/lua/sandbox_test_util.h"

namespace vexmor::actions::lua::encoding::yaml {
namespace {

using YAMLTest = ModuleTest;

// Pins the exact layout: nested blocks indent by four spaces, so a sequence inside a sequence
// starts as "-   - 3", and empty collections stay inline as {} or []. The byte 255 is not UTF-8
// and comes out as !!binary with the base64 text "/w==". A number as argument fails because
// MarshalFunction lets only nil past PullTable.
TEST_F(YAMLTest, Marshal) {
  // The helper passes the produced text as the assert message, so a mismatch shows what marshal
  // really returned.
  ExpectScripts(
      "local Y = require('encoding/yaml') local function is(a, b) assert(a == b, a) end",
      {
          {"is(Y.marshal(nil), 'null\\n') is(Y.marshal({}), '{}\\n') is(Y.marshal(array({})), '[]\\n')", ""},
          {"is(Y.marshal({b = 1, a = 'x', c = true}), 'a: x\\nb: 1\\nc: true\\n')", ""},
          // Runs of digits compare by value.
          {"is(Y.marshal({a10 = 1, a2 = 2, b = 3, a = 4}), 'a: 4\\na2: 2\\na10: 1\\nb: 3\\n')", ""},
          {"is(Y.marshal({k = array({1.5, 'y', array({})})}), 'k:\\n    - 1.5\\n    - y\\n    - []\\n')", ""},
          {"is(Y.marshal({m = {n = 1e21}}), 'm:\\n    n: 1e+21\\n')", ""},
          {"is(Y.marshal(array({{a = 1, b = array({2})}, array({3, 4})})), "
           "'-   a: 1\\n    b:\\n        - 2\\n-   - 3\\n    - 4\\n')",
           ""},
          {"is(Y.marshal({['a: b'] = '- x', ['#'] = '\\255'}), '\"#\": !!binary \\\"/w==\\\"\\n\"a: b\": \"- x\"\\n')",
           ""},
          // Strings that would read back as something else are quoted.
          {"is(Y.marshal(array({'true', '12', '', 'null', '1.5', 'a\\nb'})), "
           "'- \"true\"\\n- \"12\"\\n- \"\"\\n- \"null\"\\n- \"1.5\"\\n- \"a\\\\nb\"\\n')",
           ""},
          {"is(Y.marshal(array({0/0, 1/0})), '- .nan\\n- .inf\\n')", ""},
          {"local t = {} t.t = t Y.marshal(t)",
           "t:1: pull table, table contains itself: cannot convert value into lua"},
          {"Y.marshal(1)", "t:1: need a table at index 1, got number: cannot convert value into lua"},
      });
}

// Covers scalar types, keys, aliases and parser errors. 0x1F reads as 31, and both 0o17 and 017 as
// 15; 1e400 overflows a double and stays a string. The word yes is not a boolean here, so it stays
// text. An alias yields a separate table, hence v.a ~= v.b, and a second document is ignored.
TEST_F(YAMLTest, Unmarshal) {
  // Comparing JSON keeps types visible, such as "2" against 2. The helper appends a line feed
  // because the JSON text ends with one.
  ExpectScripts(
      "local Y, J = require('encoding/yaml'), require('encoding/json') "
      "local function is(v, json) local got = J.marshal(v) assert(got == json .. '\\n', got) end",
      {
          {"assert(Y.unmarshal('') == nil and Y.unmarshal('# nothing') == nil and Y.unmarshal('~') == nil)", ""},
          {"is(Y.unmarshal('a: 1\\nb: [x, \"2\", 0x1F, 0o17, 017, 1e3, .5, true, null, False]'), "
           "'{\"a\":1,\"b\":[\"x\",\"2\",31,15,15,1000,0.5,true,null,false]}')",
           ""},
          // Timestamps stay strings; a quoted scalar is never resolved.
          {"is(Y.unmarshal('d: 2024-01-02\\nq: \"true\"\\nt: !!str 12'), "
           "'{\"d\":\"2024-01-02\",\"q\":\"true\",\"t\":\"12\"}')",
           ""},
          {"local v = Y.unmarshal('[]') assert(getmetatable(v)._is_array) is(Y.unmarshal('{}'), '{}')", ""},
          // Keys keep their scalar's type.
          {"local v = Y.unmarshal('1: one\\ntrue: yes\\nx: ~') assert(v[1] == 'one' and v[true] == 'yes' and next(v, "
           "next(v, nil)) ~= 'x')",
           ""},
          {"local v = Y.unmarshal('a: &x {k: [1]}\\nb: *x') assert(v.a ~= v.b and v.b.k[1] == 1)", ""},
          {"local v = Y.unmarshal('first\\n---\\nsecond') assert(v == 'first')", ""},
          {"assert(Y.unmarshal('1e400') == '1e400' and Y.unmarshal('-9223372036854775808') == -2^63)", ""},
          {"Y.unmarshal('a: [1, 2')", "t:1: yaml: end of sequence flow not found (line 1, column 1)"},
          {"Y.unmarshal('a: b: c')", "t:1: yaml: illegal map value (line 1, column 5)"},
          {"Y.unmarshal('? [1]\\n: x')", "t:1: yaml: invalid map key: a sequence"},
          {"Y.unmarshal('~: x')", "t:1: yaml: invalid map key: null"},
          {"Y.unmarshal('*nowhere')", "t:1: yaml: the referenced anchor is not defined (line 1, column 1)"},
      });
}

TEST_F(YAMLTest, HostileDocumentsEndWithErrors) {
  // 8 << 20 is 8388608 bytes. At 48 bytes a node, Pusher can then allow at most 174762 nodes, far
  // below the billion strings of the alias document. The collector gets half, 4194304 bytes, and
  // charges over 96 for each node, so the 524289 zeros of the last case run out while still being
  // collected.
  Open(context::Background(), {}, size_t{8} << 20);
  ExpectScripts("local Y = require('encoding/yaml')",
                {
                    // The reader gives up on nesting a few hundred levels deep, in either style.
                    {"Y.unmarshal(('['):rep(10000) .. (']'):rep(10000))", "t:1: yaml: bad file (line 1, column 1)"},
                    {"Y.unmarshal(('- '):rep(10000) .. 'x')", "t:1: yaml: bad file (line 1, column 1000)"},
                    // Nine levels of ten aliases each: a billion strings from a few hundred bytes.
                    {R"(
        local doc = 'a: &a ["lol","lol","lol","lol","lol","lol","lol","lol","lol","lol"]\n'
        local prev = 'a'
        for level = string.byte('b'), string.byte('i') do
          local name = string.char(level)
          doc = doc .. name .. ': &' .. name .. ' [' .. ('*' .. prev .. ','):rep(9) .. '*' .. prev .. ']\n'
          prev = name
        end
        Y.unmarshal(doc)
      )",
                     "t:9: yaml: document contains excessive aliasing"},
                    // An alias inside its own anchor's node is a cycle.
                    {"Y.unmarshal('&a [*a]')", "t:1: value nested deeper than 1000 levels"},
                    {"Y.unmarshal('[' .. ('0,'):rep(2^19) .. '0]')", "t:1: not enough memory"},
                });
}

}  // namespace
}  // namespace vexmor::actions::lua::encoding::yaml
