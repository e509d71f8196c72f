// The default credential chain against a loopback authority and identity endpoint of the test's own.
#include "platform/azure/identity.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/azure/identity_testing.h"
#include "platform/httpclient/client.h"
#include "platform/httpclient/url.h"
#include "test/httptest/recording_server.h"

namespace vexmor::azure {
namespace {

using nlohmann::json;
using test::httptest::CannedResponse;
using test::httptest::RecordedRequest;
using test::httptest::RecordingServer;
using testing::ScopedEnv;

// The chain insists on the "/.default" ending. The managed identity test shows it cut off again
// before the resource is named.
constexpr std::string_view kScope = "https://storage.azure.com/.default";

// One loopback server plays both the token authority and the instance metadata service. A test
// puts its variables in place with ScopedEnv, builds a source with Chain() and calls it; the
// handler reads tokens_, expires_in_ and answer_ at each request, so a test may change them after
// SetUp.
class Identity : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.SetHandler([this](const RecordedRequest& r) -> CannedResponse {
      // Only tenant-1 exists here. A request for another tenant, such as tenant-2, falls through
      // to the 400 below.
      if (r.target == "/tenant-1/oauth2/v2.0/token") {
        // The number goes into the token text, which lets a test tell a reused token from a newly
        // fetched one.
        ++tokens_;
        return {200,
                "OK",
                {{"Content-Type", "application/json"}},
                answer_.empty()
                    ? json{{"access_token", "token-" + std::to_string(tokens_)}, {"expires_in", expires_in_}}.dump()
                    : answer_};
      }
      // Without the "Metadata: true" header the request falls through to the 400, so a passing
      // test also proves that the header was sent.
      if (r.target.starts_with("/metadata/identity/oauth2/token?") && r.Header("Metadata") == "true") {
        return {200, "OK", {}, json{{"access_token", "mi-token"}, {"expires_on", "4102444800"}}.dump()};
      }
      // The description repeats the client secret used by the refusal test, which can then check
      // that it does not leak into the error text.
      return {400, "Bad Request", {}, R"({"error":"invalid_client","error_description":"the-secret is wrong"})"};
    });
  }

  // Call this with the ScopedEnv already in place, because construction itself judges the
  // settings.
  Result<TokenSource> Chain() { return NewDefaultAzureCredential(kScope, http_, clock_); }

  // Keeps every test away from the real instance metadata service.
  std::map<std::string, std::string> With(std::map<std::string, std::string> vars) const {
    // emplace leaves a value that the test gave under this name as it is.
    vars.emplace("AZURE_POD_IDENTITY_AUTHORITY_HOST", server_.URL());
    return vars;
  }

  RecordingServer server_;
  std::shared_ptr<httpclient::Doer> http_ = httpclient::NewClient({});
  // Time moves only when a test sets it, so expiry is checked without waiting.
  std::shared_ptr<clock::ManualClock> clock_ = std::make_shared<clock::ManualClock>();
  int tokens_ = 0;
  int expires_in_ = 3600;
  // When not empty, this is sent verbatim with status 200 in place of the well-formed token
  // answer.
  std::string answer_;
};

TEST_F(Identity, ClientSecretGrantForTheScopeIsCachedUntilFiveMinutesBeforeExpiry) {
  ScopedEnv env(With({{"AZURE_TENANT_ID", "tenant-1"},
                      {"AZURE_CLIENT_ID", "client-1"},
                      {"AZURE_CLIENT_SECRET", "s3cr/t"},
                      {"AZURE_AUTHORITY_HOST", server_.URL()}}));
  auto chain = Chain();
  ASSERT_TRUE(chain) << chain.error().Message();
  EXPECT_TRUE(server_.Requests().empty()) << "nothing is fetched before first use";
  EXPECT_EQ(*(*chain)(context::Background()), "token-1");
  const auto sent = server_.Requests().front();
  // The slash in the secret must arrive as %2F, which shows that values are form-escaped. The
  // comparison also fixes the order of the fields.
  EXPECT_EQ(sent.body, "grant_type=client_credentials&client_id=client-1&scope=" + httpclient::QueryEscape(kScope) +
                           "&client_secret=s3cr%2Ft");
  // A life of 3600 seconds less the five-minute margin leaves 55 minutes of reuse. At 54:00 the
  // first token still serves; at 55:01 a second one is fetched.
  clock_->Set(clock_->Now() + std::chrono::minutes(54));
  EXPECT_EQ(*(*chain)(context::Background()), "token-1");
  clock_->Set(clock_->Now() + std::chrono::minutes(1) + std::chrono::seconds(1));
  EXPECT_EQ(*(*chain)(context::Background()), "token-2");
}

