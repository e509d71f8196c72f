/*
 * Tests the webhook hook from its properties to the bytes on the wire, against local servers.
 * Build creates the hook, Run sends the request, and the checks compare what the server received
 * with what was written to out, which must agree except for masked secrets. Further tests cover
 * the event body by itself, answer statuses, URL schemes, redirects, and limits on size and time.
 * Since Run appends to out, tests use a new string or clear it where earlier output would disturb
 * a check.
 */
#include "pkg/actions/webhook.h"

#include <stdlib.h>

#include <chrono>

#include <gtest/gtest.h>

#include "pkg/actions/event_info.h"
#include "pkg/actions/hook_test_util.h"
#include "pkg/actions/http_exchange.h"
#include "platform/httpclient/errors.h"
#include "test/hookpeers/webhook_receiver.h"
#include "test/httptest/recording_server.h"
#include "test/httptest/scripted_server.h"

namespace vexmor::actions {
namespace {

using namespace std::chrono_literals;
using lua::util::List;

TEST(EventInfoTest, BodyKeysAndEscaping) {
  TestEvent event;
  // The extra 900 ms must be cut off, not rounded: the expected time still ends in :20.
  const auto at = std::chrono::system_clock::time_point(1'700'000'000s) + 900ms;
  auto body = MarshalEventInformation("act1", "hook1", event.record, at);
  ASSERT_TRUE(body) << body.error().Message();
  // A raw comparison of the text, because key order and the escaping of "<", ">" and "&" are part
  // of what is checked.
  EXPECT_EQ(
      *body,
      R"({"event_type":"post-commit","event_time":"2023-11-14T22:13:20Z","action_name":"act1","hook_id":"hook1",)"
      R"("repository_id":"repo1","branch_id":"main","source_ref":"main","commit_id":"c0ffee",)"
      R"("commit_message":"add \u003cdata\u003e \u0026 more","committer":"ann","commit_metadata":{"k1":"v1","k2":"v2"}})");

  // Every optional field empty: the five that are always written, in order.
  graveler::RepositoryRecord repo{"r\u2028", nullptr};
  // Leaves branch, source, commit and metadata unset; their keys must vanish from the body, while
  // the empty action name and hook id are still written.
  graveler::HookRecord bare;
  bare.EventType = "pre-merge";
  bare.Repository = &repo;
  body = MarshalEventInformation("", "", bare, at);
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, R"({"event_type":"pre-merge","event_time":"2023-11-14T22:13:20Z","action_name":"","hook_id":"",)"
                   R"("repository_id":"r\u2028"})");

  bare.Repository = nullptr;
  EXPECT_FALSE(MarshalEventInformation("", "", bare, at)) << "a record without its repository is refused";
}

// Sets the token variable before each test and removes it afterwards, so templates have a known
// value. event_ is the record that the tests hand to Run.
class WebhookTest : public ::testing::Test {
 protected:
  void SetUp() override { setenv("HOOKTEST_TOKEN", "s3cr3t-value", 1); }
  void TearDown() override { unsetenv("HOOKTEST_TOKEN"); }

  // Opens access to names starting with HOOKTEST_. An unset name with that prefix is then looked
  // up and fails; with access disabled it would resolve to an empty text and the error cases below
  // would build.
  static Config EnvConfig() {
    Config config;
    config.env.enabled = true;
    config.env.prefix = "HOOKTEST_";
    return config;
  }

