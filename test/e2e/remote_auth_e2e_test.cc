// The real vexmor-replication binary authenticating and authorising its callers through a remote
// auth service (test/fakeauth): users, policies and access keys live only there.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/api/cookie_store.h"
#include "pkg/auth/init.h"
#include "pkg/auth/sso.h"
#include "platform/gob/gob.h"
#include "platform/text/text.h"
#include "test/fakeauth/fake_auth.h"
#include "test/peer/peer.h"
#include "test/service/service.h"
#include "test/support/raw_client.h"
#include "test/support/subprocess.h"

namespace vexmor::e2e {
namespace {

using namespace std::chrono_literals;
using test::fakeauth::FakeAuth;

constexpr const char* kToken = "remote-auth-token";
constexpr const char* kMirrors = "/service/replication/v1/repositories/src/mirrors";
constexpr const char* kSharedSecret = "remote-e2e-shared-secret";

int StatusOf(const std::string& received) {
  if (!received.starts_with("HTTP/1.1 ") || received.size() < 12) return 0;
  return std::stoi(received.substr(9, 3));
}

// The port of an "http://127.0.0.1:<port>/..." URL.
int PortOf(const std::string& url) {
  const size_t colon = url.rfind(':');
  return colon == std::string::npos ? 0 : std::atoi(url.c_str() + colon + 1);
}

std::string Basic(const std::string& key, const std::string& secret) {
  return "Basic " + text::Base64Encode(key + ":" + secret);
}

class RemoteAuthEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    auth_.AddUser("mirrorer");
    auth_.AddPolicy(
        "mirroring",
        {{.actions = {"fs:CreateRepository", "fs:MirrorRepository", "fs:AttachStorageNamespace", "fs:ListMirrors"},
          .resource = "*"}});
    auth_.AddGroup("replicators");
    auth_.AddMember("replicators", "mirrorer");
    auth_.AttachGroupPolicy("replicators", "mirroring");
    auth_.AddCredentials("mirrorer", "AKIAREMOTE", "remote-secret", false);
    StartService();
  }

  // The service over the fake auth service, with more settings when given.
  void StartService(const std::map<std::string, std::string>& more = {}) {
    service_.reset();
    std::map<std::string, std::string> env = {{"REPLICATION_AUTH_API_ENDPOINT", auth_.URL()},
                                              {"REPLICATION_AUTH_API_TOKEN", kToken},
                                              {"REPLICATION_AUTH_API_TIMEOUT", "4s"},
                                              {"REPLICATION_AUTH_ENCRYPT_SECRET_KEY", kSharedSecret},
                                              {"REPLICATION_AUTH_OIDC_DEFAULT_INITIAL_GROUPS", "replicators"},
                                              {"REPLICATION_AUTH_COOKIE_EXTERNAL_USER_ID_CLAIM_NAME", "uid"},
                                              {"REPLICATION_AUTH_COOKIE_AUTH_SOURCE", "saml-idp"},
                                              {"REPLICATION_AUTH_COOKIE_DEFAULT_INITIAL_GROUPS", "replicators"}};
    for (const auto& [name, value] : more) env[name] = value;
    service_ = std::make_unique<testing::Service>(
        testing::ServiceOptions{.binary = VEXMOR_REPLICATION_BINARY, .env = std::move(env)});
    ASSERT_EQ(service_->StartError(), "");
  }

  // One request on a new connection; the status and everything received.
  std::pair<int, std::string> Exchange(const std::string& method, const std::string& authorization,
                                       const std::string& body = "", const std::string& cookie = "") {
    std::string request = fmt::format("{} {} HTTP/1.1\r\nHost: e2e\r\nConnection: close\r\n", method, kMirrors);
    if (!authorization.empty()) request += "Authorization: " + authorization + "\r\n";
    if (!cookie.empty()) request += "Cookie: " + cookie + "\r\n";
    if (!body.empty()) request += fmt::format("Content-Type: application/json\r\nContent-Length: {}\r\n", body.size());
    const std::string received = testing::RawExchange(service_->Port(), request + "\r\n" + body, 20s);
    return {StatusOf(received), received};
  }

  FakeAuth auth_{kToken};
  std::unique_ptr<testing::Service> service_;
};

