/*
 * Calls the readers of the action file and the event directly, then runs the built binary as a
 * subprocess on files written to the test's temporary directory. The subprocess tests judge it by
 * exit status and output streams: 0 when the chosen hooks pass, 1 when one fails, 2 when the
 * inputs are refused. Hooks there reach either a webhook receiver living in this test process or
 * an API served from a directory tree. The fixture deletes the files it wrote once a test ends.
 */
#include "tools/hook-run/action_file.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "test/hookpeers/webhook_receiver.h"
#include "test/support/subprocess.h"

namespace vexmor::hookrun {
namespace {

using actions::lua::util::List;
using actions::lua::util::Map;
using actions::lua::util::Value;

// The spelling of a scalar sets its type: true is a boolean but "true" a text, 10s stays a text
// because it is no number, 0x10 is 16, and both ~ and null give an empty Value. Numbers are
// expected as doubles, hence 3.0 for a plain 3.
TEST(ReadActionTest, ActionsAndTypedProperties) {
  auto action = ReadAction(R"(
name: Check commits
on:
  pre-commit:
    branches: [main, "dev-*"]
  post-merge:
hooks:
  - id: check
    type: webhook
    if: always
    properties:
      url: "http://example.test/hook"
      timeout: 10s
      flag: true
      quoted_flag: "true"
      count: 3
      ratio: 0x10
      nothing: ~
      nested: {a: [1, two, null]}
  - id: bare
    type: lua
)");
  ASSERT_TRUE(action) << action.error().Message();
  EXPECT_EQ(action->name, "Check commits");
  ASSERT_EQ(action->on.size(), 2u);
  EXPECT_EQ(action->on.at("pre-commit")->branches, (std::vector<std::string>{"main", "dev-*"}));
  // An event type with nothing after its colon must still be a key, holding an empty optional;
  // at() would throw if the key were dropped.
  EXPECT_FALSE(action->on.at("post-merge").has_value());
  // Asserted, not just expected, because the lines below index hooks 0 and 1 and would read past
  // the end of a shorter list.
  ASSERT_EQ(action->hooks.size(), 2u);
  const auto& hook = action->hooks[0];
  EXPECT_EQ(hook.id, "check");
  EXPECT_EQ(hook.type, "webhook");
  EXPECT_EQ(hook.if_, "always");
  const actions::Properties want = {
      {"url", "http://example.test/hook"},
      {"timeout", "10s"},
      {"flag", true},
      {"quoted_flag", "true"},
      {"count", 3.0},
      {"ratio", 16.0},
      {"nothing", Value()},
      {"nested", Map{{"a", List{1.0, "two", Value()}}}},
  };
  EXPECT_EQ(hook.properties, want);
  EXPECT_FALSE(action->hooks[1].properties.has_value()) << "absent properties stay absent";
}

TEST(ReadActionTest, RefusesWhatIsNoActionOrTooBig) {
  // Each later list names the one before it ten times: a stands for 10 texts, b for 100, and j for
  // 10^10, all in under a kilobyte. Only a limit on the expanded count can catch this, as the text
  // itself is tiny.
  std::string laughs = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= 'j'; ++c) {
    const char p = static_cast<char>(c - 1);
    laughs += fmt::format("{0}: &{0} [*{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}]\n", c, p);
  }
  // Wanted texts are compared as prefixes, so the unclosed list pins down only "action file: " and
  // leaves the rest of its message open. The 200 brackets hold hardly any values, which tests the
  // depth limit apart from the value limit.
  const std::pair<std::string, const char*> cases[] = {
      {"- a\n- b\n", "action file: not a map"},
      {"name: [x]\n", "action file: \"name\" is not a text"},
      {"hooks: {a: 1}\n", "action file: \"hooks\" is not a list"},
      {"hooks: [{id: x, properties: [1]}]\n", "action file: \"properties\" is not a map"},
      {"name: [unclosed, \n", "action file: "},
      {std::string(200, '[') + std::string(200, ']'), "action file nests deeper than 64 levels"},
      {laughs, "action file holds more than 100000 values"},
  };
  for (const auto& [yaml, want] : cases) {
    auto action = ReadAction(yaml);
    ASSERT_FALSE(action) << yaml.substr(0, 40);
    EXPECT_TRUE(action.error().Message().starts_with(want)) << action.error().Message();
  }
}

TEST(ReadEventTest, EventsAndRefusals) {
  auto event = ReadEvent(R"({"run_id": "r1", "event_type": "pre-commit", "repository_id": "repo",
      "storage_namespace": "mem://ns", "branch_id": "main", "source_ref": "main",
      "commit": {"message": "m", "version": 1, "creation_date": "2024-01-02T03:04:05+01:00",
                 "metadata": {"k": "v"}, "parents": ["p"]}})");
  ASSERT_TRUE(event) << event.error().Message();
  // A reference into the Event that event owns, so event has to stay alive for as long as r is
  // used.
  const auto& r = (*event)->record;
  EXPECT_EQ(r.RunID, "r1");
  EXPECT_EQ(r.Repository->RepositoryID.String(), "repo");
  EXPECT_EQ(r.Repository->Repository->StorageNamespace.String(), "mem://ns");
  EXPECT_EQ(r.Commit.Metadata.at("k"), "v");
  EXPECT_EQ(r.Commit.Parents.ids.at(0).String(), "p");
  // The offset must be taken off: 03:04:05+01:00 is 02:04:05 UTC, which is 7445 seconds after
  // 1704153600, the start of 2 January 2024.
  EXPECT_EQ(r.Commit.CreationDate.time_since_epoch(), std::chrono::seconds(1704161045));

