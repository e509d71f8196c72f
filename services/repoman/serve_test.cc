// The service's root handler over real loopback requests.

#include "services/repoman/serve.h"

#include <jwt.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/auth/authentication.h"
#include "pkg/auth/context.h"
#include "pkg/auth/crypt/crypt.h"
#include "pkg/auth/kv_service.h"
#include "pkg/httputil/api_response.h"
#include "pkg/httputil/metrics.h"
#include "pkg/httputil/server.h"
#include "pkg/kv/mem/mem.h"
#include "pkg/logging/capture_test_util.h"
#include "platform/text/text.h"
#include "services/repoman/api/server.h"
#include "test/httptest/client.h"

namespace vexmor::repoman {
namespace {

namespace hc = httpclient;

// Runs the handler built by Serve on a real loopback server with its log lines captured in memory,
// so that a test can check both the answer and what was logged for it. SetUp directs logging,
// builds the handler, listens and then serves on a thread of its own; TearDown undoes that in
// reverse. APIChainTest below replaces SetUp but keeps TearDown, so it has to fill the same
// server_ and thread_. The health callback and the test share unhealthy_, through which a test
// turns the service sick and well again while it runs.
class ServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // JSON lines, because tests parse them to read single fields such as "path" and "user". The
    // output is set before Serve is called so that nothing the handler logs escapes the capture.
    logging::SetOutputFormat("json");
    logging::SetLevel("debug");
    logging::SetOutputWriters({capture_});
    ServeOptions options{.audit_log_level = "info"};
    // Asked again on each health request, so a test changes the answer by setting unhealthy_,
    // without building a new server. An empty Error means healthy.
    options.health = [this]() -> Error {
      return unhealthy_.load() ? errors::New("local database cannot write") : Error{};
    };
    // A registry operation of the test's own, to see what passes the API chain.
    options.register_operations = [](httputil::Router& api) {
      // Only GET is registered, so a PUT on the same path has no operation and must end in
      // InvalidAPIEndpointHandler; the first test relies on that.
      api.Method("GET", std::string(kBaseURL) + "/repositories/{repository}/mirrors",
                 [](httputil::ResponseWriter& w, const httputil::Request& r) {
                   (void)w.Write("listed " + httputil::URLParam(r, "repository"));
                 });
    };
    // Port 0 lets the system choose a free port, so tests running side by side do not collide;
    // Address() tells which one it became.
    server_ = std::make_unique<httputil::Server>(
        httputil::ServerOptions{.address = "127.0.0.1:0", .handler = Serve(logging::ContextUnavailable(), options)});
    // Listening comes before the thread starts, because Call builds its URL from Address() and may
    // connect as soon as SetUp returns. An Error is true when it holds a failure, so false here
    // means success.
    ASSERT_FALSE(server_->Listen());
    thread_ = std::jthread([this] { (void)server_->Serve(); });
  }
  // The order matters: Serve keeps running until the server is shut down, so joining first would
  // wait forever.
  void TearDown() override {
    (void)server_->Shutdown(context::Background());
    thread_.join();
    // The level is shared by the whole process; the debug level of SetUp would otherwise carry
    // over into tests that run later.
    logging::SetLevel("info");
  }

  // Sends one request and waits for its answer. The result is unwrapped unchecked, so this suits
  // only requests that do get a response; an error status such as 500 is still a response. The
  // body is left unread for the caller to drain.
  hc::ResponsePtr Call(std::string method, const std::string& target) {
    hc::Request req;
    req.method = std::move(method);
    req.url = hc::ParseURL("http://" + server_->Address() + target).value();
    return test::httptest::OneShotClient()->Do(std::move(req)).value();
  }
  // Counts what was captured since SetUp, not since the last call. GoogleTest makes a new fixture
  // for each test, so every test starts from zero.
  int RequestLogLines() {
    int n = 0;
    for (const auto& line : capture_->Lines()) n += line.find("HTTP call ended") != std::string::npos;
    return n;
  }

  std::shared_ptr<logging::testutil::LineCapture> capture_ = std::make_shared<logging::testutil::LineCapture>();
  std::unique_ptr<httputil::Server> server_;
  std::jthread thread_;
  // Atomic because the test writes it while the serving side reads it in the health callback.
  std::atomic<bool> unhealthy_{false};
};