  TestEvent event_;
  test::hookpeers::WebhookReceiver receiver_;
};

TEST_F(WebhookTest, ConstructorProperties) {
  struct Case {
    const char* name;
    Properties properties;
    const char* error;  // "" when the hook builds
    // Repeats the default of Webhook::timeout, so cases that do not set one also prove that the
    // default survived.
    text::Duration timeout = 60s;
  };
  // Messages read from the outermost step inwards: the part being extracted, then the detail, then
  // the base error.
  const Case cases[] = {
      {"no url", {}, "missing url: webhook wrong format"},
      {"url not a text", {{"url", 5.0}}, "webhook url must be string: webhook wrong format"},
      {"empty url", {{"url", ""}}, ""},
      {"empty timeout keeps the default", {{"url", "u"}, {"timeout", ""}}, ""},
      {"boolean timeout is ignored", {{"url", "u"}, {"timeout", true}}, ""},
      {"timeout", {{"url", "u"}, {"timeout", "1.5s"}}, "", 1500ms},
      {"bad timeout", {{"url", "u"}, {"timeout", "soon"}}, "webhook request duration: time: invalid duration \"soon\""},
      {"query params not a map",
       {{"url", "u"}, {"query_params", List{"a"}}},
       "extracting query params: unsupported query params: webhook wrong format"},
      {"query param list with a number",
       {{"url", "u"}, {"query_params", Properties{{"a", List{"x", 5.0}}}}},
       "extracting query params: query params array should contains only strings: webhook wrong format"},
      {"query param boolean",
       {{"url", "u"}, {"query_params", Properties{{"a", true}}}},
       "extracting query params: query params single value should be of type string: webhook wrong format"},
      {"query param of an unset variable",
       {{"url", "u"}, {"query_params", Properties{{"a", "{{ ENV.HOOKTEST_UNSET }}"}}}},
       "extracting query params: reading query param: HOOKTEST_UNSET not found: missing env var"},
      {"headers not a map",
       {{"url", "u"}, {"headers", "x"}},
       "extracting headers: unsupported headers: webhook wrong format"},
      {"header list",
       {{"url", "u"}, {"headers", Properties{{"a", List{"x"}}}}},
       "extracting headers: headers array should contains only strings: webhook wrong format"},
      {"header of an unset variable",
       {{"url", "u"}, {"headers", Properties{{"a", "{{ENV.HOOKTEST_UNSET}}"}}}},
       "extracting headers: reading header: HOOKTEST_UNSET not found: missing env var"},
  };
  for (const auto& c : cases) {
    // Goes through Build with the hook kind and returns the concrete type, so the fields can be
    // inspected without a run.
    auto hook = Build<Webhook>(kHookTypeWebhook, c.properties, EnvConfig());
    if (*c.error != '\0') {
      ASSERT_FALSE(hook) << c.name;
      EXPECT_EQ(hook.error().Message(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(hook) << c.name << ": " << hook.error().Message();
    EXPECT_EQ((*hook)->timeout, c.timeout) << c.name;
    EXPECT_EQ((*hook)->base.id, "hook1");
    EXPECT_EQ((*hook)->base.action_name, "act1");
  }
  auto bad = Build<Webhook>(kHookTypeWebhook, {{"url", "u"}, {"query_params", Properties{{"a", List{"x", 5.0}}}}});
  ASSERT_FALSE(bad);
  // The base error must still be found beneath both layers of wrapping, not just appear in the
  // text.
  EXPECT_TRUE(errors::Is(bad.error(), ErrWebhookWrongFormat));

  auto empty_list = Build<Webhook>(kHookTypeWebhook, {{"url", "u"}, {"query_params", Properties{{"a", List{}}}}});
  ASSERT_TRUE(empty_list);
  // The optional itself is set, because "query_params" was given; it merely holds no names.
  EXPECT_TRUE((*empty_list)->query_params->empty()) << "an empty list adds no name";
}

TEST_F(WebhookTest, SendsTheConfiguredRequestAndMasksSecrets) {
  // Has its own parameters, in unsorted order, to show that they are kept, merged with the
  // configured ones and sorted.
  const std::string url = receiver_.URL() + "/hook?z=1&a=2";
  auto hook = Build<Webhook>(
      kHookTypeWebhook,
      {{"url", url},
       {"query_params", Properties{{"b", List{"x", "y z", "w"}}, {"token", "{{ ENV.HOOKTEST_TOKEN }}"}}},
       {"headers", Properties{{"X-Secret", "Bearer {{ENV.HOOKTEST_TOKEN}}"}, {"content-type", "text/plain"}}}},
      EnvConfig());
  ASSERT_TRUE(hook) << hook.error().Message();
  // Makes the answer carry the request's headers back, which puts the secret into the response as
  // well.
  receiver_.Echo(true);
  std::string out;
  Error err = (*hook)->Run(context::Background(), event_.record, out);
  ASSERT_FALSE(err) << err.Message() << "\n" << out;

  const auto requests = receiver_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& req = requests[0];
  EXPECT_EQ(req.method, "POST");
  // The URL gives z and a, the properties give b three times and token. Names are sorted, the
  // values of b stay in list order, and the blank in "y z" is sent as "+".
  EXPECT_EQ(req.target, "/hook?a=2&b=x&b=y+z&b=w&token=s3cr3t-value&z=1");
  std::vector<std::string> content_types;
  for (const auto& [name, value] : req.headers) {
    // Compares the exact spelling, so the lower-case header is counted only because Run made its
    // name canonical.
    if (name == "Content-Type") content_types.push_back(value);
  }
  EXPECT_EQ(content_types, (std::vector<std::string>{"application/json", "text/plain"}))
      << "the forced type and the configured lower-case one are two values of one header";
  EXPECT_EQ(req.Header("X-Secret"), "Bearer s3cr3t-value");
  EXPECT_TRUE(req.body.starts_with(R"({"event_type":"post-commit","event_time":")")) << req.body;

  // Values appear here unescaped, "y z" and not "y+z", and the URL's own parameters are missing
  // from the "Query Params" section. Upper-case names sort before lower-case ones, which puts
  // "content-type" last. Of the three line ends after the body, Run writes two and the exchange
  // starts with the third.
  const std::string want_head =
      "Request:\nPOST " + url +
      "\nQuery Params:\nb: x\nb: y z\nb: w\ntoken: *******\n"
      "Headers:\nContent-Type: application/json\nX-Secret: *******\ncontent-type: text/plain\n"
      "Request Body:\n" +
      req.body + "\n\n\nRequest duration: ";
  EXPECT_EQ(out.substr(0, want_head.size()), want_head);
  EXPECT_NE(out.find("\nResponse:\nHTTP/1.1 200"), std::string::npos) << out;
  EXPECT_NE(out.find("\nX-Secret: *******\n"), std::string::npos) << "the echo is in the output, masked:\n" << out;
  // Searches the whole output for the start of the token, so a partly masked value would be caught
  // too.
  EXPECT_EQ(out.find("s3cr3t"), std::string::npos) << out;

  // The hook itself is unchanged by a run: a second run sends the same header values.
  ASSERT_FALSE((*hook)->Run(context::Background(), event_.record, out));
  // Run changes a copy of the headers. If the content type were added to the hook itself, the
  // numbers could differ between runs.
  EXPECT_EQ(receiver_.Requests().back().headers.size(), req.headers.size());
}

TEST_F(WebhookTest, AnswerStatuses) {
  struct Case {
    int status;
    std::string body;
    const char* error;
  };
  // 299 is the last accepted status. The body plays no part in the verdict: a 200 with text that
  // is not JSON passes, and so does an empty 204.
  const Case cases[] = {
      {200, "not json at all", ""},
      {204, "", ""},
      {299, "", ""},
      {404, "no", "webhook request failed (status code: 404)"},
      {500, "", "webhook request failed (status code: 500)"},
  };
  // One hook serves the five cases, which also shows that a failed run does not affect the next.
  auto hook = Build<Webhook>(kHookTypeWebhook, {{"url", receiver_.URL()}});
  ASSERT_TRUE(hook);
  for (const auto& c : cases) {
    receiver_.Answer(c.status, c.body);
    std::string out;
    Error err = (*hook)->Run(context::Background(), event_.record, out);
    EXPECT_EQ(errors::Text(err), *c.error ? c.error : "<nil>") << c.status;
    if (err) {
      EXPECT_TRUE(errors::Is(err, ErrWebhookRequestFailed));
    }
    // The answer's body is recorded for failing statuses too, so a 404's text can be read in the
    // hook output.
    EXPECT_NE(out.find(c.body), std::string::npos);
  }
}

TEST_F(WebhookTest, OnlyHTTPAndHTTPSAreSpoken) {
  for (const char* url : {"file:///etc/passwd", "ftp://127.0.0.1/x", "gopher://127.0.0.1:70/"}) {
    auto hook = Build<Webhook>(kHookTypeWebhook, {{"url", url}});
    // Building succeeds because NewWebhook only checks that the URL is a text; the scheme is
    // refused when the hook runs.
    ASSERT_TRUE(hook);
    std::string out;
    Error err = (*hook)->Run(context::Background(), event_.record, out);
    EXPECT_TRUE(errors::Is(err, httpclient::ErrUnsupportedScheme)) << url << ": " << errors::Text(err);
    // No response section means that nothing was fetched. "root:" would be there if the local file
    // had been read.
    EXPECT_EQ(out.find("Response:"), std::string::npos) << out;
    EXPECT_EQ(out.find("root:"), std::string::npos) << out;
  }
}

TEST_F(WebhookTest, RedirectsOnlyToHTTP) {
  test::httptest::RecordingServer redirector;
  // The first request goes to an ordinary HTTP address, so this covers the scheme check on the
  // redirect's target and not on the configured URL.
  redirector.Respond({302, "Found", {{"Location", "file:///etc/passwd"}}, ""});
  auto hook = Build<Webhook>(kHookTypeWebhook, {{"url", redirector.URL()}});
  ASSERT_TRUE(hook);
  std::string out;
  Error err = (*hook)->Run(context::Background(), event_.record, out);
  EXPECT_TRUE(errors::Is(err, httpclient::ErrUnsupportedScheme)) << errors::Text(err);
  EXPECT_EQ(out.find("root:"), std::string::npos) << out;

  // The same hook now gets a redirect to a permitted scheme, which shows that redirects as such
  // are followed.
  redirector.Respond({307, "Temporary Redirect", {{"Location", receiver_.URL() + "/moved"}}, ""});
  out.clear();
  err = (*hook)->Run(context::Background(), event_.record, out);
  EXPECT_FALSE(err) << errors::Text(err);
  // The receiver was not contacted in the first half, so its single request is the redirected one.
  ASSERT_EQ(receiver_.Requests().size(), 1u);
  EXPECT_EQ(receiver_.Requests()[0].target, "/moved");
}

TEST_F(WebhookTest, OversizedAnswerIsNotKept) {
  // One byte above the limit: 4194304 is 4 * 1024 * 1024, and a body of 4194305 bytes must be left
  // out.
  receiver_.Answer(200, std::string(kMaxAnswerBytes + 1, 'x'));
  auto hook = Build<Webhook>(kHookTypeWebhook, {{"url", receiver_.URL()}});
  ASSERT_TRUE(hook);
  std::string out;
  Error err = (*hook)->Run(context::Background(), event_.record, out);
  EXPECT_FALSE(err) << "the status decides, not the dump";
  EXPECT_NE(out.find("\nResponse:\nFailed dumping response: the body is larger than 4194304 bytes"), std::string::npos);
  // Shows that no large part of the body was kept before the limit was noticed; the note and the
  // request sections fit easily.
  EXPECT_LT(out.size(), 4096u);
}

TEST_F(WebhookTest, SilentServerFailsAfterTheTimeout) {
  // Reads the request head and then waits for the client to hang up without answering, so the
  // hook's timeout is what ends the exchange.
  test::httptest::ScriptedServer silent([](int fd) {
    test::httptest::ScriptedServer::ReadHead(fd);
    test::httptest::ScriptedServer::AwaitHangUp(fd);
  });
  auto hook = Build<Webhook>(kHookTypeWebhook, {{"url", silent.URL()}, {"timeout", "300ms"}});
  ASSERT_TRUE(hook);
  std::string out;
  const auto start = std::chrono::steady_clock::now();
  Error err = (*hook)->Run(context::Background(), event_.record, out);
  // A lower bound alone: a busy machine may take longer, but ending sooner would mean that the
  // configured 300 ms were not used.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_TRUE(errors::Is(err, httpclient::ErrTimeout)) << errors::Text(err);
  // The duration is recorded even without an answer, while the response section stays out.
  EXPECT_NE(out.find("\nRequest duration: "), std::string::npos) << out;
  EXPECT_EQ(out.find("Response:"), std::string::npos) << out;
}

}  // namespace
}  // namespace vexmor::actions
