/*
 * Runs scripts against real interpreter states and checks that the memory cap, the Context and the
 * text-only loader each end them with the right error. NewState builds a state with just the base
 * and string libraries, and RunScript loads and calls a script in it, handing back the first
 * error. The deadline and cancellation tests depend on wall-clock time, while the others depend on
 * the cap or the interpreter's own limits.
 */
#include "platform/luart/state.h"

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/luart/protect.h"

namespace vexmor::luart {
namespace {

using namespace std::chrono_literals;

// Opening the libraries allocates under the cap and can raise, so it runs inside Protected; a
// raise outside a protected call would end in Panic and abort the test process.
std::unique_ptr<State> NewState(const Context& ctx, Options opts = {}) {
  auto st = State::New(ctx, opts);
  EXPECT_TRUE(st.has_value());
  // The interpreter's base and string libraries, enough for the scripts below.
  Error err = Protected((*st)->L(), 0, 0, [](lua_State* L) {
    luaL_requiref(L, "_G", luaopen_base, 1);
    luaL_requiref(L, "string", luaopen_string, 1);
    // Each luaL_requiref leaves its module on the stack besides setting the global, hence two to
    // pop.
    lua_pop(L, 2);
    return 0;
  });
  EXPECT_FALSE(err) << err.Message();
  return std::move(*st);
}

Error RunScript(State& st, std::string_view script) {
  // A failed Load pushes no function, so Call must not follow it. The leading "=" makes Lua show
  // the name as it stands in messages.
  if (Error err = st.Load(script, "=script")) return err;
  return st.Call(0, 0);
}

TEST(State, HostileScriptsEndWithTheirErrors) {
  struct Case {
    const char* name;
    const char* script;
    const char* message;  // a part of the error text
    // Null means only the message text is checked.
    const Error* wraps;
    size_t cap = size_t{32} << 20;
    std::chrono::milliseconds time = 300ms;
  };
  const Case cases[] = {
      {"endless loop past the deadline", "while true do end", "context deadline exceeded", &context::DeadlineExceeded},
      // Each pcall catches the interruption, yet every frame fails again at its next instruction.
      {"endless loop that catches its interruption", "while true do pcall(function() while true do end end) end",
       "context deadline exceeded", &context::DeadlineExceeded},
      // The memory rows get a deadline that a busy machine cannot reach before the cap.
      {"doubling string", "local s = ('x'):rep(1024) while true do s = s .. s end", "not enough memory",
       &ErrNotEnoughMemory, size_t{32} << 20, 10s},
      {"one huge string", "local s = ('x'):rep(2^30)", "not enough memory", &ErrNotEnoughMemory, size_t{32} << 20, 10s},
      {"growing table", "local t = {} for i = 1, 1e9 do t[i] = i end", "not enough memory", &ErrNotEnoughMemory,
       size_t{32} << 20, 10s},
      {"deep recursion", "local function f() return 1 + f() end f()", "stack overflow", nullptr, size_t{128} << 20,
       10s},
      {"deep recursion through C", "local function f() local ok, e = pcall(f) error(e, 0) end f()", "C stack overflow",
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The deadline starts counting before the state is built, so setup uses up part of c.time.
    auto [ctx, cancel] = context::WithTimeout(context::Background(), c.time);
    auto st = NewState(ctx, {.memory_limit = c.cap});
    Error err = RunScript(*st, c.script);
    ASSERT_TRUE(err);
    EXPECT_NE(err.Message().find(c.message), std::string::npos) << err.Message();
    if (c.wraps != nullptr) {
      EXPECT_TRUE(errors::Is(err, *c.wraps)) << err.Message();
    }
    // Allocate refuses growth before it raises used_, so the figure stays within the cap even
    // after a failure.
    EXPECT_LE(st->memory_in_use(), st->memory_limit());
  }
}

TEST(State, CancellingTheContextEndsARunningScript) {
  auto [ctx, cancel_fn] = context::WithCancel(context::Background());
  auto st = NewState(ctx);
  CancelFunc cancel = cancel_fn;
  // Declared last, so it is joined before the cancel it captures by reference, the state and the
  // context are destroyed.
  std::jthread canceller([&cancel] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  Error err = RunScript(*st, "local n = 0 while true do n = n + 1 end");
  EXPECT_TRUE(errors::Is(err, context::Canceled)) << err.Message();
}

TEST(State, MemoryIsUsableAgainAfterAFailedAllocation) {
  auto st = NewState(context::Background(), {.memory_limit = size_t{8} << 20});
  // Under the 8 MiB cap the 16 MiB string (2^24) is refused, but the 1 MiB one (2^20) then fits.
  // Here pcall can catch the error and go on, because a memory failure does not set interrupted_.
  Error err = RunScript(*st, R"(
    local ok, e = pcall(string.rep, 'x', 2^24)
    assert(not ok and e == 'not enough memory', tostring(e))
    local s = ('y'):rep(2^20)
    assert(#s == 2^20)
  )");
  EXPECT_FALSE(err) << err.Message();
}

TEST(State, LoadsTextChunksOnly) {
  auto st = NewState(context::Background());
  lua_State* L = st->L();
  ASSERT_FALSE(RunScript(*st, "dumped = string.dump(function() return 1 end)"));
  lua_getglobal(L, "dumped");
  std::string bin = ErrorText(L, -1);
  lua_pop(L, 1);
  Error err = st->Load(bin, "=bin");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("attempt to load a binary chunk"), std::string::npos) << err.Message();
  // An empty stack shows that the refused chunk left neither a function nor its message behind.
  EXPECT_EQ(lua_gettop(L), 0);

  err = st->Load("x = = 1", "=bad");
  EXPECT_EQ(err.Message(), "bad:1: unexpected symbol near '='");
}

TEST(State, SmallCapRefusesTheStateItself) {
  // 64 bytes cannot hold even the interpreter's first block, so lua_newstate returns null and the
  // destructor has nothing to close.
  auto st = State::New(context::Background(), {.memory_limit = 64});
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(errors::Is(st.error(), ErrNotEnoughMemory));
}

}  // namespace
}  // namespace vexmor::luart