// Checks the edges of the routing table, and that none of these answers went through the API
// chain: no request id in the response and no request log line at the end.
TEST_F(ServeTest, EndpointsOutsideTheAPIChain) {
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* content_type;
    const char* body;
  };
  // The newline belongs to the expected body. The string has to outlive the table below, which
  // keeps only pointers into it.
  const std::string invalid = "{\"message\":\"invalid API endpoint\"}\n";
  // The pairs that look alike are the point. "/service/replication/v1x" begins with the text of
  // the base path but is not below it, so it gets the plain 404 and not the API's 500. "/_pprof"
  // lacks the slash that its route needs and also falls through to the plain 404, whereas
  // "/_pprof/nothing" reaches the profiling handler, whose 404 has neither body nor content type.
  const Case cases[] = {
      {"GET", "/_health", 200, "text/plain; charset=utf-8", "alive!"},
      {"POST", "/_health", 200, "text/plain; charset=utf-8", "alive!"},
      {"GET", "/_health/x", 200, "text/plain; charset=utf-8", "alive!"},
      {"GET", "/service/replication/v1", 500, "application/json", invalid.c_str()},
      {"PUT", "/service/replication/v1/repositories/r/mirrors", 500, "application/json", invalid.c_str()},
      {"GET", "/service/replication/v1/unknown/x?y=1", 500, "application/json", invalid.c_str()},
      {"GET", "/service/replication/v1x", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"GET", "/_pprof", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"GET", "/_pprof/nothing", 404, "", ""},
      {"GET", "/", 404, "text/plain; charset=utf-8", "404 page not found\n"},
  };
  for (const auto& c : cases) {
    auto rsp = Call(c.method, c.target);
    EXPECT_EQ(rsp->status_code, c.status) << c.method << " " << c.target;
    EXPECT_EQ(rsp->header.Get("Content-Type"), c.content_type) << c.method << " " << c.target;
    EXPECT_EQ(hc::ReadAllAndClose(rsp->body.get()).value(), c.body) << c.method << " " << c.target;
    // The request logger sets this header, so an empty value shows that the logger was not passed.
    EXPECT_EQ(rsp->header.Get("X-Request-ID"), "") << c.method << " " << c.target;
  }
  EXPECT_EQ(RequestLogLines(), 0);
}

TEST_F(ServeTest, HealthFollowsWhetherTheServiceCanWrite) {
  // Going back to unhealthy after a healthy round shows that the answer follows the current state
  // in both directions and that no earlier answer is kept.
  for (const bool unhealthy : {true, false, true}) {
    unhealthy_ = unhealthy;
    for (const char* target : {"/_health", "/_health/x"}) {
      auto rsp = Call("GET", target);
      EXPECT_EQ(rsp->status_code, unhealthy ? 503 : 200) << target;
      EXPECT_EQ(rsp->header.Get("Content-Type"), "text/plain; charset=utf-8") << target;
      // The reason stays with the store's log.
      EXPECT_EQ(hc::ReadAllAndClose(rsp->body.get()).value(), unhealthy ? "unhealthy" : "alive!") << target;
    }
  }
  EXPECT_EQ(RequestLogLines(), 0);
}

TEST_F(ServeTest, RegistryOperationsPassTheRequestLogger) {
  // The logged path is the target as received, not the one validation filled with defaults.
  const std::vector<std::string> targets = {"/service/replication/v1/repositories/repo1/mirrors?amount=5",
                                            "/service/replication/v1/repositories/repo1/mirrors"};
  // The second target leaves out "amount", which validation then adds. Were the path logged after
  // that step, its line would end in "?amount=100" and the comparison at the end would fail.
  for (const auto& target : targets) {
    auto rsp = Call("GET", target);
    EXPECT_EQ(rsp->status_code, 200);
    EXPECT_EQ(hc::ReadAllAndClose(rsp->body.get()).value(), "listed repo1");
    // The id differs for each request, so only its length can be checked.
    EXPECT_EQ(rsp->header.Get("X-Request-ID").size(), 36u);
  }
  ASSERT_EQ(RequestLogLines(), 2);
  std::vector<std::string> paths;
  for (const auto& line : capture_->Lines()) {
    // The capture is at debug level and may hold other lines, which need not have the fields read
    // below.
    if (line.find("HTTP call ended") == std::string::npos) continue;
    auto j = nlohmann::json::parse(line);
    EXPECT_EQ(j["service_name"], "replication_api");
    EXPECT_EQ(j["level"], "info");
    paths.push_back(j["path"]);
  }
  // Order counts too: the second request is sent only after the first was answered, so the lines
  // must come in the order of the targets, query strings included.
  EXPECT_EQ(paths, targets);
}

