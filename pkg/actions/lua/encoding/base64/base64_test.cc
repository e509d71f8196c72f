/*
 * Runs the base64 module from Lua scripts, comparing fixed texts in both alphabets, the byte
 * offsets in decoding errors, and round trips. An empty expected string means the script must
 * finish without an error.
 */
#include "pkg/actions/lua/encoding/base64/base64.h"

#include "pkg/actions/lua/sandbox_test_util.h"

namespace vexmor::actions::lua::encoding::base64 {
namespace {

using Base64Test = ModuleTest;

// The offsets show which rule failed. "-_8=" fails at 3 in the URL alphabet, where "=" is not
// allowed, but at 0 in the standard one, which lacks "-". A text that ends too early is reported
// at the start of its quantum ("QQ" gives 0), a missing second "=" at the end of the text ("QQ="
// gives 3).
TEST_F(Base64Test, BothAlphabets) {
  // Expected texts from Python's base64 module.
  ExpectScripts(
      "local B = require('encoding/base64')",
      {
          {"assert(B.encode('\\251\\255') == '+/8=' and B.url_encode('\\251\\255') == '-_8')", ""},
          {"assert(B.encode('\\250\\251\\252\\253\\254\\255hello') == '+vv8/f7/aGVsbG8=')", ""},
          {"assert(B.encode('') == '' and B.encode('a') == 'YQ==' and B.url_encode('a') == 'YQ')", ""},
          {"assert(B.decode('+vv8/f7/aGVsbG8=') == '\\250\\251\\252\\253\\254\\255hello')", ""},
          {"assert(B.url_decode('-_8') == '\\251\\255' and B.url_decode('YQ') == 'a' and B.url_decode('') == '')", ""},
          // Line breaks are skipped anywhere, also inside the padding.
          {"assert(B.decode('QUJD\\r\\nRA=\\n=\\n') == 'ABCD' and B.url_decode('Q\\nQ') == 'A')", ""},
          {"B.url_decode('-_8=')", "t:1: illegal base64 data at input byte 3"},
          {"B.decode('-_8=')", "t:1: illegal base64 data at input byte 0"},
          {"B.decode('QQ')", "t:1: illegal base64 data at input byte 0"},
          {"B.decode('QQ=')", "t:1: illegal base64 data at input byte 3"},
          {"B.decode('Q===')", "t:1: illegal base64 data at input byte 1"},
          {"B.decode('QQ==QQ==')", "t:1: illegal base64 data at input byte 4"},
          {"B.decode('QUJDRA=x')", "t:1: illegal base64 data at input byte 6"},
          {"B.url_decode('Q')", "t:1: illegal base64 data at input byte 0"},
          {"B.decode()", "t:1: bad argument #1 to 'decode' (string expected, got no value)"},
      });
}

// Lengths 0 to 64 cover each remainder modulo three many times over.
TEST_F(Base64Test, EveryLengthRoundTrips) {
  EXPECT_EQ(Run(R"(
    local B = require('encoding/base64')
    local s = ''
    for i = 0, 64 do
      assert(B.decode(B.encode(s)) == s and B.url_decode(B.url_encode(s)) == s, i)
      s = s .. string.char((i * 37) % 256)
    end
  )"),
            "");
}

}  // namespace
}  // namespace vexmor::actions::lua::encoding::base64