TEST_F(Identity, ManagedIdentityAsksForTheResourceOfTheScope) {
  // With no tenant and no secret the first two sources do not apply, so the client id alone
  // selects a user-assigned managed identity.
  ScopedEnv env(With({{"AZURE_CLIENT_ID", "user-assigned"}}));
  auto chain = Chain();
  ASSERT_TRUE(chain) << chain.error().Message();
  EXPECT_EQ(*(*chain)(context::Background()), "mi-token");
  EXPECT_EQ(server_.Requests().front().target,
            "/metadata/identity/oauth2/token?api-version=2018-02-01&resource=https%3A%2F%2Fstorage.azure.com"
            "&client_id=user-assigned");
}

TEST_F(Identity, RefusesUnsafeSettingsAndBadAnswers) {
  const std::map<std::string, std::string> secret = {
      {"AZURE_TENANT_ID", "tenant-1"}, {"AZURE_CLIENT_ID", "c"}, {"AZURE_CLIENT_SECRET", "the-secret"}};
  auto with = [&](std::map<std::string, std::string> extra) {
    // insert skips names already present, so a case's own value wins: AZURE_TENANT_ID stays
    // "../common" and is not replaced by "tenant-1".
    extra.insert(secret.begin(), secret.end());
    return With(extra);
  };
  struct Case {
    std::map<std::string, std::string> env;
    std::string scope;
    std::string error;
  };
  const std::vector<Case> at_construction = {
      {with({{"AZURE_AUTHORITY_HOST", "http://login.example.com/"}}), std::string(kScope),
       "AZURE_AUTHORITY_HOST is not an https URL"},
      {with({{"AZURE_AUTHORITY_HOST", "http://127.0.0.1.example.com:8080/"}}), std::string(kScope),
       "AZURE_AUTHORITY_HOST is not an https URL"},
      {with({{"AZURE_AUTHORITY_HOST", server_.URL()}, {"AZURE_TENANT_ID", "../common"}}), std::string(kScope),
       "AZURE_TENANT_ID is not a tenant id"},
      {with({{"AZURE_AUTHORITY_HOST", server_.URL()}}), "https://storage.azure.com",
       "the token scope https://storage.azure.com does not end in /.default"},
      {With({{"IDENTITY_ENDPOINT", "file:///etc/passwd"}, {"IDENTITY_HEADER", "h"}}), std::string(kScope),
       "the managed identity endpoint is not an http URL"},
  };
  for (const auto& c : at_construction) {
    // Scoped to one pass of the loop, so no case sees the variables of the one before.
    ScopedEnv env(c.env);
    auto chain = NewDefaultAzureCredential(c.scope, http_, clock_);
    ASSERT_FALSE(chain) << c.error;
    EXPECT_EQ(chain.error().Message(), c.error);
  }
  // Bad settings must be caught before anything is sent, even where the authority is the reachable
  // test server.
  EXPECT_TRUE(server_.Requests().empty());

  // At first use: a refusal names its code but echoes nothing else; a token answer must hold a
  // token and stay small.
  const std::vector<std::pair<std::string, std::string>> at_use = {
      {"", "requesting a token: the authority answered 400 invalid_client"},
      {R"({"access_token":"","expires_in":3600})", "requesting a token: the answer holds no access token"},
      {std::string(65 * 1024, ' '), "requesting a token"},
  };
  for (const auto& [answer, error] : at_use) {
    // An empty answer stands for the refusal case: tenant-2 gets the 400, while tenant-1 gets
    // answer_ with status 200.
    ScopedEnv env(
        with({{"AZURE_AUTHORITY_HOST", server_.URL()}, {"AZURE_TENANT_ID", answer.empty() ? "tenant-2" : "tenant-1"}}));
    answer_ = answer;
    auto chain = Chain();
    ASSERT_TRUE(chain);
    auto token = (*chain)(context::Background());
    ASSERT_FALSE(token) << error;
    // Only the start is compared, because the oversized answer fixes no wording beyond the common
    // prefix.
    EXPECT_TRUE(errors::Text(token.error()).starts_with(error)) << errors::Text(token.error());
    EXPECT_EQ(errors::Text(token.error()).find("the-secret"), std::string::npos);
  }
}

}  // namespace
}  // namespace vexmor::azure
