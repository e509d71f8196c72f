// The request logger, request ids and API answers, over real loopback requests.

#include "pkg/httputil/logging_middleware.h"

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/httputil/api_response.h"
#include "pkg/httputil/server.h"
#include "pkg/logging/capture_test_util.h"
#include "test/httptest/client.h"

namespace vexmor::httputil {
namespace {

namespace hc = httpclient;

// The "HTTP call ended" lines of a capture, parsed.
std::vector<nlohmann::json> Ended(const logging::testutil::LineCapture& capture) {
  std::vector<nlohmann::json> out;
  for (const auto& line : capture.Lines()) {
    auto j = nlohmann::json::parse(line);
    if (j["msg"] == "HTTP call ended") out.push_back(j);
  }
  return out;
}

class LoggingMiddlewareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logging::SetOutputFormat("json");
    logging::SetLevel("trace");
    logging::SetOutputWriters({capture_});
  }
  void TearDown() override {
    if (thread_.joinable()) {
      (void)server_->Shutdown(context::Background());
      thread_.join();
    }
    logging::SetLevel("info");
  }

  void Serve(Middleware middleware, Handler handler) {
    server_ = std::make_unique<Server>(ServerOptions{.address = "127.0.0.1:0", .handler = middleware(handler)});
    ASSERT_FALSE(server_->Listen());
    thread_ = std::jthread([this] { (void)server_->Serve(); });
  }

  hc::ResponsePtr Call(std::string method, std::string target, std::string body = {}, hc::Header header = {}) {
    hc::Request req;
    req.method = std::move(method);
    req.url = hc::ParseURL("http://" + server_->Address() + target).value();
    req.header = std::move(header);
    if (!body.empty()) req.body = hc::BytesBody(std::move(body));
    return test::httptest::OneShotClient()->Do(std::move(req)).value();
  }

  std::shared_ptr<logging::testutil::LineCapture> capture_ = std::make_shared<logging::testutil::LineCapture>();
  std::unique_ptr<Server> server_;
  std::jthread thread_;
};

Middleware Logging(std::string_view level) {
  return LoggingMiddleware("X-Request-ID", {{"service_name", "replication_api"}}, level, true, true);
}

TEST_F(LoggingMiddlewareTest, DefaultModeLogsOneLinePerRequestWithItsId) {
  Serve(Logging("debug"), [](ResponseWriter& w, const Request& r) {
    SetHeader(w.Header(), "X-Seen-Id", RequestIDFromContext(r.context));
    (void)w.Write("four");
  });
  hc::Header spoof;
  spoof.Set("X-Request-ID", "client-chosen");
  spoof.Set("User-Agent", "agent/1");
  auto first = Call("GET", "/a/b?x=1", {}, spoof);
  hc::Header client;
  client.Set("X-Vexmor-Client", "vexmor-client/2");
  auto second = Call("POST", "/c", "body", client);

  const std::string id1 = first->header.Get("X-Request-ID");
  const std::string id2 = second->header.Get("X-Request-ID");
  for (const std::string& id : {id1, id2}) {
    EXPECT_THAT(id, ::testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"))
        << "a version 4 UUID of the RFC 4122 variant";
  }
  EXPECT_NE(id1, "client-chosen");
  EXPECT_NE(id1, id2);
  EXPECT_EQ(first->header.Get("X-Seen-Id"), id1);

  auto lines = Ended(*capture_);
  ASSERT_EQ(lines.size(), 2u);
  const auto& l = lines[0];
  EXPECT_EQ(l["level"], "debug");
  EXPECT_EQ(l["method"], "GET");
  EXPECT_EQ(l["path"], "/a/b?x=1");
  EXPECT_EQ(l["request_id"], id1);
  EXPECT_EQ(l["service_name"], "replication_api");
  EXPECT_EQ(l["status_code"], 200);
  EXPECT_EQ(l["sent_bytes"], 4);
  EXPECT_EQ(l["client"], "agent/1");
  EXPECT_EQ(l["log_audit"], true);
  EXPECT_TRUE(l["source_ip"].get<std::string>().starts_with("127.0.0.1:"));
  EXPECT_TRUE(l.contains("took"));
  EXPECT_FALSE(l.contains("request_body"));
  EXPECT_EQ(lines[1]["client"], "vexmor-client/2");
}

TEST_F(LoggingMiddlewareTest, LevelTexts) {
  Serve(Logging("NONE"), [](ResponseWriter& w, const Request&) { w.WriteHeader(418); });
  Call("GET", "/");
  auto lines = Ended(*capture_);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["level"], "debug");
  EXPECT_EQ(lines[0]["status_code"], 418);
  EXPECT_EQ(lines[0]["sent_bytes"], 0);

  struct Case {
    const char* text;
    const char* level;
  };
  for (const Case& c : {Case{"Null", "debug"}, Case{"warning", "warning"}, Case{"fatal", "fatal"},
                        Case{"panic", "error"}, Case{"loud", "error"}}) {
    auto capture = std::make_shared<logging::testutil::LineCapture>();
    logging::SetOutputWriters({capture});
    Handler h = Logging(c.text)([](ResponseWriter& w, const Request&) { w.WriteHeader(204); });
    struct Discard final : ResponseWriter {
      Headers headers;
      Headers& Header() override { return headers; }
      void WriteHeader(int) override {}
      Result<size_t> Write(std::string_view b) override { return b.size(); }
    } w;
    h(w, Request{.method = "GET", .target = "/", .body = StringBody("")});
    auto got = Ended(*capture);
    ASSERT_EQ(got.size(), 1u) << c.text;
    EXPECT_EQ(got[0]["level"], c.level) << c.text;
  }
}