TEST_F(RemoteAuthEndToEnd, CallersOfTheRemoteServiceCreateAndListMirrors) {
  const std::string mirrorer = Basic("AKIAREMOTE", "remote-secret");
  auto [created, created_text] =
      Exchange("POST", mirrorer, R"({"name":"copy","region":"eu","storage_namespace":"s3://bucket/copy"})");
  EXPECT_EQ(created, 201) << created_text;
  auto [listed, listed_text] = Exchange("GET", mirrorer);
  EXPECT_EQ(listed, 200) << listed_text;
  EXPECT_NE(listed_text.find(R"("name":"copy")"), std::string::npos) << listed_text;
  // The owner of the key was found by its numeric id, its policies through its group.
  bool by_id = false;
  for (const auto& t : auth_.Targets()) by_id = by_id || t.starts_with("GET /api/v1/auth/users?amount=2&id=");
  EXPECT_TRUE(by_id);

  EXPECT_EQ(Exchange("GET", Basic("AKIAREMOTE", "wrong-secret")).first, 401);
  EXPECT_EQ(Exchange("GET", service_->OperatorAuthorization()).first, 401)
      << "a key of the local store means nothing once the remote service is configured";

  // Not allowed by the policy: refused, not passed.
  auth_.AddUser("reader");
  auth_.AddCredentials("reader", "AKIAREADER", "reader-secret");
  EXPECT_EQ(Exchange("POST", Basic("AKIAREADER", "reader-secret"),
                     R"({"name":"other","region":"eu","storage_namespace":"s3://bucket/other"})")
                .first,
            401);
}

TEST_F(RemoteAuthEndToEnd, AFailingOrHangingServiceIsAClearError) {
  const std::string mirrorer = Basic("AKIAREMOTE", "remote-secret");
  auth_.FailWith(503);
  auto [failed, failed_text] = Exchange("GET", mirrorer);
  EXPECT_EQ(failed, 500) << failed_text;

  auth_.FailWith(std::nullopt);
  auth_.Stall(30s);
  const auto start = std::chrono::steady_clock::now();
  auto [hung, hung_text] = Exchange("GET", mirrorer);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(hung, 503) << hung_text;
  EXPECT_NE(hung_text.find("remote auth service unavailable"), std::string::npos) << hung_text;
  EXPECT_LT(took, 15s) << "the configured four-second limit ends the wait, not the 30 s stall";
  auth_.Stall(0ms);
  EXPECT_EQ(Exchange("GET", mirrorer).first, 200);
  EXPECT_EQ(service_->Output().find("remote-secret"), std::string::npos);
}

// A hanging auth service costs a few threads, not the server: probes answer, callers beyond the
// calls in flight are told 503 at once rather than 401, and the service is used again within one
// pause once it answers.
TEST_F(RemoteAuthEndToEnd, AHangingServiceLeavesTheServerAnswering) {
  // 6 handler threads, so 3 calls in flight to the auth service.
  StartService({{"REPLICATION_HTTP_SERVER_THREADS", "8"}});
  const std::string mirrorer = Basic("AKIAREMOTE", "remote-secret");
  ASSERT_EQ(Exchange("GET", mirrorer).first, 200);

  auth_.Stall(60s);
  constexpr int kCallers = 200;
  std::vector<int> statuses(kCallers);
  std::vector<std::chrono::steady_clock::duration> took(kCallers);
  std::atomic<int> done{0};
  std::vector<std::jthread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      const auto start = std::chrono::steady_clock::now();
      statuses[i] = Exchange("GET", mirrorer).first;
      took[i] = std::chrono::steady_clock::now() - start;
      ++done;
    });
  }
  // While they wait (the first calls in flight hold for the whole time-out) the probe answers.
  int probes = 0;
  std::chrono::steady_clock::duration slowest_probe{};
  while (done < kCallers && probes < 20) {
    // Bounds here are far from the auth service's time-out (4 s) rather than tight, so that a busy
    // test machine cannot fail them while a server stuck behind the time-out still does.
    const auto probe_start = std::chrono::steady_clock::now();
    EXPECT_TRUE(testing::Healthy(service_->Port(), 1s)) << "probe " << probes;
    slowest_probe = std::max(slowest_probe, std::chrono::steady_clock::now() - probe_start);
    ++probes;
    std::this_thread::sleep_for(20ms);
  }
  callers.clear();
  int refused_at_once = 0;
  for (int i = 0; i < kCallers; ++i) {
    EXPECT_EQ(statuses[i], 503) << i;
    refused_at_once += took[i] < 2s;
  }
  EXPECT_GE(refused_at_once, kCallers - 3) << "only the calls in flight waited for the time-out";
  std::printf("hanging auth service: %d probes, slowest %.1f ms (bound 1000 ms); %d of %d callers refused within 2 s\n",
              probes, std::chrono::duration<double, std::milli>(slowest_probe).count(), refused_at_once, kCallers);

  // Three time-outs in a row pause the calls: no wait and no call to the service meanwhile.
  const size_t asked = auth_.RequestCount();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Exchange("GET", mirrorer).first, 503);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(auth_.RequestCount(), asked);

  // Back: served again within one pause (5 s) and a probe.
  auth_.Stall(0ms);
  const auto back = std::chrono::steady_clock::now();
  int status = 0;
  while ((status = Exchange("GET", mirrorer).first) != 200 && std::chrono::steady_clock::now() - back < 15s) {
    EXPECT_EQ(status, 503);
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - back, 10s);
  EXPECT_EQ(Exchange("GET", Basic("AKIAREMOTE", "wrong-secret")).first, 401) << "a refused key stays refused";

  const std::string out = service_->Output();
  size_t outages = 0;
  for (size_t at = out.find("remote auth service unavailable;"); at != std::string::npos;
       at = out.find("remote auth service unavailable;", at + 1)) {
    ++outages;
  }
  EXPECT_EQ(outages, 1u) << "logged once per outage, not per request";
  EXPECT_NE(out.find("remote auth service answers again"), std::string::npos);
}