  // Covers a wrong top-level type, a misspelt key, wrong value types, an unparsable date and
  // versions out of range. 4294967296 is 2^32, which would turn into 0 if it were cut to 32 bits
  // instead of refused.
  for (const char* bad : {"[]", "{\"runid\": \"x\"}", "{\"run_id\": 1}", "{\"commit\": {\"version\": 1e10}}",
                          "{\"commit\": {\"version\": 4294967296}}", "{\"commit\": {\"creation_date\": \"yesterday\"}}",
                          "{\"commit\": {\"parents\": [1]}}"}) {
    EXPECT_FALSE(ReadEvent(bad)) << bad;
  }
}

// Holds the input files of a subprocess test. The process id in each name keeps test processes
// that share a temporary directory apart; within one test, reusing a name overwrites the earlier
// file.
class HookRunTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, const std::string& text) {
    const std::string path = ::testing::TempDir() + "hookrun_" + std::to_string(getpid()) + "_" + name;
    // The stream is a temporary, so it is flushed and closed by the end of this statement, before
    // a subprocess can open the path.
    std::ofstream(path) << text;
    files_.push_back(path);
    return path;
  }
  void TearDown() override {
    for (const auto& f : files_) unlink(f.c_str());
  }
  std::vector<std::string> files_;
};