TEST_F(LoggingMiddlewareTest, TraceModeCapturesBodiesAndKeepsAnOuterPath) {
  // An outer middleware that named the path already: the logger keeps it.
  auto outer = [](Handler next) -> Handler {
    return [next](ResponseWriter& w, const Request& r) {
      Request named = r;
      named.context = logging::AddFields(r.context, {{"path", "/named"}});
      next(w, named);
    };
  };
  const std::string big(1000, 'q');
  Handler inner = Logging("Trace")([](ResponseWriter& w, const Request& r) {
    auto body = ReadAll(r.body.get()).value();
    SetHeader(w.Header(), "Content-Type", "text/plain");
    SetHeader(w.Header(), "Set-Cookie", "internal_auth_session=response-cookie-secret");
    (void)w.Write("got " + std::to_string(body.size()));
  });
  Serve([&](Handler) { return outer(inner); }, {});
  hc::Header h;
  h.Set("X-Custom", "v");
  h.Set("Authorization", "Basic QUtJQTpzZWNyZXQtYmFzaWM=");
  h.Set("Proxy-Authorization", "bearer-token-without-scheme");
  h.Set("Cookie", "internal_auth_session=cookie-secret");
  h.Set("X-Api-Key", "api-key-secret");
  h.Set("X-Amz-Security-Token", "security-token-secret");
  auto rsp = Call("PUT", "/x", big, h);
  EXPECT_EQ(hc::ReadAllAndClose(rsp->body.get()).value(), "got 1000");

  auto lines = Ended(*capture_);
  ASSERT_EQ(lines.size(), 1u);
  const auto& l = lines[0];
  EXPECT_EQ(l["level"], "trace");
  EXPECT_EQ(l["path"], "/named");
  EXPECT_EQ(l["request_body"], std::string(750, 'q'));
  EXPECT_EQ(l["response_body"], "got 1000");
  EXPECT_EQ(l["sent_bytes"], 8);
  EXPECT_FALSE(l.contains("log_audit"));
  EXPECT_NE(l["response_headers"].get<std::string>().find("Content-Type:[text/plain]"), std::string::npos);
  EXPECT_NE(l["request_headers"].get<std::string>().find("X-Custom:[v]"), std::string::npos);
  // Credentials are named but never shown; a known scheme stays.
  EXPECT_NE(l["request_headers"].get<std::string>().find("Authorization:[Basic xxxxx]"), std::string::npos);
  EXPECT_NE(l["response_headers"].get<std::string>().find("Set-Cookie:[xxxxx]"), std::string::npos);
  for (const char* secret : {"QUtJQTpzZWNyZXQtYmFzaWM=", "bearer-token-without-scheme", "cookie-secret",
                             "api-key-secret", "security-token-secret", "response-cookie-secret"}) {
    for (const auto& line : capture_->Lines()) EXPECT_EQ(line.find(secret), std::string::npos) << line;
  }
}

TEST(CappedBuffer, KeepsOnlyItsCapacityAndReportsEverything) {
  CappedBuffer b(5);
  EXPECT_EQ(b.Write("abc"), 3u);
  EXPECT_EQ(b.Write("defgh"), 5u);
  EXPECT_EQ(b.Write("ij"), 2u);
  EXPECT_EQ(b.Buffer(), "abcde");
}

TEST_F(LoggingMiddlewareTest, APIAnswers) {
  Serve([](Handler h) { return h; },
        [](ResponseWriter& w, const Request& r) {
          if (r.target == "/error") return WriteAPIError(w, r, 404, errors::New("mirror <x> & not found"));
          if (r.target == "/empty") return WriteAPIResponse(w, r, 204, nullptr);
          const Json body = {{"b", 1}, {"a", "x"}};
          WriteAPIResponse(w, r, 201, &body);
        });
  auto err = Call("GET", "/error");
  EXPECT_EQ(err->status_code, 404);
  EXPECT_EQ(err->header.Get("Content-Type"), "application/json");
  EXPECT_EQ(err->header.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(hc::ReadAllAndClose(err->body.get()).value(),
            "{\"message\":\"mirror \\u003cx\\u003e \\u0026 not found\"}\n");
  auto ok = Call("GET", "/");
  EXPECT_EQ(ok->status_code, 201);
  EXPECT_EQ(hc::ReadAllAndClose(ok->body.get()).value(), "{\"b\":1,\"a\":\"x\"}\n");
  auto empty = Call("GET", "/empty");
  EXPECT_EQ(empty->status_code, 204);
  EXPECT_EQ(empty->header.Get("Content-Type"), "");
}

TEST(APIAnswers, CancelledRequestGets499Only) {
  struct Recorder final : ResponseWriter {
    Headers headers;
    int status = 0;
    std::string body;
    Headers& Header() override { return headers; }
    void WriteHeader(int s) override { status = s; }
    Result<size_t> Write(std::string_view b) override {
      body += b;
      return b.size();
    }
  };
  auto [ctx, cancel] = context::WithCancel(context::Background());
  cancel();
  Request gone{.context = ctx};
  Recorder w;
  const Json body = {{"a", 1}};
  WriteAPIResponse(w, gone, 200, &body);
  EXPECT_EQ(w.status, 499);
  EXPECT_TRUE(w.body.empty());
  EXPECT_TRUE(w.headers.empty());

  auto [timed, cancel_timed] = context::WithTimeout(context::Background(), std::chrono::nanoseconds(0));
  timed.Wait();
  EXPECT_FALSE(IsRequestCanceled(nullptr));
  EXPECT_FALSE(IsRequestCanceled(std::make_unique<Request>(Request{.context = timed}).get()));
  EXPECT_TRUE(IsRequestCanceled(&gone));
}

}  // namespace
}  // namespace vexmor::httputil
