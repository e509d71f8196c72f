#pragma once
// The exporters' tests run their scripts as Lua hooks: a fresh hook state per run, with the
// embedded library, the hook's action (a post-commit of commit c0ffee on main of repo1, storage
// namespace s3://bucket/ns) and the product API served by a fake server holding the repository.

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "pkg/actions/hook_test_util.h"
#include "pkg/actions/lua_hook.h"
#include "pkg/auth/context.h"
#include "pkg/auth/model/model.h"
#include "test/apiforward/forward.h"
#include "test/fakevexmor/fake_vexmor.h"

namespace vexmor::actions::catalogexport_test {

inline constexpr char kRepo[] = "repo1";
inline constexpr char kCommit[] = "c0ffee";

struct HookRun {
  std::string out;    // what the script printed
  std::string error;  // "" when the run succeeded
};

class HookFixture : public ::testing::Test {
 protected:
  HookFixture() { fake_.AddRepository(kRepo, "s3://bucket/ns"); }

  // An object of the repository at the event's commit.
  void Put(const std::string& path, std::string content = "", std::string physical_address = "") {
    test::fakevexmor::ObjectData o;
    o.size = static_cast<int64_t>(content.size());
    o.checksum = "cs-" + path;
    o.physical_address = physical_address.empty() ? "s3://bucket/ns/data/" + path : std::move(physical_address);
    o.content = std::move(content);
    fake_.PutObject(kRepo, kCommit, path, std::move(o));
  }

  HookRun Run(const std::string& script, lua::util::Map args = {}) {
    lua::util::Map properties_args = std::move(args);
    auto hook = Build<LuaHook>(kHookTypeLua, {{"script", script}, {"args", properties_args}}, {}, endpoint_);
    EXPECT_TRUE(hook) << hook.error().Message();
    if (!hook) return {"", hook.error().Message()};
    if (!server_address_.empty()) (*hook)->server_address = server_address_;
    auto user = std::make_shared<auth::model::User>();
    user->Username = "exporter";
    HookRun run;
    Error err = (*hook)->Run(auth::WithUser(context::Background(), user), event_.record, run.out);
    if (err) run.error = err.Message();
    return run;
  }

  test::fakevexmor::FakeVexmor fake_;
  std::shared_ptr<const Endpoint> endpoint_ =
      std::make_shared<const Endpoint>(test::apiforward::ForwardTo(fake_.URL()));
  TestEvent event_;
  // The product server's listen address that the hook state gets ("formats" reads through it);
  // empty: the hook constructors' default.
  std::string server_address_;
};

}  // namespace vexmor::actions::catalogexport_test