TEST(NewStatsSender, HTTPWithAnAddressElseTraceLinesOnly) {
  // The cast gives null unless the sender really is an HTTPSender, so it tells the two kinds
  // apart. No event is sent through this one; only its address is compared.
  auto http =
      std::dynamic_pointer_cast<stats::HTTPSender>(NewStatsSender(logging::DummyLogger(), "http://127.0.0.1:1"));
  ASSERT_NE(http, nullptr);
  EXPECT_EQ(http->Address(), "http://127.0.0.1:1");

  // Capturing from debug upwards leaves out trace, the level DummySender writes at. An empty
  // capture after a successful SendEvent therefore shows that the event left nothing at a higher
  // level.
  logging::testutil::CapturedLines lines("debug", "text");
  auto dummy = NewStatsSender(logging::ContextUnavailable(), "");
  ASSERT_NE(std::dynamic_pointer_cast<stats::DummySender>(dummy), nullptr);
  EXPECT_FALSE(dummy->SendEvent(context::Background(), {.InstallationID = "i1"}));
  EXPECT_TRUE(lines.Capture().Lines().empty()) << "nothing below trace level";
}

TEST_F(ServeTest, OpenAPIDocumentOnBothPaths) {
  auto openapi = Call("GET", "/openapi.json");
  // The extra segment checks that the route covers paths below "/swagger.json" as well as the name
  // itself.
  auto swagger = Call("GET", "/swagger.json/below");
  EXPECT_EQ(openapi->header.Get("Content-Type"), "application/json");
  EXPECT_EQ(swagger->header.Get("Content-Type"), "application/json");
  // Kept in a string because the body can be drained only once, while the text is both compared
  // with the other answer and parsed.
  const std::string text = hc::ReadAllAndClose(openapi->body.get()).value();
  EXPECT_EQ(text, hc::ReadAllAndClose(swagger->body.get()).value());
  auto doc = nlohmann::json::parse(text);
  // The paths in the document are relative to this server URL, so it has to agree with the base
  // path under which the operations are registered.
  EXPECT_EQ(doc["servers"][0]["url"], kBaseURL);
  EXPECT_EQ(doc["info"]["version"], "0.1.0");
  EXPECT_EQ(doc["paths"]["/repositories/{repository}/mirrors"]["post"]["operationId"], "CreateMirror");
  EXPECT_EQ(doc["paths"]["/repositories/{repository}/mirrors/{mirror_id}"]["delete"]["operationId"], "DeleteMirror");
  EXPECT_EQ(doc["security"].size(), 5u);
}

