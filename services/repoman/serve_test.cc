// The service's root handler over real loopback requests.

#include "services/repoman/serve.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "pkg/api/apiruntime/curl_doer.h"
#include "pkg/httputil/server.h"
#include "pkg/logging/capture_test_util.h"

namespace vexmor::repoman {
namespace {

namespace ar = api::apiruntime;

class ServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logging::SetOutputFormat("json");
    logging::SetLevel("debug");
    logging::SetOutputWriters({capture_});
    ServeOptions options{.audit_log_level = "info"};
    // A registry operation of the test's own, to see what passes the API chain.
    options.register_operations = [](httputil::Router& api) {
      api.Method("GET", std::string(kBaseURL) + "/repositories/{repository}/mirrors",
                 [](httputil::ResponseWriter& w, const httputil::Request& r) {
                   (void)w.Write("listed " + httputil::URLParam(r, "repository"));
                 });
    };
    server_ = std::make_unique<httputil::Server>(
        httputil::ServerOptions{.address = "127.0.0.1:0", .handler = Serve(logging::ContextUnavailable(), options)});
    ASSERT_FALSE(server_->Listen());
    thread_ = std::jthread([this] { (void)server_->Serve(); });
  }
  void TearDown() override {
    (void)server_->Shutdown(context::Background());
    thread_.join();
    logging::SetLevel("info");
  }

  ar::ResponsePtr Call(std::string method, const std::string& target) {
    ar::Request req;
    req.method = std::move(method);
    req.url = ar::ParseURL("http://" + server_->Address() + target).value();
    return ar::NewCurlDoer()->Do(std::move(req)).value();
  }
  int RequestLogLines() {
    int n = 0;
    for (const auto& line : capture_->Lines()) n += line.find("HTTP call ended") != std::string::npos;
    return n;
  }

  std::shared_ptr<logging::testutil::LineCapture> capture_ = std::make_shared<logging::testutil::LineCapture>();
  std::unique_ptr<httputil::Server> server_;
  std::jthread thread_;
};

TEST_F(ServeTest, EndpointsOutsideTheAPIChain) {
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* content_type;
    const char* body;
  };
  const std::string invalid = "{\"message\":\"invalid API endpoint\"}\n";
  const Case cases[] = {
      {"GET", "/_health", 200, "text/plain; charset=utf-8", "alive!"},
      {"POST", "/_health", 200, "text/plain; charset=utf-8", "alive!"},
      {"GET", "/_health/x", 200, "text/plain; charset=utf-8", "alive!"},
      {"GET", "/service/replication/v1", 500, "application/json", invalid.c_str()},
      {"PUT", "/service/replication/v1/repositories/r/mirrors", 500, "application/json", invalid.c_str()},
      {"GET", "/service/replication/v1/unknown/x?y=1", 500, "application/json", invalid.c_str()},
      {"GET", "/service/replication/v1x", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"GET", "/_pprof/", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"GET", "/", 404, "text/plain; charset=utf-8", "404 page not found\n"},
  };
  for (const auto& c : cases) {
    auto rsp = Call(c.method, c.target);
    EXPECT_EQ(rsp->status_code, c.status) << c.method << " " << c.target;
    EXPECT_EQ(rsp->header.Get("Content-Type"), c.content_type) << c.method << " " << c.target;
    EXPECT_EQ(ar::ReadAllAndClose(rsp->body.get()).value(), c.body) << c.method << " " << c.target;
    EXPECT_EQ(rsp->header.Get("X-Request-ID"), "") << c.method << " " << c.target;
  }
  EXPECT_EQ(RequestLogLines(), 0);
}

TEST_F(ServeTest, RegistryOperationsPassTheRequestLogger) {
  auto rsp = Call("GET", "/service/replication/v1/repositories/repo1/mirrors?amount=5");
  EXPECT_EQ(rsp->status_code, 200);
  EXPECT_EQ(ar::ReadAllAndClose(rsp->body.get()).value(), "listed repo1");
  EXPECT_EQ(rsp->header.Get("X-Request-ID").size(), 36u);
  ASSERT_EQ(RequestLogLines(), 1);
  for (const auto& line : capture_->Lines()) {
    if (line.find("HTTP call ended") == std::string::npos) continue;
    auto j = nlohmann::json::parse(line);
    EXPECT_EQ(j["service_name"], "replication_api");
    EXPECT_EQ(j["level"], "info");
    EXPECT_EQ(j["path"], "/service/replication/v1/repositories/repo1/mirrors?amount=5");
  }
}

TEST_F(ServeTest, OpenAPIDocumentOnBothPaths) {
  auto openapi = Call("GET", "/openapi.json");
  auto swagger = Call("GET", "/swagger.json/below");
  EXPECT_EQ(openapi->header.Get("Content-Type"), "application/json");
  EXPECT_EQ(swagger->header.Get("Content-Type"), "application/json");
  const std::string text = ar::ReadAllAndClose(openapi->body.get()).value();
  EXPECT_EQ(text, ar::ReadAllAndClose(swagger->body.get()).value());
  auto doc = nlohmann::json::parse(text);
  EXPECT_EQ(doc["servers"][0]["url"], kBaseURL);
  EXPECT_EQ(doc["info"]["version"], "0.1.0");
  EXPECT_EQ(doc["paths"]["/repositories/{repository}/mirrors"]["post"]["operationId"], "CreateMirror");
  EXPECT_EQ(doc["paths"]["/repositories/{repository}/mirrors/{mirror_id}"]["delete"]["operationId"], "DeleteMirror");
  EXPECT_EQ(doc["security"].size(), 5u);
}

TEST_F(ServeTest, MetricsPageShowsTheProcessRegistry) {
  static const Error registered = RegisterMetrics(metrics::DefaultRegistry());
  ASSERT_FALSE(registered) << registered.Message();
  APIRequestsTotal()->WithLabelValues({"200", "get"})->Inc();
  APIRequestDuration()->WithLabelValues({"ListMirrors", "200"})->Observe(0.3);
  auto rsp = Call("GET", "/metrics");
  EXPECT_EQ(rsp->status_code, 200);
  EXPECT_EQ(rsp->header.Get("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  const std::string page = ar::ReadAllAndClose(rsp->body.get()).value();
  for (const char* want : {
           "# HELP replication_api_requests_total A counter for requests to the replication manager API\n",
           "# TYPE replication_api_requests_total counter\n",
           "replication_api_requests_total{code=\"200\",method=\"get\"} 1\n",
           "# HELP replication_api_request_duration_seconds request durations for Replication Manager API\n",
           "replication_api_request_duration_seconds_bucket{code=\"200\",operation=\"ListMirrors\",le=\"0.25\"} 0\n",
           "replication_api_request_duration_seconds_bucket{code=\"200\",operation=\"ListMirrors\",le=\"0.5\"} 1\n",
           "replication_api_request_duration_seconds_bucket{code=\"200\",operation=\"ListMirrors\",le=\"60\"} 1\n",
       }) {
    EXPECT_NE(page.find(want), std::string::npos) << want << page;
  }
}

}  // namespace
}  // namespace vexmor::repoman
