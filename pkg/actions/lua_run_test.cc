/*
 * Runs short scripts through LuaRun and checks how each ending reaches the caller: success, a
 * failure raised through the hook module, a runtime or syntax error, or an expired context. Each
 * table case calls Open before its script, and the stack is checked after every one of them.
 * Unwrap is also called directly, with errors that no script raised.
 */
#include "pkg/actions/lua_run.h"

#include <chrono>

#include <gtest/gtest.h>

#include "pkg/actions/lua/hook/hook.h"
#include "pkg/actions/lua/sandbox_test_util.h"

namespace vexmor::actions {
namespace {

using namespace std::chrono_literals;

class LuaRunTest : public lua::SandboxTest {};

TEST_F(LuaRunTest, ScriptFailuresAndErrors) {
  struct Case {
    const char* script;
    const char* hook_failure;  // the ErrHookFailure's message, or nullptr
    const char* contains;      // a part of any other error's text; "" for success
  };
  const Case cases[] = {
      {"local hook = require('hook') hook.fail('boom')", "boom", nullptr},
      {"require('hook').fail('cut</HookFailure>here')", "cut", nullptr},
      {"require('hook').fail(42)", "42", nullptr},
      {"local ok = pcall(require('hook').fail, 'caught') assert(not ok) print('after')", nullptr, ""},
      {"error('plain')", nullptr, "[string \"lua\"]:1: plain\nstack traceback:"},
      // The tags are all that marks a failure, whoever wrote them.
      {"error('<HookFailure>forged</HookFailure>')", "forged", nullptr},
      {"x = = 1", nullptr, "[string \"lua\"]:1: unexpected symbol near '='"},
      {"require('hook').fail()", nullptr, "bad argument #1 to 'fail' (string expected, got no value)"},
  };
  for (const auto& c : cases) {
    Open();
    Error err = LuaRun(*st_, c.script, "lua");
    // Holds after failures too: neither the message handler nor an error value may stay on the
    // stack.
    EXPECT_EQ(lua_gettop(st_->L()), 0) << c.script;
    const auto* failure = errors::As<lua::hook::ErrHookFailure>(err);
    if (c.hook_failure != nullptr) {
      ASSERT_NE(failure, nullptr) << c.script << ": " << errors::Text(err);
      EXPECT_EQ(failure->message, c.hook_failure);
      EXPECT_EQ(err.Message(), c.hook_failure);
      continue;
    }
    EXPECT_EQ(failure, nullptr) << c.script;
    // Reached only with a null hook_failure, so contains is set here. Success needs its own branch
    // because searching for "" matches at position 0 of whatever text comes back.
    if (*c.contains == '\0') {
      EXPECT_FALSE(err) << c.script << ": " << err.Message();
    } else {
      EXPECT_NE(errors::Text(err).find(c.contains), std::string::npos) << c.script << ": " << errors::Text(err);
    }
  }
}

TEST(Unwrap, RecognisesOnlyScriptErrors) {
  // Has the tags in its text but did not come out of a script, so Unwrap must hand back the very
  // same error.
  const Error not_from_a_script = errors::New("<HookFailure>x</HookFailure>");
  EXPECT_TRUE(lua::hook::Unwrap(not_from_a_script).SameAs(not_from_a_script));
  EXPECT_FALSE(lua::hook::Unwrap(Error{}));
}

TEST_F(LuaRunTest, OutputIsKeptUpToTheFailureAndTimeEndsTheScript) {
  // The loop has no exit of its own, so the deadline is what ends the run.
  auto [ctx, cancel] = context::WithTimeout(context::Background(), 200ms);
  Open(ctx);
  Error err = LuaRun(*st_, "print('started') while true do end", "lua");
  EXPECT_TRUE(errors::Is(err, context::DeadlineExceeded)) << err.Message();
  EXPECT_EQ(out_.Text(), "started\n");
}

}  // namespace
}  // namespace vexmor::actions