TEST_F(ServeTest, MetricsPageShowsTheProcessRegistry) {
  // The default registry belongs to the process and RegisterMetrics is meant to be called on it
  // once; a static initialiser runs only the first time control passes here.
  static const Error registered = RegisterMetrics(metrics::DefaultRegistry());
  ASSERT_FALSE(registered) << registered.Message();
  // Labels no request of these tests produces, so the values are known.
  APIRequestsTotal()->WithLabelValues({"299", "get"})->Inc();
  // 0.3 falls between the bucket bounds 0.25 and 0.5. Buckets are cumulative, so the one for 0.25
  // stays at 0 while the one for 0.5 and the larger ones, up to 60, show 1. The values are passed
  // as operation, then code, but the page prints the labels as code, then operation.
  APIRequestDuration()->WithLabelValues({"ListMirrors", "299"})->Observe(0.3);
  auto rsp = Call("GET", "/metrics");
  EXPECT_EQ(rsp->status_code, 200);
  EXPECT_EQ(rsp->header.Get("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  const std::string page = hc::ReadAllAndClose(rsp->body.get()).value();
  // Searched for one by one instead of comparing the whole page, since the registry also holds
  // metrics that other code in the process registered.
  for (const char* want : {
           "# HELP replication_api_requests_total A counter for requests to the replication manager API\n",
           "# TYPE replication_api_requests_total counter\n",
           "replication_api_requests_total{code=\"299\",method=\"get\"} 1\n",
           "# HELP replication_api_request_duration_seconds request durations for Replication Manager API\n",
           "replication_api_request_duration_seconds_bucket{code=\"299\",operation=\"ListMirrors\",le=\"0.25\"} 0\n",
           "replication_api_request_duration_seconds_bucket{code=\"299\",operation=\"ListMirrors\",le=\"0.5\"} 1\n",
           "replication_api_request_duration_seconds_bucket{code=\"299\",operation=\"ListMirrors\",le=\"60\"} 1\n",
       }) {
    EXPECT_NE(page.find(want), std::string::npos) << want << page;
  }
}

// The API chain in front of registry operations of the test's own, with the key-value auth service
// holding a real user, access key and login-token secret.
class APIChainTest : public ServeTest {
 protected:
  // Used both for the auth service's secret store and as the default signing key of Token. The two
  // must match, or the service would refuse the tokens made here.
  static constexpr const char* kSecret = "installation secret";

  // Does not call the base SetUp, because the handler needs other options from the start: a real
  // authenticator and the echo operations.
  void SetUp() override {
    logging::SetOutputFormat("json");
    logging::SetLevel("debug");
    logging::SetOutputWriters({capture_});
    // Kept in memory, so each test starts with an empty user store. The user is created before the
    // access key that is attached to it, and both before the server takes requests.
    auth_ = auth::NewKVAuthService(std::make_shared<kv::mem::Store>(),
                                   std::make_shared<auth::crypt::NaclSecretStore>(kSecret), auth::CacheSettings{},
                                   logging::DummyLogger());
    ASSERT_TRUE(auth_->CreateUser(context::Background(), {.Username = "alice"}));
    ASSERT_TRUE(auth_->AddCredentials(context::Background(), "alice", "AKIAALICE", "alice-secret-key").has_value());

    ServeOptions options{.audit_log_level = "info"};
    options.health = [this]() -> Error {
      return unhealthy_.load() ? errors::New("local database cannot write") : Error{};
    };
    // The authenticator and the chain use the same service object, so the user and key added above
    // are the ones that requests are checked against.
    options.auth = {.authenticator = std::make_shared<auth::BuiltinAuthenticator>(auth_), .auth_service = auth_};
    // Each operation answers who called it, with what target and body, as the registry's would
    // refuse a request without a user.
    auto echo = [](httputil::ResponseWriter& w, const httputil::Request& r) {
      // Set before anything is written, and before the user is checked, so that even the 401 below
      // carries it. Tests use it to tell a refusal by the operation from one made earlier in the
      // chain.
      httputil::SetHeader(w.Header(), "X-Handler", "yes");
      const auto user = auth::GetUser(r.context);
      // A request without usable credentials is passed on with no user in its context, so the
      // operation has to refuse it itself.
      if (user == nullptr) {
        httputil::WriteAPIError(w, r, 401, auth::ErrAuthenticatingRequest);
        return;
      }
      // Reached only with valid credentials, as the user check comes first. MetricsOfOneRequest
      // uses it to see what a throwing operation leaves behind.
      if (httputil::URLParam(r, "mirror_id") == "boom") throw std::runtime_error("handler failed");
      // The target and body are shown as they arrive after validation. Validation has already read
      // the body by then, so echoing it in full proves that the operation can still read it from
      // the start.
      const nlohmann::json body = {{"user", user->Username},
                                   {"principal", auth::GetPrincipal(r.context)->Type},
                                   {"target", r.target},
                                   {"body", httputil::ReadAll(r.body.get()).value()}};
      (void)w.Write(body.dump());
    };
    options.register_operations = [echo](httputil::Router& api) {
      const std::string mirrors = std::string(kBaseURL) + "/repositories/{repository}/mirrors";
      api.Method("GET", mirrors, echo);
      api.Method("POST", mirrors, echo);
      api.Method("GET", mirrors + "/{mirror_id}", echo);
      api.Method("DELETE", mirrors + "/{mirror_id}", echo);
    };
    // Kept in a member besides being given to the server, so that a test can call it directly with
    // a body and a response writer of its own.
    handler_ = Serve(logging::ContextUnavailable(), options);
    server_ =
        std::make_unique<httputil::Server>(httputil::ServerOptions{.address = "127.0.0.1:0", .handler = handler_});
    ASSERT_FALSE(server_->Listen());
    thread_ = std::jthread([this] { (void)server_->Serve(); });
  }

  // Like Call, but with headers and a body. Leaving body out sends a request without one, while an
  // empty string gives the request a body of length zero; the validation table uses both.
  hc::ResponsePtr Send(std::string method, const std::string& target,
                       const std::vector<std::pair<std::string, std::string>>& headers,
                       std::optional<std::string> body = std::nullopt) {
    hc::Request req;
    req.method = std::move(method);
    req.url = hc::ParseURL("http://" + server_->Address() + target).value();
    for (const auto& [name, value] : headers) req.header.Add(name, value);
    if (body) req.body = hc::BytesBody(*body);
    return test::httptest::OneShotClient()->Do(std::move(req)).value();
  }

  static std::string Basic(const std::string& key, const std::string& secret) {
    return "Basic " + text::Base64Encode(key + ":" + secret);
  }
  // Makes a login token for subject, signed with HS256 and valid for one hour from now. Passing
  // another key gives a token that is well formed but whose signature does not verify.
  static std::string Token(const std::string& subject, const std::string& key = kSecret) {
    const int64_t exp =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() +
        3600;
    jwt_t* jwt = nullptr;
    // EXPECT rather than ASSERT, because ASSERT returns without a value and so works only in
    // functions that return void.
    EXPECT_EQ(jwt_new(&jwt), 0);
    // Doubled braces are how the formatter writes a single one: for "alice" the claims are
    // {"sub":"alice","jti":"t-alice","exp":...}.
    const std::string claims = fmt::format(R"({{"sub":"{}","jti":"t-{}","exp":{}}})", subject, subject, exp);
    EXPECT_EQ(jwt_add_grants_json(jwt, claims.c_str()), 0);
    EXPECT_EQ(jwt_set_alg(jwt, JWT_ALG_HS256, reinterpret_cast<const unsigned char*>(key.data()),
                          static_cast<int>(key.size())),
              0);
    // The library allocates the encoded text and leaves it to the caller, so it is copied into a
    // string before being freed.
    char* out = jwt_encode_str(jwt);
    std::string token(out);
    std::free(out);
    jwt_free(jwt);
    return token;
  }

  std::shared_ptr<auth::KVAuthService> auth_;
  httputil::Handler handler_;
};

TEST_F(APIChainTest, ValidationRefusesBadParametersBeforeLoggingAndBadBodiesAfterAuthentication) {
  const std::string mirrors = std::string(kBaseURL) + "/repositories/r/mirrors";
  struct Case {
    const char* method;
    std::string target;
    const char* content_type;
    std::optional<std::string> body;
    bool logged;  // bodies are read only once the caller is known, so after the request logger
  };
  // The first three fail on the query: not a number, above the range, below the range. The other
  // five fail on the body: wrong content type, empty, "region" missing, "name" not a string, and
  // JSON that is cut short.
  const Case cases[] = {
      {"GET", mirrors + "?amount=abc", nullptr, std::nullopt, false},
      {"GET", mirrors + "?amount=1001", nullptr, std::nullopt, false},
      {"GET", mirrors + "?amount=-2", nullptr, std::nullopt, false},
      {"POST", mirrors, "text/plain", R"({"name":"m","region":"us","storage_namespace":"s3://b/"})", true},
      {"POST", mirrors, "application/json", "", true},
      {"POST", mirrors, "application/json", R"({"name":"m","storage_namespace":"s3://b/"})", true},
      {"POST", mirrors, "application/json", R"({"name":1,"region":"us","storage_namespace":"s3://b/"})", true},
      {"POST", mirrors, "application/json", R"({"name":"m",)", true},
  };
  int logged = 0;
  for (const auto& c : cases) {
    // Valid credentials go with every case, so that a 401 cannot take the place of the 400 under
    // test.
    std::vector<std::pair<std::string, std::string>> headers = {
        {"Authorization", Basic("AKIAALICE", "alice-secret-key")}};
    if (c.content_type != nullptr) headers.emplace_back("Content-Type", c.content_type);
    auto rsp = Send(c.method, c.target, headers, c.body);
    const std::string what = std::string(c.method) + " " + c.target + " " + c.body.value_or("");
    EXPECT_EQ(rsp->status_code, 400) << what;
    EXPECT_EQ(rsp->header.Get("Content-Type"), "application/json") << what;
    // The request logger gives out the id. A query refused in front of it has none, and a body
    // refused behind it has one.
    EXPECT_EQ(rsp->header.Get("X-Request-ID").size(), c.logged ? 36u : 0u) << what;
    EXPECT_EQ(rsp->header.Get("X-Handler"), "") << what;
    const auto body = nlohmann::json::parse(hc::ReadAllAndClose(rsp->body.get()).value());
    EXPECT_FALSE(body["message"].get<std::string>().empty()) << what;
    logged += c.logged;
  }
  // Only the five body cases are marked as logged, so five lines are expected for eight requests.
  EXPECT_EQ(RequestLogLines(), logged);
}

// A body of spaces of any length that is never held in memory, counting what is read of it.
class CountingBody final : public httputil::Body {
 public:
  explicit CountingBody(uint64_t size) : left_(size) {}
  // Returns 0 once nothing is left, which marks the end of the body. The minimum is taken in 64
  // bits and is at most size, so converting it back to size_t loses nothing.
  Result<size_t> Read(char* buf, size_t size) override {
    ++reads;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(size, left_));
    std::memset(buf, ' ', n);
    left_ -= n;
    bytes += n;
    return n;
  }
  // Counted apart from bytes, because a call at the end of the body delivers nothing and would not
  // show there. Zero here means that the body was not touched at all.
  int reads = 0;
  uint64_t bytes = 0;

 private:
  uint64_t left_;
};

// Keeps a response in memory for calls made directly on the handler. As with a real server, the
// first status stands and later ones are ignored, and writing a body without a status implies 200.
// A status of 0 means that nothing was answered.
struct Recorder final : httputil::ResponseWriter {
  httputil::Headers headers;
  int status = 0;
  std::string body;
  httputil::Headers& Header() override { return headers; }
  void WriteHeader(int s) override {
    if (status == 0) status = s;
  }
  Result<size_t> Write(std::string_view b) override {
    WriteHeader(200);
    body += b;
    return b.size();
  }
};

// Calls the handler directly, since only a body object of the test's own can count reads or
// deliver more than its declared length.
TEST_F(APIChainTest, BodiesAreReadOnlyForKnownCallersAndOnlyUpToTheLimit) {
  constexpr uint64_t kSixtyMiB = uint64_t{60} << 20;
  const std::string basic = Basic("AKIAALICE", "alice-secret-key");
  struct Case {
    const char* name;
    const char* authorization;  // null: none
    std::optional<uint64_t> declared_length;
    uint64_t size;
    int status;
    const char* message;  // a prefix
    uint64_t most_read;
  };
  // A declared length over the limit is refused with no read. Without one, or when it is too
  // small, as with 10 declared for 60 MiB, the bytes themselves are counted, and one byte past the
  // limit is enough to refuse. A body of exactly the limit passes the size check and fails only
  // afterwards with 400, because spaces alone are not JSON.
  const Case cases[] = {
      {"no credentials, 60 MiB declared", nullptr, kSixtyMiB, kSixtyMiB, 401, "error authenticating request", 0},
      {"no credentials, undeclared length", nullptr, std::nullopt, kSixtyMiB, 401, "error authenticating request", 0},
      {"failed credentials", "Basic QUtJQUFMSUNFOndyb25n", kSixtyMiB, kSixtyMiB, 401, "error authenticating request",
       0},
      {"60 MiB declared", basic.c_str(), kSixtyMiB, kSixtyMiB, 413, "request body too large", 0},
      {"60 MiB undeclared", basic.c_str(), std::nullopt, kSixtyMiB, 413, "request body too large",
       api::kMaxRequestBodyBytes + 1},
      {"understated length", basic.c_str(), 10, kSixtyMiB, 413, "request body too large",
       api::kMaxRequestBodyBytes + 1},
      {"exactly the limit", basic.c_str(), api::kMaxRequestBodyBytes, api::kMaxRequestBodyBytes, 400,
       "request body has an error", api::kMaxRequestBodyBytes},
  };
  for (const Case& c : cases) {
    // Shared with the request, so the counts can still be read after the handler returns.
    auto body = std::make_shared<CountingBody>(c.size);
    httputil::Request r{.method = "POST",
                        .target = std::string(kBaseURL) + "/repositories/r/mirrors",
                        .remote_addr = "127.0.0.1:40000",
                        .headers = {{"Content-Type", "application/json"}},
                        .context = context::Background(),
                        .host = "localhost",
                        .body = body};
    if (c.authorization != nullptr) r.headers.emplace_back("Authorization", c.authorization);
    if (c.declared_length) r.headers.emplace_back("Content-Length", std::to_string(*c.declared_length));
    Recorder w;
    handler_(w, r);
    EXPECT_EQ(w.status, c.status) << c.name << ": " << w.body;
    EXPECT_EQ(httputil::HeaderValue(w.headers, "Content-Type"), "application/json") << c.name;
    EXPECT_TRUE(nlohmann::json::parse(w.body)["message"].get<std::string>().starts_with(c.message))
        << c.name << ": " << w.body;
    // An upper bound, not an exact count: refusing after fewer bytes would be just as good.
    EXPECT_LE(body->bytes, c.most_read) << c.name;
    if (c.most_read == 0) {
      EXPECT_EQ(body->reads, 0) << c.name;
    }
  }
}

TEST_F(APIChainTest, OversizedBodyOverTheWire) {
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"Authorization", Basic("AKIAALICE", "alice-secret-key")}, {"Content-Type", "application/json"}};
  const std::string mirrors = std::string(kBaseURL) + "/repositories/r/mirrors";
  const std::string fields = R"({"name":"m","region":"us","storage_namespace":"s3://b/"})";
  // Padded with white space to the limit it passes; one byte more and it does not.
  const std::string fits = fields + std::string(api::kMaxRequestBodyBytes - fields.size(), ' ');
  // White space after a JSON value is allowed, so padding changes the length without making the
  // body invalid. Getting it back unchanged shows that a body of the full permitted size reaches
  // the operation whole.
  auto ok = Send("POST", mirrors, headers, fits);
  EXPECT_EQ(ok->status_code, 200);
  EXPECT_EQ(nlohmann::json::parse(hc::ReadAllAndClose(ok->body.get()).value())["body"], fits);

  auto refused = Send("POST", mirrors, headers, fits + " ");
  EXPECT_EQ(refused->status_code, 413);
  EXPECT_EQ(refused->header.Get("Content-Type"), "application/json");
  EXPECT_EQ(nlohmann::json::parse(hc::ReadAllAndClose(refused->body.get()).value())["message"],
            fmt::format("request body too large: the limit is {} bytes", api::kMaxRequestBodyBytes));
}

TEST_F(APIChainTest, ValidRequestsReachTheOperationWithDefaultsAndBody) {
  const std::vector<std::pair<std::string, std::string>> basic = {
      {"Authorization", Basic("AKIAALICE", "alice-secret-key")}};
  const std::string mirrors = std::string(kBaseURL) + "/repositories/r/mirrors";
  // "amount" is left out, so validation appends its default of 100 behind the parameters that were
  // sent. The unknown parameter is neither refused nor dropped.
  auto listed = Send("GET", mirrors + "?prefix=a&unknown=1", basic);
  ASSERT_EQ(listed->status_code, 200);
  auto body = nlohmann::json::parse(hc::ReadAllAndClose(listed->body.get()).value());
  EXPECT_EQ(body["target"], mirrors + "?prefix=a&unknown=1&amount=100");
  EXPECT_EQ(body["user"], "alice");
  EXPECT_EQ(body["principal"], "user");

  // Carries a field called "extra" and is sent with a charset in its content type; neither may
  // cause a refusal, and the operation must get the text exactly as sent.
  const std::string created = R"({"name":"m","region":"us","storage_namespace":"s3://b/","extra":true})";
  auto rsp = Send("POST", mirrors, {basic[0], {"Content-Type", "application/json; charset=utf-8"}}, created);
  ASSERT_EQ(rsp->status_code, 200);
  EXPECT_EQ(nlohmann::json::parse(hc::ReadAllAndClose(rsp->body.get()).value())["body"], created);

  // The request log line carries the operation and the caller that inner layers added.
  int lines = 0;
  for (const auto& line : capture_->Lines()) {
    if (line.find("HTTP call ended") == std::string::npos) continue;
    auto j = nlohmann::json::parse(line);
    EXPECT_EQ(j["user"], "alice");
    EXPECT_EQ(j["principal_type"], "user");
    EXPECT_TRUE(j["operation_id"] == "ListMirrors" || j["operation_id"] == "CreateMirror") << line;
    ++lines;
  }
  EXPECT_EQ(lines, 2);
}

TEST_F(APIChainTest, AuthenticationByTokenOrAccessKey) {
  const std::string target = std::string(kBaseURL) + "/repositories/r/mirrors/m1";
  // There are two ways to a 401. Credentials that were understood but are wrong stop at
  // authentication, with reaches_handler false. Missing or malformed ones count as none, so the
  // request goes on and the operation refuses it, with reaches_handler true.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    bool reaches_handler;
  };
  const Case cases[] = {
      {"no credentials", {}, 401, true},
      {"access key", {{"Authorization", Basic("AKIAALICE", "alice-secret-key")}}, 200, true},
      {"wrong secret", {{"Authorization", Basic("AKIAALICE", "wrong")}}, 401, false},
      {"unknown access key", {{"Authorization", Basic("AKIANOBODY", "alice-secret-key")}}, 401, false},
      {"token", {{"Authorization", "Bearer " + Token("alice")}}, 200, true},
      {"token, scheme in lower case", {{"Authorization", "bearer " + Token("alice")}}, 200, true},
      {"token signed with another key", {{"Authorization", "Bearer " + Token("alice", "other key")}}, 401, false},
      {"token of an unknown user", {{"Authorization", "Bearer " + Token("bob")}}, 401, false},
      {"three fields are no bearer token", {{"Authorization", "Bearer " + Token("alice") + " extra"}}, 401, true},
      {"malformed basic credentials", {{"Authorization", "Basic !!!"}}, 401, true},
      // No cookie session store is configured, so session cookies carry no credentials.
      {"undecodable OIDC cookie", {{"Cookie", "oidc_auth_session=garbage"}}, 401, true},
  };
  for (const auto& c : cases) {
    // A reading and a deleting operation, to show that authentication treats both alike.
    for (const char* method : {"GET", "DELETE"}) {
      auto rsp = Send(method, target, c.headers);
      EXPECT_EQ(rsp->status_code, c.status) << c.name << " " << method;
      EXPECT_EQ(rsp->header.Get("X-Handler"), c.reaches_handler ? "yes" : "") << c.name << " " << method;
      const auto body = nlohmann::json::parse(hc::ReadAllAndClose(rsp->body.get()).value());
      if (c.status == 401) {
        // The text is the same for every refusal, so an unknown access key and a wrong secret look
        // alike to the caller.
        EXPECT_EQ(body["message"], "error authenticating request") << c.name;
      } else {
        EXPECT_EQ(body["user"], "alice") << c.name;
      }
      // Authentication runs after request logging: its refusals are logged with a request id.
      EXPECT_EQ(rsp->header.Get("X-Request-ID").size(), 36u) << c.name;
    }
  }
}

TEST_F(APIChainTest, MetricsOfOneRequest) {
  const std::string target = std::string(kBaseURL) + "/repositories/r/mirrors/m1";
  const std::vector<std::pair<std::string, std::string>> basic = {
      {"Authorization", Basic("AKIAALICE", "alice-secret-key")}};
  // The metrics are shared by the whole process and other tests count in them too, so the checks
  // compare against values read before the requests. The method label is in lower case.
  auto count = [](const char* code, const char* method) {
    return APIRequestsTotal()->WithLabelValues({code, method})->Value();
  };
  // The labels go in as operation, then code, whereas the counter above takes the code first. The
  // count in the snapshot is the number of observations, whatever their durations.
  auto observations = [](const char* operation, const char* code) {
    metrics::Sample sample;
    APIRequestDuration()->WithLabelValues({operation, code})->Snapshot(sample);
    return sample.count;
  };
  auto in_flight = [](const char* operation) {
    return httputil::ConcurrentRequests()->WithLabelValues({"api", operation})->Value();
  };

  const double deletes = count("200", "delete");
  const uint64_t deleted = observations("DeleteMirror", "200");
  const double unauthorized = count("401", "get");
  ASSERT_EQ(Send("DELETE", target, basic)->status_code, 200);
  ASSERT_EQ(Send("GET", target, {})->status_code, 401);
  EXPECT_EQ(count("200", "delete"), deletes + 1);
  EXPECT_EQ(observations("DeleteMirror", "200"), deleted + 1);
  EXPECT_EQ(count("401", "get"), unauthorized + 1);
  // Compared with 0 and not with an earlier value, because a gauge falls again when its request
  // ends.
  EXPECT_EQ(in_flight("DeleteMirror"), 0);

  // A handler that throws still leaves the gauge where it was.
  const double failed = count("200", "get");
  // Built by hand because Send unwraps the response, and this request gets none: the operation
  // throws and the connection is dropped.
  hc::Request boom;
  boom.method = "GET";
  boom.url =
      hc::ParseURL("http://" + server_->Address() + std::string(kBaseURL) + "/repositories/r/mirrors/boom").value();
  boom.header.Add(basic[0].first, basic[0].second);
  (void)test::httptest::OneShotClient()->Do(std::move(boom));  // the server drops the connection
  EXPECT_EQ(in_flight("GetMirror"), 0);
  // The operation threw before writing a status, and the request is still counted, under code 200.
  EXPECT_EQ(count("200", "get"), failed + 1);
}

}  // namespace
}  // namespace vexmor::repoman
