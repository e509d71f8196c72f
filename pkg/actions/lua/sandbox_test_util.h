#pragma once
// A sandboxed state for tests, with print's writes recorded piece by piece.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/actions/lua/sandbox.h"

namespace vexmor::actions::lua {

struct RecordingWriter : OutputWriter {
  std::vector<std::string> writes;
  void WriteString(std::string_view text) override { writes.emplace_back(text); }
  std::string Text() const {
    std::string all;
    for (const auto& w : writes) all += w;
    return all;
  }
};

class SandboxTest : public ::testing::Test {
 protected:
  void Open(const Context& ctx = context::Background(), SandboxOptions opts = {}, size_t cap = size_t{32} << 20) {
    auto st = luart::State::New(ctx, {.memory_limit = cap});
    ASSERT_TRUE(st.has_value());
    st_ = std::move(*st);
    Error err = OpenSafe(*st_, opts, out_);
    ASSERT_FALSE(err) << err.Message();
  }
  // Runs script under the chunk name "t"; its error's text, or "" on success.
  std::string Run(std::string_view script) {
    Error err = st_->Load(script, "=t");
    if (!err) err = st_->Call(0, 0);
    EXPECT_EQ(lua_gettop(st_->L()), 0);
    return err ? err.Message() : "";
  }
  Error RunError(std::string_view script) {
    Error err = st_->Load(script, "=t");
    if (!err) err = st_->Call(0, 0);
    return err;
  }

  // Gives scripts the interpreter's whole debug library, which the sandbox withholds: for tests of
  // the defences behind it (a module trusts no upvalue or finalizer call that a script could reach).
  void OpenWholeDebug() {
    luaL_requiref(st_->L(), "debug", luaopen_debug, 1);
    lua_pop(st_->L(), 1);
  }

  std::unique_ptr<luart::State> st_;
  RecordingWriter out_;

 public:
  // A table of scripts, each run after prelude, with the error text each must end with ("" for none).
  using Cases = std::initializer_list<std::pair<const char*, const char*>>;
  void ExpectScripts(std::string_view prelude, Cases cases) {
    for (const auto& [script, error] : cases) {
      EXPECT_EQ(Run(std::string(prelude) + " " + script), error) << script;
    }
  }
};

// A sandbox opened with the defaults for every test of the fixture.
class ModuleTest : public SandboxTest {
 protected:
  void SetUp() override { Open(); }
};

}  // namespace vexmor::actions::lua
