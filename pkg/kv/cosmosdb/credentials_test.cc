// Opening the store without an account key: tokens of the platform's credentials, from a loopback
// authority of the test's own that also plays the service.
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "pkg/kv/cosmosdb/cosmosdb.h"
#include "platform/azure/identity_testing.h"
#include "platform/httpclient/client.h"
#include "platform/httpclient/url.h"
#include "test/httptest/recording_server.h"

namespace vexmor::kv::cosmosdb {
namespace {

using nlohmann::json;
using test::httptest::CannedResponse;
using test::httptest::RecordedRequest;
using test::httptest::RecordingServer;

using azure::testing::ScopedEnv;

// Decodes a form body into a map, unescaping the values but not the names. For "a=1&b=2", of
// length 7, start moves from 0 to 4 to 8 and the loop ends. If a name repeats, the last value
// wins.
std::map<std::string, std::string> Form(const std::string& body) {
  std::map<std::string, std::string> out;
  size_t start = 0;
  while (start <= body.size()) {
    size_t end = body.find('&', start);
    if (end == std::string::npos) end = body.size();
    const std::string pair = body.substr(start, end - start);
    const size_t eq = pair.find('=');
    out[pair.substr(0, eq)] = *httpclient::Unescape(pair.substr(eq + 1), true);
    start = end + 1;
  }
  return out;
}

// One loopback server plays the authority, the identity endpoints and the database service, told
// apart by request target. The handler reads expires_in_ on every grant, so a test can change the
// lifetime between requests, and tokens_ counts the grants made.
class DefaultCredentials : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.SetHandler([this](const RecordedRequest& r) {
      // tenant-1 is the one tenant the authority knows. The count goes into the token, so an
      // Authorization header shows which grant it came from.
      if (r.target == "/tenant-1/oauth2/v2.0/token") {
        ++tokens_;
        return CannedResponse{.status = 200,
                              .reason = "OK",
                              .headers = {{"Content-Type", "application/json"}},
                              .body = json{{"access_token", "token-" + std::to_string(tokens_)},
                                           {"expires_in", expires_in_},
                                           {"token_type", "Bearer"}}
                                          .dump()};
      }
      const bool managed = r.target.starts_with("/metadata/identity/oauth2/token?") || r.target.starts_with("/msi?");
      // Either header is enough; an identity request with neither falls through to the refusal
      // below.
      if (managed && (r.Header("Metadata") == "true" || r.Header("X-IDENTITY-HEADER") == "id-header")) {
        ++tokens_;
        // These answers give the expiry as an absolute time in epoch seconds, written as a string,
        // unlike the relative expires_in above.
        const auto expires_on = std::chrono::duration_cast<std::chrono::seconds>(
            (std::chrono::system_clock::now() + std::chrono::hours(1)).time_since_epoch());
        return CannedResponse{
            .status = 200,
            .reason = "OK",
            .headers = {},
            .body = json{{"access_token", "mi-token"}, {"expires_on", std::to_string(expires_on.count())}}.dump()};
      }
      // Must follow the two successful branches, since it matches their targets as well. What
      // reaches it is an identity request without its header, or a grant for another tenant such
      // as tenant-2.
      if (managed || r.target.ends_with("/token")) {
        return CannedResponse{.status = 400,
                              .reason = "Bad Request",
                              .headers = {},
                              .body = R"({"error":"invalid_client","error_description":"no such tenant"})"};
      }
      // Whatever is left is taken as a database request, and 201 satisfies creations and writes
      // alike.
      return CannedResponse{.status = 201, .reason = "Created", .headers = {}, .body = "{}"};
    });
  }

  // The configuration has no account key, which is what sends the driver to the environment's
  // credentials.
  Result<std::shared_ptr<kv::Store>> Open() {
    return Driver().Open(
        context::Background(),
        kvparams::Config{
            .type = "cosmosdb",
            .cosmosdb = kvparams::CosmosDB{
                .endpoint = server_.URL(), .database = "db", .container = "kv", .strong_consistency = true}});
  }

