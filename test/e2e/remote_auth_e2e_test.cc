// The real vexmor-replication binary authenticating and authorising its callers through a remote
// auth service (test/fakeauth): users, policies and access keys live only there.

#include <jwt.h>

#include <chrono>
#include <cstdlib>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pkg/api/cookie_store.h"
#include "platform/text/text.h"
#include "test/fakeauth/fake_auth.h"
#include "test/service/service.h"
#include "test/support/raw_client.h"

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
    service_ = std::make_unique<testing::Service>(
        testing::ServiceOptions{.binary = VEXMOR_REPLICATION_BINARY,
                                .env = {{"REPLICATION_AUTH_API_ENDPOINT", auth_.URL()},
                                        {"REPLICATION_AUTH_API_TOKEN", kToken},
                                        {"REPLICATION_AUTH_API_TIMEOUT", "1s"},
                                        {"REPLICATION_AUTH_ENCRYPT_SECRET_KEY", kSharedSecret},
                                        {"REPLICATION_AUTH_OIDC_DEFAULT_INITIAL_GROUPS", "replicators"},
                                        {"REPLICATION_AUTH_COOKIE_EXTERNAL_USER_ID_CLAIM_NAME", "uid"},
                                        {"REPLICATION_AUTH_COOKIE_AUTH_SOURCE", "saml-idp"},
                                        {"REPLICATION_AUTH_COOKIE_DEFAULT_INITIAL_GROUPS", "replicators"}}});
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
  EXPECT_EQ(hung, 401) << hung_text;
  EXPECT_LT(took, 10s) << "the configured one-second limit ends the wait";
  auth_.Stall(0ms);
  EXPECT_EQ(Exchange("GET", mirrorer).first, 200);
  EXPECT_EQ(service_->Output().find("remote-secret"), std::string::npos);
}

TEST_F(RemoteAuthEndToEnd, SingleSignOnCallersReachTheirUsersThroughSealedCookies) {
  auto cookies = api::NewCookieStore(kSharedSecret);
  const auto in_an_hour = std::chrono::system_clock::now() + 1h;
  const std::string oidc =
      cookies->Encode("oidc_auth_session", {{"id_token_claims", {{"sub", "oidc-user"}}}}, in_an_hour).value();
  // First login: the user is made in the remote service, joins the default group and is allowed
  // by that group's policy; the second login finds it.
  auto [first, first_text] = Exchange("GET", "", "", "oidc_auth_session=" + oidc);
  EXPECT_EQ(first, 200) << first_text;
  EXPECT_EQ(Exchange("GET", "", "", "oidc_auth_session=" + oidc).first, 200);
  size_t created = 0;
  for (const auto& t : auth_.Targets()) created += t == "POST /api/v1/auth/users";
  EXPECT_EQ(created, 1u);

  // A login token kept in the internal session names its user, found in the remote service.
  jwt_t* jwt = nullptr;
  ASSERT_EQ(jwt_new(&jwt), 0);
  const std::string secret = kSharedSecret;
  const std::string claims =
      fmt::format(R"({{"sub":"mirrorer","jti":"t1","exp":{}}})",
                  std::chrono::duration_cast<std::chrono::seconds>(in_an_hour.time_since_epoch()).count());
  ASSERT_EQ(jwt_add_grants_json(jwt, claims.c_str()), 0);
  ASSERT_EQ(jwt_set_alg(jwt, JWT_ALG_HS256, reinterpret_cast<const unsigned char*>(secret.data()),
                        static_cast<int>(secret.size())),
            0);
  char* token = jwt_encode_str(jwt);
  const std::string internal = cookies->Encode("internal_auth_session", {{"token", token}}, in_an_hour).value();
  std::free(token);
  jwt_free(jwt);
  EXPECT_EQ(Exchange("GET", "", "", "internal_auth_session=" + internal).first, 200);

  const std::string saml =
      cookies->Encode("saml_auth_session", {{"saml_token_claims", {{"uid", "saml-user"}}}}, in_an_hour).value();
  EXPECT_EQ(Exchange("GET", "", "", "saml_auth_session=" + saml).first, 200);

  std::string tampered = oidc;
  tampered[10] = tampered[10] == 'A' ? 'B' : 'A';
  const std::string expired = cookies
                                  ->Encode("oidc_auth_session", {{"id_token_claims", {{"sub", "oidc-user"}}}},
                                           std::chrono::system_clock::now() - 1min)
                                  .value();
  const std::string foreign =
      api::NewCookieStore("another secret")
          ->Encode("oidc_auth_session", {{"id_token_claims", {{"sub", "oidc-user"}}}}, in_an_hour)
          .value();
  for (const auto& [name, cookie] :
       std::vector<std::pair<std::string, std::string>>{{"tampered", "oidc_auth_session=" + tampered},
                                                        {"expired", "oidc_auth_session=" + expired},
                                                        {"foreign", "oidc_auth_session=" + foreign},
                                                        {"moved", "saml_auth_session=" + oidc}}) {
    EXPECT_EQ(Exchange("GET", "", "", cookie).first, 401) << name;
  }
}

}  // namespace
}  // namespace vexmor::e2e
