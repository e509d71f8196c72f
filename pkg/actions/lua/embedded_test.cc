/*
 * Checks the Lua files built into the program, first as a map from path to content and then
 * through require in a sandbox. The program's own library is checked only for its path rule; exact
 * contents and loading use the small tree built from testdata.
 */
#include "pkg/actions/lua/embedded.h"

#include "pkg/actions/lua/sandbox_test_util.h"

namespace vexmor::actions::lua {

// The tree built from testdata/ the same way as the program's library.
const LuaSources& EmbeddedTestLuaSources();

namespace {

TEST(EmbeddedLuaSources, HoldsOnlyLuaFilesUnderTheLibraryDirectory) {
  for (const auto& [path, content] : EmbeddedLuaSources().files) {
    EXPECT_TRUE(path.starts_with("vexmor/") && path.ends_with(".lua")) << path;
  }
  const auto& files = EmbeddedTestLuaSources().files;
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files.at("vexmor/sample/nested/util.lua"),
            "return { shout = function(s) return s:upper() .. \"!\\0\" end }\n");
  // An empty file must stay in the map as an entry, or require could not find it.
  EXPECT_EQ(files.at("vexmor/sample/empty.lua"), "");
}

class EmbeddedRequireTest : public SandboxTest {
 protected:
  void SetUp() override {
    SandboxOptions opts;
    opts.sources = &EmbeddedTestLuaSources();
    Open(context::Background(), opts);
  }
};

// Dots and slashes both work as separators in a module name. The empty file yields true, the value
// require stores when a chunk returns nothing.
TEST_F(EmbeddedRequireTest, RequireLoadsTheBuiltInFiles) {
  ExpectScripts(
      "",
      {
          {"local g = require('vexmor.sample.greet') assert(g.greet('  you ') == 'HELLO, YOU!\\0', g.greet('x')) "
           "assert(g.name == 'vexmor.sample.greet' and g.file == 'vexmor/sample/greet.lua')",
           ""},
          {"assert(require('vexmor/sample/empty') == true)", ""},
          {"require('vexmor/sample/missing')",
           "t:1: module 'vexmor/sample/missing' not found: \n\tno field package.preload['vexmor/sample/missing']\n\t"
           "no file 'vexmor/sample/missing.lua'"},
      });
}

}  // namespace
}  // namespace vexmor::actions::lua
