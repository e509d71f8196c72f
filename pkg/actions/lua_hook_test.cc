/*
 * Builds Lua hooks from property maps and runs them against a sample event, checking the stored
 * settings, the printed output, the error texts and the usage events. Each test goes through Build
 * and, except for the constructor test, then calls Run with a context that carries the acting
 * user. An in-process Endpoint lambda plays the server where a script or its source has to be
 * fetched, and it records what reached it in locals captured by reference. Those locals must
 * therefore outlive the runs, and assertions on them come after Run returns.
 */
#include "pkg/actions/lua_hook.h"

#include <stdlib.h>

#include <mutex>

#include <gtest/gtest.h>

#include "pkg/actions/hook_test_util.h"
#include "pkg/actions/lua/hook/hook.h"
#include "pkg/auth/context.h"
#include "pkg/auth/errors.h"
#include "pkg/auth/model/model.h"
#include "pkg/logging/logging.h"
#include "pkg/stats/stats.h"

namespace vexmor::actions {
namespace {

using lua::util::List;
using lua::util::Map;

// Keeps single events as "Class:Name" strings so a test can compare them as plain text. The other
// callbacks drop their input, so an event reported through CollectEvents with a count would not
// appear in names.
class RecordingCollector final : public stats::Collector {
 public:
  void Close() override {}
  void CollectEvent(const stats::Event& event) override {
    // Guards only the append; the test reads and sorts names without the lock, after Run has
    // returned.
    std::lock_guard lock(mu_);
    names.push_back(event.Class + ":" + event.Name);
  }
  void CollectEvents(const stats::Event&, uint64_t) override {}
  void CollectMetadata(const stats::Metadata&) override {}
  void SetInstallationID(std::string_view) override {}