// The cookies of the login service, issued by a Go program with Go's own gob and HMAC (test/gocookies):
// the three sessions sign their users in, the claims make the users as the identity provider
// describes them, and cookies that are altered, too old, foreign, cut or misplaced are refused.
TEST_F(RemoteAuthEndToEnd, SingleSignOnCallersReachTheirUsersThroughGoIssuedCookies) {
  StartService({{"REPLICATION_AUTH_OIDC_EMAIL_CLAIM_NAME", "email"},
                {"REPLICATION_AUTH_OIDC_FRIENDLY_NAME_CLAIM_NAME", "name"},
                {"REPLICATION_AUTH_OIDC_PERSIST_FRIENDLY_NAME", "true"},
                {"REPLICATION_AUTH_COOKIE_DEFAULT_INITIAL_GROUPS", ""},
                {"REPLICATION_AUTH_COOKIE_INITIAL_GROUPS_CLAIM_NAME", "groups"}});
#ifndef VEXMOR_GOCOOKIES_BINARY
  VEXMOR_SKIP_WITHOUT_PEER() << "Go is not installed: scripts/install-deps installs golang-go";
#else
  testing::Subprocess issuer({.args = {VEXMOR_GOCOOKIES_BINARY, "-secret", kSharedSecret, "-sub-internal", "mirrorer"},
                              .env = testing::MinimalEnv()});
  ASSERT_EQ(issuer.Wait(), 0) << issuer.Stderr();
  std::map<std::string, std::string> cookies;  // label -> "name=value"
  std::istringstream lines(issuer.Stdout());
  for (std::string label, name, value; lines >> label >> name >> value;) cookies[label] = name + "=" + value;
  ASSERT_EQ(cookies.size(), 10u) << issuer.Stdout();

  for (const char* label : {"ok-oidc", "ok-oidc", "ok-saml", "ok-internal", "ok-old"}) {
    auto [status, text] = Exchange("GET", "", "", cookies.at(label));
    EXPECT_EQ(status, 200) << label << "\n" << text;
  }
  size_t created = 0;
  for (const auto& t : auth_.Targets()) created += t == "POST /api/v1/auth/users";
  EXPECT_EQ(created, 2u) << "the OIDC user is made once, the SAML user once";

  // The users as the claims describe them, read back from the auth service.
  auto user = [&](const std::string& name) {
    const std::string received = testing::RawExchange(
        PortOf(auth_.URL()),
        fmt::format("GET /api/v1/auth/users/{} HTTP/1.1\r\nHost: auth\r\nAuthorization: Bearer {}\r\n"
                    "Connection: close\r\n\r\n",
                    name, kToken));
    const size_t body = received.find("\r\n\r\n");
    return nlohmann::json::parse(body == std::string::npos ? "" : received.substr(body + 4), nullptr, false);
  };
  const auto oidc = user("oidc-user");
  EXPECT_EQ(oidc.value("source", ""), "oidc") << oidc.dump();
  EXPECT_EQ(oidc.value("external_id", ""), "oidc-user");
  EXPECT_EQ(oidc.value("email", ""), "oidc@example.com");
  EXPECT_EQ(oidc.value("friendly_name", ""), "OIDC User");
  const auto saml = user("saml-user");
  EXPECT_EQ(saml.value("source", ""), "saml-idp") << saml.dump();
  EXPECT_EQ(saml.value("external_id", ""), "saml-user");
  EXPECT_FALSE(saml.contains("email")) << "no e-mail claim is configured for SAML";

  for (const char* label :
       {"bad-tampered", "bad-expired", "bad-foreign", "bad-truncated", "bad-moved", "bad-plainmap"}) {
    auto [status, text] = Exchange("GET", "", "", cookies.at(label));
    EXPECT_EQ(status, 401) << label << "\n" << text;
  }
#endif
}

