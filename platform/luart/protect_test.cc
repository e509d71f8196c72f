/*
 * Runs Lua scripts and direct calls against the protected-call layer to check that C++ failures,
 * Lua errors and exhausted memory come back as an Error with the stack in order. ProtectTest
 * builds a memory-limited interpreter for each test and registers three bodies through Function;
 * Run loads and calls a script, returning the first error.
 */
#include "platform/luart/protect.h"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/luart/state.h"

namespace vexmor::luart {
namespace {

// Owns heap memory when it fails, so a raise that skipped its destructor would show as a leak.
Result<int> FailOwning(lua_State* L) {
  std::vector<std::string> owned(10, std::string(100, 'x'));
  return Fail(errors::Errorf("failed with {} pieces", owned.size() + lua_gettop(L) * 0));
}

// owned is destroyed while the exception unwinds to RunBody, which turns it into an Error before
// any frame of the interpreter is reached.
Result<int> Throws(lua_State*) {
  std::string owned(100, 'y');
  throw std::runtime_error("boom " + owned.substr(0, 1));
}

Result<int> Concat(lua_State* L) {
  const char* a = luaL_checkstring(L, 1);  // the interpreter's argument checks come first
  const char* b = luaL_checkstring(L, 2);
  std::string joined = std::string(a) + b;
  // joined owns memory by now and pushing a string may raise, so the push runs under Protected;
  // its one result stays on top of the stack and becomes the function's own.
  Error err = Protected(L, 0, 1, [&](lua_State* S) {
    lua_pushlstring(S, joined.data(), joined.size());
    return 1;
  });
  if (err) return Fail(err);
  return 1;
}

class ProtectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    st_ = std::move(*State::New(context::Background(), {.memory_limit = size_t{4} << 20}));
    ASSERT_FALSE(Protected(L(), 0, 0, [](lua_State* S) {
      luaL_requiref(S, "_G", luaopen_base, 1);
      luaL_requiref(S, "string", luaopen_string, 1);
      lua_pop(S, 2);
      return 0;
    }));
    lua_register(L(), "fail_owning", Function<FailOwning>);
    lua_register(L(), "throws", Function<Throws>);
    lua_register(L(), "concat", Function<Concat>);
  }
  lua_State* L() { return st_->L(); }
  Error Run(std::string_view script) {
    // A "=" in front of a chunk name tells Lua to show the rest as it is, hence "t:1:" in the
    // expected messages.
    if (Error err = st_->Load(script, "=t")) return err;
    return st_->Call(0, 0);
  }
  std::unique_ptr<State> st_;
};

TEST_F(ProtectTest, BodyFailuresBecomeLuaErrorsWithThePosition) {
  const std::pair<const char*, const char*> cases[] = {
      {"fail_owning()", "t:1: failed with 10 pieces"},
      {"\nthrows()", "t:2: internal error: boom y"},
      {"concat('a')", "t:1: bad argument #2 to 'concat' (string expected, got no value)"},
      // Called straight from pcall, a C function has no Lua caller to name, as with luaL_error.
      {"local ok, e = pcall(fail_owning) error(e, 0)", "failed with 10 pieces"},
  };
  for (const auto& [script, message] : cases) {
    Error err = Run(script);
    EXPECT_EQ(err.Message(), message) << script;
    EXPECT_EQ(lua_gettop(L()), 0);
  }
  // luaL_checkstring accepts a number and converts it, so 1 is joined as "1".
  EXPECT_FALSE(Run("assert(concat('a', 1) == 'a1')"));
}

TEST_F(ProtectTest, MemoryFailureInsideABodyIsRaisedAsTheInterpretersOwn) {
  // s takes 1 MiB and s .. s another 2 MiB, so the 3 MiB result cannot fit under the 4 MiB limit.
  // The script catches the first failure itself; the second reaches the host as an Error.
  Error err = Run(R"(
    local s = ('x'):rep(2^20)
    local ok, e = pcall(concat, s, s .. s)
    assert(not ok and e == 'not enough memory', tostring(e))
    keep = s
    concat(s, s .. s)
  )");
  EXPECT_TRUE(errors::Is(err, ErrNotEnoughMemory)) << err.Message();
}

TEST_F(ProtectTest, ProtectedReturnsErrorsAndKeepsTheStack) {
  lua_pushinteger(L(), 7);
  Error err = Protected(L(), 0, 0, [](lua_State* S) { return luaL_error(S, "raised %d", 3); });
  EXPECT_EQ(err.Message(), "raised 3");
  ASSERT_EQ(lua_gettop(L()), 1);
  EXPECT_EQ(lua_tointeger(L(), 1), 7);

  // Arguments are consumed, results kept.
  lua_pushinteger(L(), 5);
  // The 7 and the 5 arrive as indices 1 and 2 and are replaced by their product, 35.
  err = Protected(L(), 2, 1, [](lua_State* S) {
    lua_pushinteger(S, lua_tointeger(S, 1) * lua_tointeger(S, 2));
    return 1;
  });
  ASSERT_FALSE(err);
  ASSERT_EQ(lua_gettop(L()), 1);
  EXPECT_EQ(lua_tointeger(L(), 1), 35);
  lua_settop(L(), 0);

  lua_newtable(L());
  EXPECT_EQ(ErrorText(L(), -1), "(error object is a table value)");
  lua_pushnumber(L(), 1.5);
  EXPECT_EQ(ErrorText(L(), -1), "1.5");
  lua_settop(L(), 0);
}

}  // namespace
}  // namespace vexmor::luart
