#include "pkg/actions/lua/encoding/hex/hex.h"

#include <cstdio>
#include <cstdlib>

#include "pkg/actions/lua/sandbox_test_util.h"
#include "test/peer/peer.h"

namespace vexmor::actions::lua::encoding::hex {
namespace {

using HexTest = ModuleTest;

TEST_F(HexTest, EncodesLowercaseAndDecodesEitherCase) {
  ExpectScripts(
      "local H = require('encoding/hex')",
      {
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
          // A result the state could not hold is refused before it is built.
          {"collectgarbage() local s = ('x'):rep(3 * 2^22) collectgarbage() H.encode(s)", "t:1: not enough memory"},
      });
}

TEST_F(HexTest, NumbersAreTakenInTheInterpretersTextForm) {
  // The stock interpreter writes the same numbers; the text is its own, not the module's.
  if (std::system("lua5.2 -v > /dev/null 2>&1") != 0)
    VEXMOR_SKIP_WITHOUT_PEER() << "lua5.2 not found (scripts/install-deps)";
  const char* numbers = "{0.1, -0.0, 1e100, 2^63, 1/3, 255, -7}";
  std::FILE* p = ::popen(
      (std::string("lua5.2 -e \"for _, n in ipairs(") + numbers + ") do io.write(tostring(n), '\\n') end\"").c_str(),
      "r");
  ASSERT_NE(p, nullptr);
  std::string theirs;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p) != nullptr) theirs += buf;
  ASSERT_EQ(::pclose(p), 0);
  ASSERT_EQ(Run(std::string("local H = require('encoding/hex') local out = {} for _, n in ipairs(") + numbers +
                ") do out[#out + 1] = H.decode(H.encode(n)) .. '\\n' end text = table.concat(out)"),
            "");
  lua_getglobal(st_->L(), "text");
  EXPECT_EQ(std::string(lua_tostring(st_->L(), -1)), theirs);
  lua_pop(st_->L(), 1);
}

}  // namespace
}  // namespace vexmor::actions::lua::encoding::hex