  std::vector<RecordedRequest> ServiceRequests() const {
    std::vector<RecordedRequest> out;
    for (const auto& r : server_.Requests()) {
      // Grants are recognised by the end of the target. Managed identity requests have a query
      // after the path, so they would remain in the result.
      if (!r.target.ends_with("/token")) out.push_back(r);
    }
    return out;
  }

  // The variables, with the instance metadata service on the loopback server unless they say
  // otherwise: no test may reach the real one.
  std::map<std::string, std::string> With(std::map<std::string, std::string> vars) const {
    // emplace keeps an entry that is already there, so an address given by the test wins.
    vars.emplace("AZURE_POD_IDENTITY_AUTHORITY_HOST", server_.URL());
    return vars;
  }

  RecordingServer server_;
  int tokens_ = 0;
  int expires_in_ = 3600;
};

TEST_F(DefaultCredentials, ServicePrincipalSecretTokenIsReusedUntilNearItsExpiry) {
  ScopedEnv env(With({{"AZURE_TENANT_ID", "tenant-1"},
                      {"AZURE_CLIENT_ID", "client-1"},
                      {"AZURE_CLIENT_SECRET", "s3cret+/="},
                      {"AZURE_AUTHORITY_HOST", server_.URL()}}));
  auto store = Open();
  ASSERT_TRUE(store) << store.error().Message();
  ASSERT_FALSE((*store)->Set(context::Background(), "p", "k", "v"));
  // Opening creates the database and the container, and Set writes the item: three requests on one
  // token.
  EXPECT_EQ(tokens_, 1);
  const auto token_request = server_.Requests().front();
  EXPECT_EQ(token_request.method, "POST");
  EXPECT_EQ(Form(token_request.body), (std::map<std::string, std::string>{{"grant_type", "client_credentials"},
                                                                          {"client_id", "client-1"},
                                                                          {"client_secret", "s3cret+/="},
                                                                          {"scope", server_.URL() + "/.default"}}));
  for (const auto& r : ServiceRequests()) {
    EXPECT_EQ(r.Header("Authorization"), "type%3Daad%26ver%3D1.0%26sig%3Dtoken-1") << r.target;
  }

  // A token that expires within five minutes is renewed before each use.
  expires_in_ = 200;
  // A new store starts with an empty token cache, so nothing carries over from the first one.
  auto again = Open();
  ASSERT_TRUE(again);
  ASSERT_FALSE((*again)->Set(context::Background(), "p", "k", "v"));
  // 200 seconds is inside the 300 second margin, so the two creations and the write each fetch a
  // token: 1 + 3 = 4.
  EXPECT_EQ(tokens_, 4);
  EXPECT_EQ(ServiceRequests().back().Header("Authorization"), "type%3Daad%26ver%3D1.0%26sig%3Dtoken-4");
}

TEST_F(DefaultCredentials, WorkloadIdentitySendsTheFederatedTokenReadAnew) {
  const auto file = std::filesystem::path(::testing::TempDir()) / "cosmos-federated-token";
  std::ofstream(file) << "assertion-1";
  ScopedEnv env(With({{"AZURE_TENANT_ID", "tenant-1"},
                      {"AZURE_CLIENT_ID", "client-1"},
                      {"AZURE_FEDERATED_TOKEN_FILE", file.string()},
                      {"AZURE_AUTHORITY_HOST", server_.URL() + "/"}}));
  // A lifetime of zero forces a grant for every request, and with it a fresh read of the file.
  expires_in_ = 0;
  auto store = Open();
  ASSERT_TRUE(store) << store.error().Message();
  // The temporary stream closes at the end of the statement, so the new content is in the file
  // before Set reads it.
  std::ofstream(file) << "assertion-2";
  ASSERT_FALSE((*store)->Set(context::Background(), "p", "k", "v"));
  std::vector<std::string> assertions;
  for (const auto& r : server_.Requests()) {
    if (!r.target.ends_with("/token")) continue;
    auto form = Form(r.body);
    EXPECT_EQ(form["client_assertion_type"], "urn:ietf:params:oauth:client-assertion-type:jwt-bearer");
    EXPECT_FALSE(form.contains("client_secret"));
    assertions.push_back(form["client_assertion"]);
  }
  // The two creations during Open saw the first content, and the write after the change saw the
  // second.
  EXPECT_EQ(assertions, (std::vector<std::string>{"assertion-1", "assertion-1", "assertion-2"}));
  std::filesystem::remove(file);
}

