#include "pkg/actions/lua/encoding/hex/hex.h"

#include "pkg/actions/lua/sandbox_test_util.h"

namespace vexmor::actions::lua::encoding::hex {
namespace {

using HexTest = ModuleTest;

TEST_F(HexTest, EncodesLowercaseAndDecodesEitherCase) {
  ExpectScripts("local H = require('encoding/hex')", {
      {"assert(H.encode('\\0\\1\\171\\255') == '0001abff' and H.encode('') == '')", ""},
      // A number is taken in its text form.
      {"assert(H.encode(255) == '323535')", ""},
      {"assert(H.decode('0001ABff') == '\\0\\1\\171\\255' and H.decode('') == '')", ""},
      {"H.decode('0g')", "t:1: encoding/hex: invalid byte: U+0067 'g'"},
      {"H.decode('zz1')", "t:1: encoding/hex: invalid byte: U+007A 'z'"},
      {"H.decode('\\0' .. '0')", "t:1: encoding/hex: invalid byte: U+0000"},
      {"H.decode('0\\233')", "t:1: encoding/hex: invalid byte: U+00E9 '\xc3\xa9'"},
      {"H.decode('0\\160')", "t:1: encoding/hex: invalid byte: U+00A0"},
      {"H.decode('abc')", "t:1: encoding/hex: odd length hex string"},
      // A bad character is reported before an odd length, also in the last position.
      {"H.decode('abx')", "t:1: encoding/hex: invalid byte: U+0078 'x'"},
      {"H.encode()", "t:1: bad argument #1 to 'encode' (string expected, got no value)"},
      {"H.decode({})", "t:1: bad argument #1 to 'decode' (string expected, got table)"},
  });
}

}  // namespace
}  // namespace vexmor::actions::lua::encoding::hex