// The other way round: Go's own decoder reads the cookies that the test encoder writes, with every
// value kind and its type intact, so tests that build cookies in C++ build what the login service does.
TEST(GoCookies, GoReadsTheCookiesOfTheTestEncoder) {
#ifndef VEXMOR_GOCOOKIES_BINARY
  VEXMOR_SKIP_WITHOUT_PEER() << "Go is not installed: scripts/install-deps installs golang-go";
#else
  gob::Registry registry;
  ASSERT_FALSE(auth::RegisterCookieTypes(registry));
  using gob::Value;
  const auto text = [](std::string s) { return Value("string", std::move(s)); };
  const auto key = [](std::string s) { return Value("", std::move(s)); };
  const Value claims(std::string(auth::kClaimsTypeName),
                     gob::Map{{key("sub"), text("u-1")},
                              {key("exp"), Value("int64", int64_t{-3})},
                              {key("small"), Value("int32", int64_t{-7})},
                              {key("n"), Value("uint", uint64_t{300})},
                              {key("f"), Value("float64", 2.5)},
                              {key("b"), Value("bool", true)},
                              {key("raw"), Value("[]uint8", gob::Bytes{"\x01\x02"})},
                              {key("none"), Value()},
                              {key("list"), Value("[]interface {}", gob::List{text("a"), Value("float64", 1.0)})},
                              {key("m"), Value("map[string]interface {}", gob::Map{{key("c"), text("NL")}})},
                              {key("strs"), Value("[]string", gob::List{key("x")})},
                              {key("inner"), Value(std::string(auth::kClaimsTypeName), gob::Map{})}});
  const Value values("", gob::Map{{text("id_token_claims"), claims},
                                  {text("state"), text("xyz")},
                                  {Value("int", int64_t{7}), text("seven")}});
  api::SecureCookieStore store(kSharedSecret, clock::Real(), registry);
  const std::string cookie = store.Encode("oidc_auth_session", values, std::chrono::system_clock::now()).value();
  testing::Subprocess reader(
      {.args = {VEXMOR_GOCOOKIES_BINARY, "-secret", kSharedSecret, "-read", "oidc_auth_session", cookie},
       .env = testing::MinimalEnv()});
  ASSERT_EQ(reader.Wait(), 0) << reader.Stdout() << reader.Stderr();
  const auto want = nlohmann::json::parse(R"({
    "7": {"string": "seven"},
    "state": {"string": "xyz"},
    "id_token_claims": {"Claims": {
      "sub": {"string": "u-1"}, "exp": {"int64": -3}, "small": {"int32": -7}, "n": {"uint": 300},
      "f": {"float64": 2.5}, "b": {"bool": true}, "raw": {"[]uint8": "AQI="}, "none": null,
      "list": {"list": [{"string": "a"}, {"float64": 1}]}, "m": {"map": {"c": {"string": "NL"}}},
      "strs": {"[]string": ["x"]}, "inner": {"Claims": {}}}}})");
  EXPECT_EQ(nlohmann::json::parse(reader.Stdout(), nullptr, false), want) << reader.Stdout();

  // And Go refuses what the registry refuses: the same value signed with another secret.
  testing::Subprocess foreign(
      {.args = {VEXMOR_GOCOOKIES_BINARY, "-secret", "another secret", "-read", "oidc_auth_session", cookie},
       .env = testing::MinimalEnv()});
  EXPECT_EQ(foreign.Wait(), 1) << foreign.Stdout();
#endif
}

}  // namespace
}  // namespace vexmor::e2e
