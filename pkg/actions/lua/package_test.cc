/*
 * Checks how require and the package table behave in a sandbox whose Lua sources come from an
 * in-memory set of files. The fixture fills that set and opens a state on it; scripts then run
 * there, and their error text or printed output is compared exactly. The last test opens a state
 * of its own, because it needs LUA_PATH set before the package library is opened.
 */
#include <cstdlib>

#include "pkg/actions/lua/sandbox_test_util.h"

namespace vexmor::actions::lua {
namespace {

class PackageTest : public SandboxTest {
 protected:
  void SetUp() override {
    sources_.files = {
        {"vexmor/catalogexport/hive.lua", "local name, file = ... return {name = name, file = file}"},
        {"nothing.lua", "local x = 1"},
        {"broken.lua", "return = 1"},
        {"b.lua", "return 'b'"},
        {"dir/inner.lua", "return 'inner'"},
    };
    Reopen();
  }
  void Reopen() {
    SandboxOptions opts;
    opts.sources = &sources_;
    Open(context::Background(), opts);
  }
  // The sandbox refers to this object and does not copy it: BinaryModulesAreRefused adds a file
  // after opening, and require finds it.
  LuaSources sources_;
};

TEST_F(PackageTest, RequireFindsRegisteredPreloadedAndEmbeddedModules) {
  // Modules are remembered under the name as written, so the dotted and the slashed name of
  // hive.lua run the file twice and give two different tables.
  const std::pair<const char*, const char*> cases[] = {
      {"package.loaded.mine = {x = 1} assert(require('mine').x == 1)", ""},
      {"assert(require('string') == string)", ""},
      {"package.preload['vexmor/catalogexport/delta_exporter_v2'] = function(n) return {n = n} end "
       "assert(require('vexmor/catalogexport/delta_exporter_v2').n == 'vexmor/catalogexport/delta_exporter_v2')",
       ""},
      {"local m = require('vexmor/catalogexport/hive') "
       "assert(m.name == 'vexmor/catalogexport/hive' and m.file == 'vexmor/catalogexport/hive.lua') "
       "assert(require('vexmor.catalogexport.hive') ~= m and require('vexmor/catalogexport/hive') == m)",
       ""},
      {"assert(require('nothing') == true and package.loaded.nothing == true)", ""},
      {"assert(require('dir.inner') == 'inner')", ""},
      {"require('nope')", "t:1: module 'nope' not found: \n\tno field package.preload['nope']\n\tno file 'nope.lua'"},
      // Names that would leave the tree find nothing, even where a file of the resolved name exists.
      {"package.path = 'dir/../?.lua' require('b')",
       "t:1: module 'b' not found: \n\tno field package.preload['b']\n\tno file 'dir/../b.lua'"},
      {"require('/b')", "t:1: module '/b' not found: \n\tno field package.preload['/b']\n\tno file '/b.lua'"},
      {"require('dir')", "t:1: module 'dir' not found: \n\tno field package.preload['dir']\n\tno file 'dir.lua'"},
      // Raised by a searcher, whose caller is require itself: no script position, as in Lua.
      {"require('broken')",
       "error loading module 'broken' from file 'broken.lua':\n\tbroken.lua:1: unexpected symbol near '='"},
      {"package.path = {} require('zzz')", "'package.path' must be a string"},
      {"package.searchers = nil require('zzz')", "t:1: 'package.searchers' must be a table"},
      {"package.path = 'dir/?.lua' assert(require('inner') == 'inner')", ""},
  };
  for (const auto& [script, error] : cases) {
    // Scripts here change package.path, searchers, preload and loaded, so a fresh state keeps one
    // case from affecting the next.
    Reopen();
    EXPECT_EQ(Run(script), error) << script;
  }
}

TEST_F(PackageTest, SearchpathLoadlibAndConfig) {
  EXPECT_EQ(Run(R"(
    local f, e = package.searchpath('a.b', 'x/?.lua;y/?.lua')
    assert(f == nil)
    print(e)
    print(package.searchpath('a', 'x/?.lua'))
    print(package.searchpath('vexmor.catalogexport.hive', '?.lua'))
    print(package.loadlib('a', 'b'))
    assert(package.config == '/\n;\n?\n!\n-\n' and package.path == '?.lua')
  )"),
            "");
  // package.loaded and package.preload are the registry's tables (out of scripts' reach).
  lua_State* L = st_->L();
  lua_getglobal(L, "package");
  for (const auto& [field, key] : {std::pair{"loaded", "_LOADED"}, std::pair{"preload", "_PRELOAD"}}) {
    lua_getfield(L, -1, field);
    lua_getfield(L, LUA_REGISTRYINDEX, key);
    // lua_rawequal compares identity, so a separate table with equal contents would fail.
    EXPECT_TRUE(lua_istable(L, -1) && lua_rawequal(L, -1, -2)) << field;
    lua_pop(L, 2);
  }
  lua_pop(L, 1);
  // Each error text ends in two newlines and print adds a third; values of one print call are
  // separated by tabs.
  EXPECT_EQ(out_.Text(),
            "2 errors occurred:\n\t* no file x/a/b.lua\n\t* no file y/a/b.lua\n\n\n"
            "nil\t1 error occurred:\n\t* no file x/a.lua\n\n\n"
            "vexmor/catalogexport/hive.lua\n"
            "nil\tdynamic libraries not enabled; check your Lua installation\tabsent\n");
}

TEST_F(PackageTest, BinaryModulesAreRefused) {
  ASSERT_EQ(Run("blob = string.dump(function() return 1 end)"), "");
  lua_getglobal(st_->L(), "blob");
  size_t len = 0;
  const char* blob = lua_tolstring(st_->L(), -1, &len);
  // Copied with its length, since bytecode can hold zero bytes, and before the pop, after which
  // Lua may free the string.
  sources_.files["bin.lua"] = std::string(blob, len);
  lua_pop(st_->L(), 1);
  const std::string err = Run("require('bin')");
  EXPECT_NE(err.find("error loading module 'bin' from file 'bin.lua':\n\tattempt to load a binary chunk"),
            std::string::npos)
      << err;
}

TEST(PackagePath, LuaPathExtendsTheDefault) {
  ::setenv("LUA_PATH", "lib/?.lua;;", 1);
  // Declared before st so that it is destroyed after it; the state keeps a pointer to it.
  RecordingWriter out;
  auto st = std::move(*luart::State::New(context::Background()));
  // PackageOpen reads LUA_PATH during this call, so the variable must be set before it and can be
  // cleared right after.
  ASSERT_FALSE(OpenSafe(*st, {}, out));
  ::unsetenv("LUA_PATH");
  lua_getglobal(st->L(), "package");
  lua_getfield(st->L(), -1, "path");
  // The trailing ";" stays and does no harm to a search, because SearchPath skips empty templates.
  EXPECT_STREQ(lua_tostring(st->L(), -1), "lib/?.lua;?.lua;");
  lua_settop(st->L(), 0);
}

}  // namespace
}  // namespace vexmor::actions::lua
