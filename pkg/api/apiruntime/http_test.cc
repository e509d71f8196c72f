#include "pkg/api/apiruntime/http.h"

#include <gtest/gtest.h>

#include <thread>

#include "pkg/api/apiruntime/client.h"
#include "pkg/api/apiruntime/curl_doer.h"
#include "pkg/api/apiruntime/json.h"
#include "test/httptest/recording_server.h"

namespace vexmor::api::apiruntime {
namespace {

using test::httptest::CannedResponse;
using test::httptest::RecordingServer;

TEST(Header, NamesMatchWithoutRegardToCase) {
  Header h;
  h.Add("content-type", "a");
  h.Add("Content-Type", "b");
  EXPECT_EQ(h.Get("CONTENT-TYPE"), "a");
  EXPECT_EQ(h.Values("content-type").size(), 2u);
  h.Set("if-none-match", "*");
  EXPECT_EQ(h.Entries().back().first, "If-None-Match");
  h.Del("Content-type");
  EXPECT_FALSE(h.Has("content-type"));
  EXPECT_EQ(CanonicalHeaderKey("x-vexmor-ID"), "X-Vexmor-Id");
}

TEST(Editors, ClientEditorsRunFirstAndTheFirstErrorStops) {
  std::vector<std::string> ran;
  auto editor = [&](std::string name, Error err) -> RequestEditorFn {
    return [&ran, name, err](const Context&, Request&) {
      ran.push_back(name);
      return err;
    };
  };
  const Error boom = errors::New("boom");
  Request req;
  EXPECT_FALSE(ApplyEditors(Context(), req, {editor("c1", {}), editor("c2", {})}, {editor("call", {})}));
  EXPECT_EQ(ran, (std::vector<std::string>{"c1", "c2", "call"}));
  ran.clear();
  EXPECT_TRUE(errors::Is(ApplyEditors(Context(), req, {editor("c1", boom), editor("c2", {})}, {editor("call", {})}), boom));
  EXPECT_EQ(ran, std::vector<std::string>{"c1"});
}

struct Msg {
  std::string message;
};
void from_json(const Json& j, Msg& m) {
  if (BeginRecord(j, "Msg")) ReadField(j, "message", m.message);
}
struct Num {
  int64_t n = 0;
};
void from_json(const Json& j, Num& v) {
  if (BeginRecord(j, "Num")) ReadField(j, "n", v.n);
}

// The parser's dispatch on the status code and the content type.
TEST(DecodeAnswer, PicksTheFieldOfTheCodeOrTheDefault) {
  struct Row {
    int code;
    std::string content_type, body;
    std::string want;  // "200", "404", "default", "" (nothing) or "error"
  };
  const Row cases[] = {
      {200, "application/json", R"({"n":3})", "200"},
      {404, "application/json; charset=utf-8", R"({"message":"m"})", "404"},
      {404, "text/plain", "not found", ""},
      {404, "Application/JSON", R"({"message":"m"})", ""},
      {418, "application/problem+json", R"({"message":"m"})", "default"},
      {201, "application/json", R"({"message":"m"})", "default"},
      {204, "application/json", "", "error"},
      {200, "application/json", R"({"n":"3"})", "error"},
      {200, "application/json", R"({"n":1.5})", "error"},
      {200, "", R"({"n":3})", ""},
  };
  for (const auto& c : cases) {
    Response rsp;
    rsp.status_code = c.code;
    if (!c.content_type.empty()) rsp.header.Set("Content-Type", c.content_type);
    std::shared_ptr<Num> json200;
    std::shared_ptr<Msg> json404, json_default;
    const Error err = DecodeAnswer(rsp, c.body, &json_default, Case(200, json200), Case(404, json404));
    std::string got = err ? "error" : json200 ? "200" : json404 ? "404" : json_default ? "default" : "";
    EXPECT_EQ(got, c.want) << c.code << " " << c.content_type << " " << c.body;
    if (err) {
      EXPECT_FALSE(json200 || json404 || json_default);
    }
  }
  Response teapot;
  teapot.status_code = 418;
  teapot.header.Set("Content-Type", "application/json");
  std::shared_ptr<Msg> json404;
  EXPECT_FALSE(DecodeAnswer(teapot, "not even json", kNoDefault, Case(404, json404)))
      << "without a declared default an undeclared code decodes nothing";
}

TEST(EncodeJSON, EscapesHtmlCharactersAndLineSeparators) {
  const Json j = {{"a", "<b>&\xE2\x80\xA8"}, {"bad", "\xFF"}};
  EXPECT_EQ(EncodeJSON(j), "{\"a\":\"\\u003cb\\u003e\\u0026\\u2028\",\"bad\":\"\\ufffd\"}");
}

class CurlDoerTest : public ::testing::Test {
 protected:
  Request Make(std::string method, std::string target) {
    Request req;
    req.method = std::move(method);
    req.url = ParseURL(server.URL() + target).value();
    return req;
  }
  RecordingServer server;
  std::shared_ptr<HttpRequestDoer> doer = NewCurlDoer();
};

TEST_F(CurlDoerTest, SendsTheRequestExactlyAsBuilt) {
  server.Respond({404, "Not Found", {{"Content-Type", "application/json"}, {"X-Two", "1"}, {"X-Two", "2"}},
                  R"({"message":"m"})"});
  Request req = Make("POST", "/api/v1/repositories/x%252Fy/%2E%2E/b?q=a+b");
  req.header.Set("Content-Type", "application/json");
  req.header.Set("Authorization", "Basic Og==");
  req.body = BytesBody(R"({"name":"r1"})");
  auto rsp = doer->Do(std::move(req));
  ASSERT_TRUE(rsp) << rsp.error().Message();
  EXPECT_EQ((*rsp)->status, "404 Not Found");
  EXPECT_EQ((*rsp)->status_code, 404);
  EXPECT_EQ((*rsp)->header.Values("x-two"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(ReadAllAndClose((*rsp)->body.get()).value(), R"({"message":"m"})");

  const auto got = server.Requests().at(0);
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.target, "/api/v1/repositories/x%252Fy/%2E%2E/b?q=a+b");
  EXPECT_EQ(got.Header("Content-Type"), "application/json");
  EXPECT_EQ(got.Header("Content-Length"), "13");
  EXPECT_EQ(got.Header("Authorization"), "Basic Og==");
  EXPECT_FALSE(got.HasHeader("Expect"));
  EXPECT_EQ(got.body, R"({"name":"r1"})");
}

TEST_F(CurlDoerTest, MethodsWithoutBodies) {
  auto rsp = doer->Do(Make("PUT", "/a"));
  ASSERT_TRUE(rsp);
  rsp = doer->Do(Make("DELETE", "/b"));
  ASSERT_TRUE(rsp);
  server.Respond({200, "", {}, "ignored"});
  rsp = doer->Do(Make("HEAD", "/c"));
  ASSERT_TRUE(rsp);
  EXPECT_EQ((*rsp)->status, "200 OK") << "an answer without reason phrase gets the standard one";
  const auto got = server.Requests();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].method, "PUT");
  EXPECT_EQ(got[0].Header("Content-Length"), "0");
  EXPECT_EQ(got[1].method, "DELETE");
  EXPECT_FALSE(got[1].HasHeader("Content-Length"));
  EXPECT_EQ(got[2].method, "HEAD");
}

TEST_F(CurlDoerTest, RefusesUnsafeRequestsBeforeSending) {
  Request header_injection = Make("GET", "/a");
  header_injection.header.Set("X-Evil", "a\r\nInjected: yes");
  EXPECT_FALSE(doer->Do(std::move(header_injection)));
  Request other_scheme = Make("GET", "/a");
  other_scheme.url.scheme = "file";
  auto rsp = doer->Do(std::move(other_scheme));
  ASSERT_FALSE(rsp);
  EXPECT_NE(rsp.error().Message().find("unsupported protocol scheme \"file\""), std::string::npos);
  EXPECT_TRUE(server.Requests().empty());
}

TEST_F(CurlDoerTest, EndsWhenTheContextEnds) {
  server.SetHandler([](const auto&) {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    return CannedResponse{};
  });
  Request req = Make("GET", "/slow");
  auto [ctx, cancel] = context::WithTimeout(Context(), std::chrono::milliseconds(100));
  req.ctx = ctx;
  const auto start = std::chrono::steady_clock::now();
  auto rsp = doer->Do(std::move(req));
  ASSERT_FALSE(rsp);
  EXPECT_TRUE(errors::Is(rsp.error(), context::DeadlineExceeded)) << rsp.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
}

TEST(CurlDoer, ConnectionFailureIsAnError) {
  std::string url;
  {
    RecordingServer gone;
    url = gone.URL();
  }
  Request req;
  req.method = "GET";
  req.url = ParseURL("http://key:secret@" + url.substr(7) + "/x").value();
  auto rsp = NewCurlDoer()->Do(std::move(req));
  ASSERT_FALSE(rsp);
  EXPECT_NE(rsp.error().Message().find("Get \"http://key:xxxxx@"), std::string::npos) << rsp.error().Message();
  EXPECT_EQ(rsp.error().Message().find("secret"), std::string::npos);
}

}  // namespace
}  // namespace vexmor::api::apiruntime