  std::mutex mu_;
  std::vector<std::string> names;
};

// Builds on the background context, so runs made with it have no deadline. The default name is the
// one the expected output of the globals test contains.
Context UserContext(std::string name = "ann") {
  auto user = std::make_shared<auth::model::User>();
  user->Username = std::move(name);
  return auth::WithUser(context::Background(), user);
}

// Arguments are resolved while the hook is built, not when it runs, so the variables must be set
// before the loop and no Run is needed to see the result. Template rows cover three outcomes:
// disabled access or a name outside the prefix gives an empty string, a set variable gives its
// value, and an unset variable under the prefix fails the build.
TEST(LuaHookTest, ConstructorProperties) {
  setenv("REPLICATION_HOOKTEST_ARG", "from-env", 1);
  setenv("HOOKTEST_OUTSIDE_PREFIX", "hidden", 1);
  struct Case {
    const char* name;
    Properties properties;
    bool env_enabled;
    const char* error;  // "" when the hook builds
    // Rows that expect an error leave these three at their defaults, because the loop moves on
    // before comparing them.
    Map args = {};
    const char* script = "";
    const char* script_path = "";
  };
  // The nested row shows that resolution walks maps and lists, keeps the text around a template
  // and leaves other types alone: "<{{ ENV.REPLICATION_HOOKTEST_ARG }}>" becomes "<from-env>",
  // while 2.0 stays a number.
  const Case cases[] = {
      {"inline script", {{"script", "x()"}}, false, "", {}, "x()", ""},
      {"both: the inline script wins", {{"script", "x()"}, {"script_path", "a.lua"}}, false, "", {}, "x()", ""},
      {"script path", {{"script", ""}, {"script_path", "a.lua"}}, false, "", {}, "", "a.lua"},
      {"empty script", {{"script", ""}}, false, "'script' or 'script_path' must be supplied: wrong value type"},
      {"empty script path",
       {{"script_path", ""}},
       false,
       "'script' or 'script_path' must be supplied: wrong value type"},
      {"numeric script", {{"script", 1.0}}, false, "value of script is not of type string: wrong value type"},
      {"numeric script path",
       {{"script_path", 1.0}},
       false,
       "value of script_path is not of type string: wrong value type"},
      {"args as a list", {{"script", "x()"}, {"args", List{"a"}}}, false, "'args' should be a map: wrong value type"},
      {"args null",
       {{"script", "x()"}, {"args", lua::util::Value()}},
       false,
       "'args' should be a map: wrong value type"},
      {"template with access disabled",
       {{"script", "x()"}, {"args", Map{{"a", "{{ENV.REPLICATION_HOOKTEST_ARG}}"}}}},
       false,
       "",
       Map{{"a", ""}},
       "x()",
       ""},
      {"template with access enabled",
       {{"script", "x()"}, {"args", Map{{"a", Map{{"b", List{"<{{ ENV.REPLICATION_HOOKTEST_ARG }}>", 2.0}}}}}}},
       true,
       "",
       Map{{"a", Map{{"b", List{"<from-env>", 2.0}}}}},
       "x()",
       ""},
      {"variable without the configuration's prefix",
       {{"script", "x()"}, {"args", Map{{"a", "{{ENV.HOOKTEST_OUTSIDE_PREFIX}}"}}}},
       true,
       "",
       Map{{"a", ""}},
       "x()",
       ""},
      {"unset variable under the prefix",
       {{"script", "x()"}, {"args", Map{{"a", "{{ENV.REPLICATION_HOOKTEST_UNSET}}"}}}},
       true,
       "error parsing args: REPLICATION_HOOKTEST_UNSET not found: missing env var"},
      {"a list whose first element fails",
       {{"script", "x()"},
        {"args", Map{{"a", List{"{{ENV.REPLICATION_HOOKTEST_UNSET}}", "{{ENV.REPLICATION_HOOKTEST_ARG}}"}}}}},
       true,
       "error parsing args: REPLICATION_HOOKTEST_UNSET not found: missing env var"},
  };
  for (const auto& c : cases) {
    Config config;
    config.env.enabled = c.env_enabled;
    // Set to a prefix no variable here has, to prove that the Lua hook uses kLuaHookEnvPrefix
    // instead: REPLICATION_HOOKTEST_ARG still resolves in the row with access enabled.
    config.env.prefix = "IGNORED_BY_LUA";
    auto hook = Build<LuaHook>(kHookTypeLua, c.properties, config);
    if (*c.error != '\0') {
      ASSERT_FALSE(hook) << c.name;
      EXPECT_EQ(hook.error().Message(), c.error) << c.name;
      // A failed build holds no hook, so the field checks below must not be reached.
      continue;
    }
    ASSERT_TRUE(hook) << c.name << ": " << hook.error().Message();
    EXPECT_EQ((*hook)->args, c.args) << c.name;
    EXPECT_EQ((*hook)->script, c.script) << c.name;
    // When both properties are given the path is dropped, not just ignored at run time: the "both"
    // row supplies "a.lua" and expects an empty string here.
    EXPECT_EQ((*hook)->script_path, c.script_path) << c.name;
    EXPECT_EQ((*hook)->server_address, "127.0.0.1:8000");
  }
  unsetenv("REPLICATION_HOOKTEST_ARG");
  unsetenv("HOOKTEST_OUTSIDE_PREFIX");
}

// The script prints what it sees, so the globals are checked through the text in out. Keys are
// sorted first because pairs gives no fixed order, and tag_id and merge_source are put in brackets
// to tell an empty string from nil.
TEST(LuaHookTest, ScriptSeesUserArgsAndEvent) {
  TestEvent event;
  auto hook = Build<LuaHook>(kHookTypeLua, {{"args", Map{{"n", 2.0}, {"list", List{"a", "b"}}}}, {"script", R"(
print(username, args.n, #args.list, args.list[2])
local keys = {}
for k in pairs(action) do keys[#keys + 1] = k end
table.sort(keys)
print(table.concat(keys, ","))
print(action.action_name, action.hook_id, action.run_id, action.pre_run_id, action.event_type)
print(action.commit_id, action.branch_id, action.source_ref, "[" .. action.tag_id .. "]", "[" .. action.merge_source .. "]")
print(action.repository_id, action.storage_namespace)
local c = action.commit
print(c.message, c.meta_range_id, c.creation_date, c.version, c.metadata.k1, c.metadata.k2)
print(#c.parents, c.parents[1], c.parents[2], c.committer)
)"}});
  ASSERT_TRUE(hook);
  // Starts non-empty to show that Run appends to the caller's buffer and does not replace it.
  std::string out = "before\n";
  Error err = (*hook)->Run(UserContext(), event.record, out);
  ASSERT_FALSE(err) << err.Message();
  // print separates values with tabs and shows the number 2.0 as "2". The key list is exact, so
  // adding or removing a field of action changes this text, and the final nil shows that commit
  // has no committer field.
  EXPECT_EQ(out,
            "before\n"
            "ann\t2\t2\tb\n"
            "action_name,branch_id,commit,commit_id,event_type,hook_id,merge_source,pre_run_id,repository_id,"
            "run_id,source_ref,storage_namespace,tag_id\n"
            "act1\thook1\trun1\tpre1\tpost-commit\n"
            "c0ffee\tmain\tmain\t[]\t[]\n"
            "repo1\ts3://bucket/ns\n"
            "add <data> & more\tmr1\t2023-11-14T22:13:20Z\t1\tv1\tv2\n"
            "2\tp1\tp2\tnil\n");
}

// Covers a missing user, a deliberate hook.fail, a runtime error, a syntax error and a sandbox
// refusal. All the runs share one out, so what an earlier run printed is still in it later.
TEST(LuaHookTest, RunFailures) {
  TestEvent event;
  auto run = [&](const Context& ctx, const char* script, std::string& out) {
    auto hook = Build<LuaHook>(kHookTypeLua, {{"script", script}});
    EXPECT_TRUE(hook);
    return (*hook)->Run(ctx, event.record, out);
  };
  std::string out;
  EXPECT_TRUE(run(context::Background(), "print('x')", out).SameAs(auth::ErrUserNotFound));
  // The user is looked up before the script starts, so the print never happens.
  EXPECT_EQ(out, "");

  Error err = run(UserContext(), "print('partial') require('hook').fail('bad data in ' .. action.branch_id)", out);
  const auto* failure = errors::As<lua::hook::ErrHookFailure>(err);
  ASSERT_NE(failure, nullptr) << errors::Text(err);
  // An exact match: LuaRun unwraps a hook.fail error, so the message has no traceback or script
  // position, unlike the runtime error below.
  EXPECT_EQ(err.Message(), "bad data in main");
  EXPECT_EQ(out, "partial\n") << "what the script printed before failing stays";

  err = run(UserContext(), "local t = {} t.x.y = 1", out);
  EXPECT_NE(err.Message().find("attempt to index field 'x'"), std::string::npos) << err.Message();
  // The traceback comes from the debug.traceback handler that LuaRun places beneath the chunk
  // before calling it.
  EXPECT_NE(err.Message().find("stack traceback:"), std::string::npos) << err.Message();

  err = run(UserContext(), "return 1 +", out);
  // This chunk does not compile, so LuaRun returns the load error without calling anything.
  EXPECT_NE(err.Message().find("unexpected symbol near <eof>"), std::string::npos) << err.Message();

  // The sandbox is the one every hook script runs in: no files, no processes.
  err = run(UserContext(), "io.open('/etc/passwd')", out);
  EXPECT_NE(err.Message().find("attempt to index global 'io'"), std::string::npos) << err.Message();
}

// One hook is run twice against the same endpoint, which shows that the script is fetched on each
// run and not kept from the first.
TEST(LuaHookTest, ScriptPathIsReadThroughTheEndpoint) {
  TestEvent event;
  struct Seen {
    std::string target, remote_addr, user;
    logging::Fields fields;
    int calls = 0;
  } seen;
  // Captured by reference, so changing it later changes the answer of the endpoint already handed
  // to the hook.
  int status = 200;
  auto endpoint = std::make_shared<const Endpoint>([&](httputil::ResponseWriter& w, const httputil::Request& r) {
    seen.calls++;
    seen.target = r.target;
    seen.remote_addr = r.remote_addr;
    auto user = auth::GetUser(r.context);
    seen.user = user ? user->Username : "";
    seen.fields = logging::GetFieldsFromContext(r.context);
    w.WriteHeader(status);
    (void)w.Write("print('fetched as ' .. username)");
  });
  const Properties properties = {{"script_path", "scripts/a b.lua"}};

  auto no_endpoint = Build<LuaHook>(kHookTypeLua, properties);
  // A missing endpoint does not stop the hook from being built; it only becomes an error when Run
  // has to fetch the script.
  ASSERT_TRUE(no_endpoint);
  std::string out;
  Error err = (*no_endpoint)->Run(UserContext(), event.record, out);
  EXPECT_EQ(err.Message(), "no endpoint configured, cannot request object: scripts/a b.lua: invalid action");
  EXPECT_TRUE(errors::Is(err, ErrInvalidAction));

  auto hook = Build<LuaHook>(kHookTypeLua, properties, {}, endpoint);
  ASSERT_TRUE(hook);
  Context ctx =
      logging::AddFields(UserContext("bob"), {{"repository", "repo1"}, {"user", "bob"}, {"request_id", "r1"}});
  out.clear();
  err = (*hook)->Run(ctx, event.record, out);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(out, "fetched as bob\n");
  // The repository and source ref come from the event, and the path is query-escaped: the slash
  // becomes %2F and the space becomes a plus sign.
  EXPECT_EQ(seen.target, "/api/v1/repositories/repo1/refs/main/objects?path=scripts%2Fa+b.lua");
  EXPECT_EQ(seen.remote_addr, "[internal (lua)]");
  EXPECT_EQ(seen.user, "bob");
  // The context carried three fields; request_id is the one left behind.
  EXPECT_EQ(seen.fields.size(), 2u) << "only repository and user are carried over";
  EXPECT_TRUE(seen.fields.contains("repository"));

  status = 404;
  err = (*hook)->Run(ctx, event.record, out);
  EXPECT_EQ(err.Message(), "could not load script_path scripts/a b.lua: HTTP 404: invalid action");

  auto huge = std::make_shared<const Endpoint>([](httputil::ResponseWriter& w, const httputil::Request&) {
    const std::string chunk(1 << 20, '-');
    // The inclusive bound sends one chunk too many: 16 MiB / 1 MiB = 16, so i runs from 0 to 16
    // and 17 MiB are offered. The loop ends early once a write is refused.
    for (size_t i = 0; i <= kMaxScriptBytes / chunk.size(); ++i) {
      if (!w.Write(chunk)) return;
    }
  });
  auto big = Build<LuaHook>(kHookTypeLua, properties, {}, huge);
  ASSERT_TRUE(big);
  err = (*big)->Run(ctx, event.record, out);
  EXPECT_EQ(err.Message(),
            "could not load script_path scripts/a b.lua: object larger than 16777216 bytes: invalid action");
}

// The script's API call lands in the endpoint lambda, with the hook's user in the request context.
// create_tag hands back the status code and the decoded JSON body, which is why the script can
// read tag.id.
TEST(LuaHookTest, ScriptCallsTheProductAPIInProcessAsTheHookUser) {
  TestEvent event;
  std::string target, user;
  auto endpoint = std::make_shared<const Endpoint>([&](httputil::ResponseWriter& w, const httputil::Request& r) {
    target = r.method + " " + r.target;
    auto u = auth::GetUser(r.context);
    user = u ? u->Username : "";
    httputil::SetHeader(w.Header(), "Content-Type", "application/json");
    w.WriteHeader(201);
    (void)w.Write(R"({"id":"v1","commit_id":"c0ffee"})");
  });
  auto hook = Build<LuaHook>(kHookTypeLua, {{"script", R"(
local vexmor = require("vexmor")
local code, tag = vexmor.create_tag(action.repository_id, "v1", action.commit_id)
print(code, tag.id, tag.commit_id)
)"}},
                             {}, endpoint);
  ASSERT_TRUE(hook);
  std::string out;
  Error err = (*hook)->Run(UserContext("bob"), event.record, out);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(out, "201\tv1\tc0ffee\n");
  EXPECT_EQ(target, "POST /api/v1/repositories/repo1/tags");
  EXPECT_EQ(user, "bob");
}

// The Delta exporter module is preloaded in every hook's state and reads through the same
// in-process handler, as the hook's user.
TEST(LuaHookTest, DeltaExporterIsPreloadedOverTheHandler) {
  TestEvent event;
  std::vector<std::string> targets;
  std::string user;
  auto endpoint = std::make_shared<const Endpoint>([&](httputil::ResponseWriter& w, const httputil::Request& r) {
    targets.push_back(r.target);
    auto u = auth::GetUser(r.context);
    user = u ? u->Username : "";
    (void)w.Write(r.target.find("/diff/") != std::string::npos
                      ? R"({"results":[{"path":"tables/t/x.parquet"}],"pagination":{"has_more":false}})"
                      : "path: tables/t\n");
  });
  auto hook = Build<LuaHook>(kHookTypeLua, {{"script", R"(
local m = require("vexmor/catalogexport/delta_exporter_v2")
print(table.concat(m.changed_table_defs({"t"}, "defs", action.repository_id, "a", "b"), ","))
)"}},
                             {}, endpoint);
  ASSERT_TRUE(hook);
  std::string out;
  Error err = (*hook)->Run(UserContext("bob"), event.record, out);
  ASSERT_FALSE(err) << err.Message();
  // Table t counts as changed because the diff lists tables/t/x.parquet, which lies under the path
  // tables/t from its definition.
  EXPECT_EQ(out, "t\n");
  // The order matters in this comparison: the definition is read at ref a first, and then a is
  // compared with b.
  EXPECT_EQ(targets, (std::vector<std::string>{"/api/v1/repositories/repo1/refs/a/objects?path=defs%2Ft.yaml",
                                               "/api/v1/repositories/repo1/refs/a/diff/b?amount=1000"}));
  EXPECT_EQ(user, "bob");
}

// Only modules named under "vexmor/" are reported, including ones loaded indirectly: vexmor/a
// requires vexmor/b, so the first case yields two events. The last case loads both as well but
// ends in an error, so it yields none.
TEST(LuaHookTest, UsageEventsForTheEmbeddedLibrary) {
  TestEvent event;
  struct Case {
    const char* script;
    std::vector<std::string> events;
  };
  const std::string preload = R"(
package.preload['vexmor/a'] = function() require('vexmor/b') return {} end
package.preload['vexmor/b'] = function() return {} end
package.preload['other'] = function() return {} end
)";
  const Case cases[] = {
      {"require('vexmor/a') require('other')", {"lua_hooks:vexmor/a", "lua_hooks:vexmor/b"}},
      {"require('other') require('strings')", {}},
      {"require('vexmor/a') error('late')", {}},
  };
  for (const auto& c : cases) {
    auto collector = std::make_shared<RecordingCollector>();
    auto hook = Build<LuaHook>(kHookTypeLua, {{"script", preload + c.script}}, {}, nullptr, collector);
    ASSERT_TRUE(hook);
    std::string out;
    (void)(*hook)->Run(UserContext(), event.record, out);
    // Sorted so that the comparison does not depend on the order in which events are reported.
    std::sort(collector->names.begin(), collector->names.end());
    EXPECT_EQ(collector->names, c.events) << c.script;
  }
}

}  // namespace
}  // namespace vexmor::actions
