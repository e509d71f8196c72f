/*
 * Checks the Airflow hook from its properties to the end of a triggered run. The first two tests
 * only build hooks and look at the error texts, the fields and the trigger URL. The fixture's
 * tests run the hook against a fake Airflow server and compare the requests it recorded, the text
 * appended to out and the error returned. Where a run is followed through its states, a manual
 * clock replaces the hook's own, so no real poll interval passes; the time-out test keeps the real
 * clock.
 */
#include "pkg/actions/airflow.h"

#include <stdlib.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/actions/hook_test_util.h"
#include "platform/httpclient/url.h"
#include "test/hookpeers/airflow_fake.h"

namespace vexmor::actions {
namespace {

using namespace std::chrono_literals;
using lua::util::List;

// Builds as it stands, so when a case alters one key and fails, that key is the cause. The
// password matches the one the fixture's fake server is created with.
Properties AirflowProperties(const std::string& url) {
  return {{"url", url}, {"dag_id", "dag1"}, {"username", "admin"}, {"password", "pa55word"}};
}

TEST(AirflowHookTest, ConstructorProperties) {
  struct Case {
    const char* name;
    Properties properties;
    const char* error;  // "" when the hook builds
  };
  auto with = [](std::string key, lua::util::Value value) {
    Properties p = AirflowProperties("http://airflow");
    p.insert_or_assign(std::move(key), std::move(value));
    return p;
  };
  auto without = [](const char* key) {
    Properties p = AirflowProperties("http://airflow");
    p.erase(key);
    return p;
  };
  // Messages are compared whole, which fixes both the property's prefix and the wording of the
  // cause. An empty dag_id counts as a missing key and an empty timeout is an error, yet a timeout
  // that is not a string is passed over.
  const Case cases[] = {
      {"all given", AirflowProperties("http://airflow"), ""},
      {"no url", without("url"), "airflow hook url property: key url: missing key in properties"},
      {"empty DAG id", with("dag_id", ""),
       "airflow hook DAG ID property: value of dag_id is empty: missing key in properties"},
      {"numeric username", with("username", 3.0),
       "airflow hook username property: value of username is not of type string: wrong value type"},
      {"no password", without("password"), "airflow hook password property: key password: missing key in properties"},
      {"password of an unset variable", with("password", "{{ENV.HOOKTEST_UNSET}}"),
       "airflow hook password property: HOOKTEST_UNSET not found: missing env var"},
      {"empty timeout", with("timeout", ""), "airflow hook timeout property: time: invalid duration \"\""},
      {"numeric timeout is ignored", with("timeout", 5.0), ""},
      {"DAG configuration as a list", with("dag_conf", List{"a"}),
       "airflow hook conf is not of type Properties: wrong value type"},
  };
  Config config;
  config.env.enabled = true;
  for (const auto& c : cases) {
    auto hook = Build<Airflow>(kHookTypeAirflow, c.properties, config);
    if (*c.error != '\0') {
      ASSERT_FALSE(hook) << c.name;
      EXPECT_EQ(hook.error().Message(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(hook) << c.name << ": " << hook.error().Message();
    // Checked for the numeric timeout too: 5.0 does not become five seconds, the default stays.
    EXPECT_EQ((*hook)->timeout, 60s) << c.name;
    EXPECT_FALSE((*hook)->wait_for_dag);
    EXPECT_EQ((*hook)->password.String(), "pa55word") << "a literal password is not a template";
  }
  auto waiting = Build<Airflow>(kHookTypeAirflow, with("wait_for_dag", true));
  ASSERT_TRUE(waiting);
  EXPECT_TRUE((*waiting)->wait_for_dag);
}

TEST(AirflowHookTest, DagRunURLs) {
  // The base path is cleaned while joining. In "//sub/./x/../" the doubled slash collapses, "."
  // drops out and "x/.." cancels, which leaves "/sub". An escape such as %20 must come through as
  // it is, neither decoded nor escaped again.
  const std::pair<const char*, const char*> cases[] = {
      {"http://airflow:8080", "http://airflow:8080/api/v1/dags/dag1/dagRuns"},
      {"http://airflow/sub/path/", "http://airflow/sub/path/api/v1/dags/dag1/dagRuns"},
      {"https://airflow//sub/./x/../", "https://airflow/sub/api/v1/dags/dag1/dagRuns"},
      {"http://airflow/a%20b", "http://airflow/a%20b/api/v1/dags/dag1/dagRuns"},
  };
  for (const auto& [base, want] : cases) {
    auto hook = Build<Airflow>(kHookTypeAirflow, AirflowProperties(base));
    ASSERT_TRUE(hook);
    auto url = (*hook)->BuildDagRunURL();
    ASSERT_TRUE(url) << base;
    EXPECT_EQ(*url, want) << base;
  }
}

class AirflowRunTest : public ::testing::Test {
 protected:
  AirflowRunTest() : airflow_("admin", "pa55word", "dag1", "/airflow") {}

  std::unique_ptr<Airflow> Hook(Properties extra = {}, Config config = {}) {
    // The added slash makes the base path end in "/airflow/", so each run also shows that joining
    // leaves no doubled slash before "api/v1".
    Properties p = AirflowProperties(airflow_.URL() + "/");
    // Entries of extra win over the defaults, which lets a test swap the password for a template.
    for (auto& [k, v] : extra) p.insert_or_assign(k, v);
    auto hook = Build<Airflow>(kHookTypeAirflow, p, config);
    EXPECT_TRUE(hook) << hook.error().Message();
    // ASSERT macros need a function returning void, so a failed build is recorded with EXPECT and
    // handed back as null.
    return hook ? std::move(*hook) : nullptr;
  }

  TestEvent event_;
  test::hookpeers::AirflowFake airflow_;
};

TEST_F(AirflowRunTest, TriggersTheDagWithTheEventInItsConfiguration) {
  setenv("HOOKTEST_AIRFLOW_PASSWORD", "pa55word", 1);
  Config config;
  config.env.enabled = true;
  auto hook = Hook({{"password", "{{ ENV.HOOKTEST_AIRFLOW_PASSWORD }}"},
                    {"dag_conf", Properties{{"zeta", 2.0}, {"alpha", "a"}, {"vexmor_event", "replaced"}}}},
                   config);
  // Unset before Run, so the request can only succeed if the template was resolved when the hook
  // was built.
  unsetenv("HOOKTEST_AIRFLOW_PASSWORD");
  ASSERT_TRUE(hook);
  // A password taken from a template prints masked, unlike the literal one in the constructor
  // test.
  EXPECT_EQ(hook->password.String(), "*******");
  std::string out;
  Error err = hook->Run(context::Background(), event_.record, out);
  ASSERT_FALSE(err) << err.Message() << "\n" << out;

  const auto requests = airflow_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method + " " + requests[0].target, "POST /airflow/api/v1/dags/dag1/dagRuns");
  const auto body = nlohmann::ordered_json::parse(requests[0].body);
  EXPECT_EQ(body["dag_run_id"], "vexmor_hook_hook1_run1");
  std::vector<std::string> keys;
  for (const auto& [k, v] : body["conf"].items()) keys.push_back(k);
  // The event is sorted in among the dag_conf keys, and its own entry displaces the "replaced"
  // text given under the same name.
  EXPECT_EQ(keys, (std::vector<std::string>{"alpha", "vexmor_event", "zeta"}));
  EXPECT_EQ(body["conf"]["zeta"], 2);
  EXPECT_EQ(body["conf"]["vexmor_event"]["repository_id"], "repo1") << "the event is an object, not a text";
  EXPECT_EQ(body["conf"]["vexmor_event"].begin().key(), "event_type") << "the event keeps its own key order";
  EXPECT_TRUE(airflow_.Triggered().contains("vexmor_hook_hook1_run1"));

  const std::string url = airflow_.URL() + "/api/v1/dags/dag1/dagRuns";
  // The expected text stops before the duration, which differs from run to run. The body is taken
  // from what the server received, so the output must show exactly what was sent.
  const std::string want_head = "Request:\nPOST " + url +
                                "\nUsername: admin, Password: *******\nBody: " + requests[0].body +
                                "\n\n\nRequest duration: ";
  EXPECT_EQ(out.substr(0, want_head.size()), want_head);
  EXPECT_NE(out.find("\nResponse:\nHTTP/1.1 200"), std::string::npos) << out;
  EXPECT_EQ(out.find("pa55word"), std::string::npos) << out;
  // Basic authentication carries the password as Base64 of "user:password", so that form must stay
  // out of the output just like the plain one.
  EXPECT_EQ(out.find(text::Base64Encode("admin:pa55word")), std::string::npos) << out;
}

TEST_F(AirflowRunTest, OnlyStatus200Passes) {
  auto hook = Hook();
  // 201 and 204 are successes in HTTP terms, but the hook accepts nothing except 200.
  for (int status : {201, 204, 401, 500}) {
    airflow_.TriggerStatus(status);
    std::string out;
    Error err = hook->Run(context::Background(), event_.record, out);
    EXPECT_EQ(errors::Text(err), fmt::format("status code ({}): airflow hook request failed", status));
    EXPECT_TRUE(errors::Is(err, ErrAirflowHookRequestFailed));
  }
  // The loop left the trigger status at 500, so a 401 here comes from the refused credentials.
  auto wrong_password = Build<Airflow>(kHookTypeAirflow, [&] {
    Properties p = AirflowProperties(airflow_.URL());
    p["password"] = "nope";
    return p;
  }());
  ASSERT_TRUE(wrong_password);
  std::string out;
  EXPECT_EQ(errors::Text((*wrong_password)->Run(context::Background(), event_.record, out)),
            "status code (401): airflow hook request failed");
}

// Runs the hook on a thread of its own and moves the manual clock one poll interval each time the
// hook is parked on it, ticks times.
Error RunWithTicks(Airflow& hook, const graveler::HookRecord& record, std::string& out, int ticks) {
  auto clock = std::make_shared<clock::ManualClock>();
  hook.clock = clock;
  Error err;
  std::jthread run([&] { err = hook.Run(context::Background(), record, out); });
  for (int i = 0; i < ticks; ++i) {
    // Waiting for sleep number i + 1 keeps the two threads in step: time moved before the hook is
    // parked would not count towards that sleep. When the hook ends early no further sleep comes,
    // and the loop stops.
    if (!clock->AwaitSleeps(i + 1)) break;
    clock->Advance(kAirflowPollInterval);
  }
  // The thread writes err and out, so it must have ended before either is read.
  run.join();
  return err;
}

TEST_F(AirflowRunTest, WaitsForTheRunToEnd) {
  struct Case {
    const char* run_id;
    std::vector<std::string> states;
    const char* error;
    size_t state_lines;
  };
  // Each entry of states answers one poll. A state line is written only for a poll that yields a
  // state: r3 reads "running" and then gets a 500, which makes one line, and r/4 gets HTML at
  // once, which makes none. The slash in "r/4" also tests the escaping of the run id in the status
  // URL.
  const Case cases[] = {
      {"r1", {"running", "queued", "success"}, "<nil>", 3},
      {"r2", {"running", "failed"}, "airflow hook DAG failed", 2},
      {"r3", {"running", "status:500"}, "status code (500): airflow hook request failed", 1},
      {"r/4", {"body:<html>"}, "airflow DAG status: answer is not a JSON object", 0},
  };
  for (const auto& c : cases) {
    auto hook = Hook({{"wait_for_dag", true}});
    airflow_.ScriptStates(c.states);
    std::string out;
    graveler::HookRecord record = event_.record;
    record.RunID = c.run_id;
    // One tick per scripted state, since the hook sleeps once before each poll.
    Error err = RunWithTicks(*hook, record, out, static_cast<int>(c.states.size()));
    EXPECT_EQ(errors::Text(err), c.error) << out;
    // Equal text is not enough here: callers tell a failed DAG by the identity of the error value.
    if (c.states.back() == "failed") {
      EXPECT_TRUE(err.SameAs(ErrAirflowHookDAGFailed));
    }
    size_t lines = 0;
    for (size_t at = out.find("\nDAG completed with state: "); at != std::string::npos;
         at = out.find("\nDAG completed with state: ", at + 1)) {
      ++lines;
    }
    EXPECT_EQ(lines, c.state_lines) << out;
    const std::string status_url = airflow_.URL() + "/api/v1/dags/dag1/dagRuns/" +
                                   httpclient::PathSegmentEscape(std::string("vexmor_hook_hook1_") + c.run_id);
    EXPECT_NE(out.find("\nWaiting for DAG to complete...\nRequest:\nGET " + status_url + "\n"), std::string::npos)
        << out;
  }
}

TEST_F(AirflowRunTest, WaitEndsAtTheTimeoutWithoutPolling) {
  // 200ms ends long before the first poll, due after kAirflowPollInterval, so the one recorded
  // request is the trigger.
  auto hook = Hook({{"wait_for_dag", true}, {"timeout", "200ms"}});
  std::string out;
  Error err = hook->Run(context::Background(), event_.record, out);
  EXPECT_TRUE(err.SameAs(context::DeadlineExceeded)) << errors::Text(err);
  EXPECT_EQ(airflow_.Requests().size(), 1u) << "no status request before the first tick";
}

}  // namespace
}  // namespace vexmor::actions