TEST_F(HookRunTest, RunsEachHookAndPrintsItsOutputAndError) {
  test::hookpeers::WebhookReceiver receiver;
  // The text passes through fmt, which halves doubled braces: the four around ENV.HOOKRUN_TOKEN
  // arrive as the two of a template, and the pair around X-Token as a YAML map. The single {}
  // takes the receiver's URL.
  const std::string action = Write("action.yaml", fmt::format(R"(
name: try
hooks:
  - id: notify
    type: webhook
    properties:
      url: {}/notify
      headers: {{X-Token: "{{{{ ENV.HOOKRUN_TOKEN }}}}"}}
  - id: script
    type: lua
    properties:
      script: print(username .. ' on ' .. action.branch_id)
  - id: failing
    type: lua
    properties:
      script: require('hook').fail('nope')
)",
                                                              receiver.URL()));
  const std::string event = Write("event.json", R"({"run_id": "r1", "event_type": "pre-commit",
      "repository_id": "repo", "branch_id": "main", "source_ref": "main"})");
  // The header template needs both parts: --env lets hooks read environment variables, and .env
  // puts the token into the subprocess's environment.
  testing::Subprocess run({.args = {HOOK_RUN_BINARY, "--action", action, "--event", event, "--user", "ann", "--env"},
                           .env = {{"HOOKRUN_TOKEN", "t0ken-value"}}});
  EXPECT_EQ(run.Wait(), 1) << run.Stdout() << run.Stderr();
  const std::string out = run.Stdout();
  EXPECT_NE(out.find("== hook notify (webhook)\n-- output\nRequest:\nPOST " + receiver.URL() + "/notify\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("X-Token: *******\n"), std::string::npos) << out;
  // The token must be masked in what is printed, yet the receiver has to get the real value, as
  // checked further down.
  EXPECT_EQ(out.find("t0ken-value"), std::string::npos) << out;
  EXPECT_NE(out.find("== hook script (lua)\n-- output\nann on main\npassed\n"), std::string::npos) << out;
  EXPECT_NE(out.find("== hook failing (lua)\n-- output\nerror: nope\n"), std::string::npos) << out;
  ASSERT_EQ(receiver.Requests().size(), 1u);
  EXPECT_EQ(receiver.Requests()[0].Header("X-Token"), "t0ken-value");

  // Choosing one hook leaves the failing one out, so the status is 0. Without --user the script
  // sees the default name, hook-run. Comparing the whole output also shows that no other hook
  // printed anything.
  testing::Subprocess only({.args = {HOOK_RUN_BINARY, "--action", action, "--event", event, "--hook", "script"}});
  EXPECT_EQ(only.Wait(), 0) << only.Stdout() << only.Stderr();
  EXPECT_EQ(only.Stdout(), "== hook script (lua)\n-- output\nhook-run on main\npassed\n");

  // An event given as the action must end with 2 and a message on stderr, so that a caller can
  // tell bad input from a failed hook, which gives 1.
  testing::Subprocess bad({.args = {HOOK_RUN_BINARY, "--action", event, "--event", event}});
  EXPECT_EQ(bad.Wait(), 2);
  EXPECT_NE(bad.Stderr().find("hook-run: "), std::string::npos) << bad.Stderr();
}

// A hook reads a repository laid out in a directory through the in-process API, as an exporter
// tried by hand would.
TEST_F(HookRunTest, ServesTheApiFromARepoDir) {
  // The layout is repository, branch, object path: lake has the branches main and dev, and each
  // holds one object the other lacks.
  const std::string dir = ::testing::TempDir() + "hookrun_" + std::to_string(getpid()) + "_repos";
  std::filesystem::create_directories(dir + "/lake/main/tables/t/_delta_log");
  std::filesystem::create_directories(dir + "/lake/dev");
  std::ofstream(dir + "/lake/main/tables/t/_delta_log/00000.json") << "{\"commitInfo\":{}}\n";
  std::ofstream(dir + "/lake/dev/only-on-dev") << "d";
  const std::string action = Write("repo_action.yaml", R"(
name: export
hooks:
  - id: read
    type: lua
    properties:
      script: |
        local v = require('vexmor')
        local code, list = v.list_objects(action.repository_id, action.branch_id, '', 'tables/')
        assert(code == 200, code)
        for _, o in ipairs(list.results) do print(o.path, o.size_bytes) end
        local code2, text = v.get_object(action.repository_id, 'dev', 'only-on-dev')
        print(code2, text)
        local code3 = v.stat_object(action.repository_id, action.branch_id, 'only-on-dev')
        print(code3)
)");
  const std::string event = Write("repo_event.json", R"({"run_id": "r1", "event_type": "post-commit",
      "repository_id": "lake", "branch_id": "main", "source_ref": "main"})");
  // The script's size column is 18 because the log line has 17 characters and a newline. The
  // object on dev answers 200 there and 404 on main, which shows that branches are kept apart.
  // Requests are printed in call order, with the slash of the prefix escaped as %2F.
  testing::Subprocess run({.args = {HOOK_RUN_BINARY, "--action", action, "--event", event, "--repo-dir", dir}});
  EXPECT_EQ(run.Wait(), 0) << run.Stdout() << run.Stderr();
  EXPECT_EQ(run.Stdout(),
            "== hook read (lua)\n-- output\ntables/t/_delta_log/00000.json\t18\n200\td\n404\n-- api\n"
            "GET /api/v1/repositories/lake/refs/main/objects/ls?after=&prefix=tables%2F\n"
            "GET /api/v1/repositories/lake/refs/dev/objects?path=only-on-dev\n"
            "GET /api/v1/repositories/lake/refs/main/objects/stat?path=only-on-dev\npassed\n");

  // A directory that cannot be served as a whole serves nothing.
  std::filesystem::create_directories(dir + "/empty");
  testing::Subprocess bad({.args = {HOOK_RUN_BINARY, "--action", action, "--event", event, "--repo-dir", dir}});
  EXPECT_EQ(bad.Wait(), 2);
  EXPECT_NE(bad.Stderr().find("hook-run: repo dir: " + dir + "/empty: a repository without branches"),
            std::string::npos)
      << bad.Stderr();
  // Only the start of the message is compared, since its end is the system's own error text.
  testing::Subprocess missing(
      {.args = {HOOK_RUN_BINARY, "--action", action, "--event", event, "--repo-dir", dir + "/none"}});
  EXPECT_EQ(missing.Wait(), 2);
  EXPECT_NE(missing.Stderr().find("hook-run: repo dir: list " + dir + "/none: "), std::string::npos)
      << missing.Stderr();
  // The tree is not among files_, and unlink does not remove directories, so the test clears it
  // itself.
  std::filesystem::remove_all(dir);
}

// The hook's deadline ends an endless script, and the next hook still runs.
TEST_F(HookRunTest, EndsAHookAtItsTimeout) {
  const std::string action = Write("loop_action.yaml", R"(
name: loop
hooks:
  - id: endless
    type: lua
    properties:
      script: while true do end
  - id: after
    type: lua
    properties:
      script: print('ran')
)");
  const std::string event = Write("loop_event.json", R"({"run_id": "r1", "event_type": "pre-commit",
      "repository_id": "repo", "branch_id": "main", "source_ref": "main"})");
  testing::Subprocess run({.args = {HOOK_RUN_BINARY, "--action", action, "--event", event, "--timeout", "500ms"}});
  // The 30 second wait is far above the 500ms deadline; it only keeps the test from hanging if the
  // deadline fails to stop the script.
  EXPECT_EQ(run.Wait(std::chrono::seconds(30)), 1) << run.Stdout() << run.Stderr();
  EXPECT_NE(run.Stdout().find("context deadline exceeded"), std::string::npos) << run.Stdout();
  EXPECT_NE(run.Stdout().find("== hook after (lua)\n-- output\nran\npassed\n"), std::string::npos) << run.Stdout();
  // 0s is a well-formed duration, but the tool accepts only positive ones.
  testing::Subprocess bad({.args = {HOOK_RUN_BINARY, "--action", action, "--event", event, "--timeout", "0s"}});
  EXPECT_EQ(bad.Wait(), 2);
}

}  // namespace
}  // namespace vexmor::hookrun