TEST_F(DefaultCredentials, ManagedIdentityOfTheHost) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string target;
  };
  // The resource is the bare server URL, without the "/.default" that the scope of a
  // client-credentials grant has.
  const std::string resource = httpclient::QueryEscape(server_.URL());
  // Targets are compared as whole strings, so the order of the query parameters matters. The cases
  // are the metadata service alone, the same with a chosen client id, and an endpoint given by the
  // environment.
  const std::vector<Case> cases = {
      {{}, "/metadata/identity/oauth2/token?api-version=2018-02-01&resource=" + resource},
      {{{"AZURE_CLIENT_ID", "user-assigned"}},
       "/metadata/identity/oauth2/token?api-version=2018-02-01&resource=" + resource + "&client_id=user-assigned"},
      {{{"IDENTITY_ENDPOINT", server_.URL() + "/msi"}, {"IDENTITY_HEADER", "id-header"}},
       "/msi?api-version=2019-08-01&resource=" + resource},
  };
  for (const auto& c : cases) {
    // Declared inside the loop so that one case's variables do not last into the next.
    ScopedEnv env(With(c.env));
    // The server keeps its requests from case to case, so each case looks only at those past this
    // count.
    const size_t before = server_.Requests().size();
    auto store = Open();
    ASSERT_TRUE(store) << store.error().Message();
    ASSERT_FALSE((*store)->Set(context::Background(), "p", "k", "v"));
    const auto sent = server_.Requests();
    // One token, two creations and one write make four.
    ASSERT_EQ(sent.size() - before, 4u) << "one token for the creations and the write";
    // The token request comes first, because even the first creation needs an Authorization
    // header.
    EXPECT_EQ(sent[before].target, c.target);
    EXPECT_EQ(sent.back().Header("Authorization"), "type%3Daad%26ver%3D1.0%26sig%3Dmi-token");
  }
}

TEST_F(DefaultCredentials, RefusesWhatIsUnsafeAndDoesNotRetryARefusal) {
  {
    // The inner block ends these variables before the second half sets its own.
    ScopedEnv env(With({{"AZURE_TENANT_ID", "t"},
                        {"AZURE_CLIENT_ID", "c"},
                        {"AZURE_CLIENT_SECRET", "s"},
                        {"AZURE_AUTHORITY_HOST", "http://login.example.com/"}}));
    auto store = Open();
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().Message(), "default creds: AZURE_AUTHORITY_HOST is not an https URL");
    EXPECT_TRUE(server_.Requests().empty());
  }
  // The authority's refusal stops the first request, without echoing the secret.
  ScopedEnv env(With({{"AZURE_TENANT_ID", "tenant-2"},
                      {"AZURE_CLIENT_ID", "c"},
                      {"AZURE_CLIENT_SECRET", "the-secret"},
                      {"AZURE_AUTHORITY_HOST", server_.URL()}}));
  auto store = Open();
  ASSERT_FALSE(store);
  // The text joins the step that failed, the status and the error code; the description in the
  // answer is left out.
  EXPECT_EQ(errors::Text(store.error()),
            "creating database: requesting a token: the authority answered 400 invalid_client");
  // The single request is the grant itself; the database creation that needed it was never sent.
  EXPECT_EQ(server_.Requests().size(), 1u) << "a refused credential is not retried";
}

}  // namespace
}  // namespace vexmor::kv::cosmosdb
