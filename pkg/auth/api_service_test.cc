// The remote auth service against the loopback auth service of test/fakeauth, and against a server
// that answers chosen statuses.

#include "pkg/auth/api_service.h"

#include <jwt.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/auth/crypt/crypt.h"
#include "pkg/httputil/logging_middleware.h"
#include "pkg/logging/capture_test_util.h"
#include "pkg/permissions/permissions.h"
#include "test/fakeauth/fake_auth.h"
#include "test/httptest/recording_server.h"

namespace vexmor::auth {
namespace {

using test::fakeauth::FakeAuth;
using test::fakeauth::SeedStatement;
using test::httptest::CannedResponse;
using test::httptest::RecordingServer;

const std::string kToken = "service-token";
const std::string kSharedSecret = "shared secret";

// The closing value() gives up when the service could not be built, so a test that expects
// construction to fail has to call NewAPIAuthService itself, as the end of HeadersAndServiceToken
// does.
std::shared_ptr<APIAuthService> NewService(const std::string& endpoint, const std::string& token = kToken,
                                           CacheSettings cache = {}, APIAuthServiceOptions options = {}) {
  return NewAPIAuthService(endpoint, token, true, false, std::make_shared<crypt::NaclSecretStore>(kSharedSecret), cache,
                           logging::FromContext(context::Background()), options)
      .value();
}

permissions::Node Action(const std::string& action, const std::string& resource) {
  return permissions::Node{.Permission = {.Action = action, .Resource = resource}};
}

// GoogleTest builds a new fixture object for each test, so changes to the fake, such as a second
// user with alice's address or FailWith(503), do not carry over.
class APIAuthServiceTest : public ::testing::Test {
 protected:
  APIAuthServiceTest() {
    fake_.AddUser("alice", "alice@example.com");
    fake_.AddPolicy("read-r1", {{.actions = {"fs:Read*"}, .resource = "arn:vexmor:fs:::repository/r1*"},
                                {.effect = "deny",
                                 .actions = {"fs:ReadObject"},
                                 .resource = "arn:vexmor:fs:::repository/r1/object/secret",
                                 .conditions = {{"IpAddress", "SourceIp", {"10.0.0.0/8"}}}}});
    fake_.AttachUserPolicy("alice", "read-r1");
    fake_.AddCredentials("alice", "AKIAALICE", "alice-secret");
    // The final false makes the fake leave user_name out of its answer for this key, which forces
    // the second lookup in RequestPathLookups.
    fake_.AddCredentials("alice", "AKIANONAME", "other-secret", false);
  }

  FakeAuth fake_{kToken};
  Context ctx_ = context::Background();
};

TEST_F(APIAuthServiceTest, RequestPathLookups) {
  auto svc = NewService(fake_.URL());
  auto cred = svc->GetCredentials(ctx_, "AKIAALICE");
  ASSERT_TRUE(cred) << cred.error().Message();
  EXPECT_EQ(cred->Username, "alice");
  EXPECT_EQ(cred->SecretAccessKey, "alice-secret");
  // Without user_name in the answer the owner is found by numeric id.
  auto by_id = svc->GetCredentials(ctx_, "AKIANONAME");
  ASSERT_TRUE(by_id) << by_id.error().Message();
  EXPECT_EQ(by_id->Username, "alice");
  // alice is the first user seeded and has id 1. The lookup asks for two users although it wants
  // one, because a second row is how an ambiguous match can be noticed.
  EXPECT_EQ(fake_.Targets().back(), "GET /api/v1/auth/users?amount=2&id=1");

  EXPECT_TRUE(errors::Is(svc->GetCredentials(ctx_, "AKIANOBODY").error(), ErrNotFound));
  auto user = svc->GetUser(ctx_, "alice");
  ASSERT_TRUE(user);
  EXPECT_EQ(user->Email, "alice@example.com");
  EXPECT_TRUE(errors::Is(svc->GetUser(ctx_, "bob").error(), ErrNotFound));

  EXPECT_EQ(svc->GetUserByEmail(ctx_, "alice@example.com").value().Username, "alice");
  EXPECT_TRUE(errors::Is(svc->GetUserByEmail(ctx_, "nobody@example.com").error(), ErrNotFound));
  fake_.AddUser("alice2", "alice@example.com");
  EXPECT_TRUE(errors::Is(svc->GetUserByEmail(ctx_, "alice@example.com").error(), ErrMoreThanOneUser));

  // The id is parsed before anything goes out: abc cannot become a 64-bit integer, so the call
  // ends there and the count stays the same.
  const size_t before = fake_.RequestCount();
  auto bad = svc->GetUserByID(ctx_, "abc");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("userID as int64: ")) << bad.error().Message();
  EXPECT_EQ(fake_.RequestCount(), before) << "nothing is sent for an id that is no number";
}

TEST_F(APIAuthServiceTest, AuthorizeOverEffectivePolicies) {
  auto svc = NewService(fake_.URL());
  AuthorizationRequest req{.Username = "alice",
                           .RequiredPermissions = Action("fs:ReadRepository", "arn:vexmor:fs:::repository/r1"),
                           .ClientIP = "192.168.1.1"};
  auto allowed = svc->Authorize(ctx_, req, nullptr);
  ASSERT_TRUE(allowed) << allowed.error().Message();
  EXPECT_TRUE(allowed->Allowed);

  req.RequiredPermissions = Action("fs:ReadObject", "arn:vexmor:fs:::repository/r1/object/secret");
  EXPECT_TRUE(svc->Authorize(ctx_, req, nullptr)->Allowed) << "the deny holds only from 10/8";
  req.ClientIP = "10.1.2.3";
  auto denied = svc->Authorize(ctx_, req, nullptr);
  // A refusal is a successful call: the result holds a value with Allowed false and the reason in
  // Error. Testing the result alone would take a denial for permission.
  ASSERT_TRUE(denied);
  EXPECT_FALSE(denied->Allowed);
  EXPECT_TRUE(errors::Is(denied->Error, ErrInsufficientPermissions));
  EXPECT_TRUE(denied->Error.Message().starts_with("insufficient permissions: ")) << denied->Error.Message();

  req.RequiredPermissions = Action("fs:CreateRepository", "arn:vexmor:fs:::repository/r2");
  EXPECT_FALSE(svc->Authorize(ctx_, req, nullptr)->Allowed);

  // When the policies cannot be fetched there is no decision to give, so the result itself is an
  // error, unlike the denials above.
  fake_.FailWith(503);
  auto unavailable = svc->Authorize(ctx_, req, nullptr);
  ASSERT_FALSE(unavailable);
  EXPECT_TRUE(errors::Is(unavailable.error(), ErrAuthServiceUnavailable));
  EXPECT_TRUE(errors::Is(unavailable.error(), ErrInternalServerError));
}

TEST_F(APIAuthServiceTest, EffectivePoliciesArePagedAndCached) {
  for (int i = 0; i < 2003; ++i) {
    // Padding to five digits makes name order equal number order, p00000 to p02002, with read-r1
    // last. The 2004 policies take three requests of 1000, 1000 and 4, and the first page ends at
    // p00999.
    const std::string name = fmt::format("p{:05}", i);
    fake_.AddPolicy(name, {{.actions = {"fs:ReadRepository"}, .resource = "*"}});
    fake_.AttachUserPolicy("alice", name);
  }
  auto svc = NewService(fake_.URL(), kToken, {.Enabled = true, .Size = 10, .TTL = std::chrono::minutes(1)});
  const size_t before = fake_.RequestCount();
  // Amount -1 asks for the full list. Prefix and After must not narrow it: neither x nor zzz
  // appears in the requests checked below.
  auto all = svc->ListEffectivePolicies(ctx_, "alice", {.Prefix = "x", .After = "zzz", .Amount = -1});
  ASSERT_TRUE(all) << all.error().Message();
  EXPECT_EQ(all->first.size(), 2004u);  // and read-r1
  EXPECT_EQ(all->second.Amount, 2004);
  EXPECT_EQ(all->second.NextPageToken, "");
  const auto targets = fake_.Targets();
  ASSERT_EQ(targets.size() - before, 3u);
  EXPECT_EQ(targets[before], "GET /api/v1/auth/users/alice/policies?after=&amount=1000&effective=true&prefix=");
  EXPECT_EQ(targets[before + 1],
            "GET /api/v1/auth/users/alice/policies?after=p00999&amount=1000&effective=true&prefix=");
  // This call passes neither Prefix nor After and is still served from the entry stored by the
  // first one, so those fields must not split the cache for full lists.
  ASSERT_TRUE(svc->ListEffectivePolicies(ctx_, "alice", {.Amount = -1}));
  EXPECT_EQ(fake_.RequestCount(), before + 3) << "the cached policies serve the second call";

  // A positive Amount returns one page. The prefix p0000 matches p00000 to p00009; three are
  // taken, and the token is the last name returned, ready to be passed as After.
  auto page = svc->ListEffectivePolicies(ctx_, "alice", {.Prefix = "p0000", .After = "", .Amount = 3});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->first.size(), 3u);
  EXPECT_EQ(page->second.NextPageToken, "p00002");
}

TEST_F(APIAuthServiceTest, ManagementRoundTrips) {
  auto svc = NewService(fake_.URL());
  model::Policy policy{.DisplayName = "conds",
                       .Statement = {{.Effect = "allow",
                                      .Action = {"fs:*"},
                                      .Resource = "*",
                                      .Condition = {{"IpAddress", {{"SourceIp", {"127.0.0.1/32"}}}}}}},
                       .ACL = {.Permission = "Read"}};
  // WritePolicy returns an Error that tests true on failure, so ASSERT_FALSE means success here;
  // methods that return a value, such as CreateGroup, are the other way round. The last argument
  // selects updating over creating, which refuses a taken name.
  ASSERT_FALSE(svc->WritePolicy(ctx_, policy, false));
  EXPECT_TRUE(errors::Is(svc->WritePolicy(ctx_, policy, false), ErrAlreadyExists));
  auto read = svc->GetPolicy(ctx_, "conds").value();
  EXPECT_EQ(read.Statement.at(0).Condition, policy.Statement[0].Condition);
  EXPECT_EQ(read.ACL.Permission, "Read");
  // An update replaces the stored policy as a whole: the condition written earlier must be gone,
  // not merged into the new statement.
  policy.Statement[0].Condition.clear();
  ASSERT_FALSE(svc->WritePolicy(ctx_, policy, true));
  EXPECT_TRUE(svc->GetPolicy(ctx_, "conds")->Statement.at(0).Condition.empty());

  const size_t before = fake_.RequestCount();
  EXPECT_TRUE(errors::Is(svc->WritePolicy(ctx_, {.DisplayName = "a/b"}, false), model::ErrAuthValidation));
  EXPECT_EQ(fake_.RequestCount(), before);

  EXPECT_EQ(svc->CreateUser(ctx_, {.Username = "carol", .Source = "oidc"}).value(), "carol");
  ASSERT_TRUE(svc->CreateGroup(ctx_, {.DisplayName = "devs", .Description = "developers"}));
  // carol has no policy of her own. She gets conds through the group devs, so the effective list
  // below depends on both the membership and the group's policy.
  ASSERT_FALSE(svc->AddUserToGroup(ctx_, "carol", "devs"));
  ASSERT_FALSE(svc->AttachPolicyToGroup(ctx_, "conds", "devs"));
  EXPECT_EQ(svc->ListGroupUsers(ctx_, "devs", {.Amount = 10})->first.at(0).Username, "carol");
  EXPECT_EQ(svc->ListUserGroups(ctx_, "carol", {.Amount = 10})->first.at(0).ID, "devs");
  EXPECT_EQ(svc->ListEffectivePolicies(ctx_, "carol", {.Amount = -1})->first.at(0).DisplayName, "conds");
  auto cred = svc->AddCredentials(ctx_, "carol", "AKIACAROL", "carol-secret").value();
  EXPECT_EQ(cred.SecretAccessKey, "carol-secret");
  EXPECT_EQ(svc->ListUserCredentials(ctx_, "carol", {.Amount = 10})->first.at(0).AccessKeyID, "AKIACAROL");
  EXPECT_TRUE(errors::Is(svc->AddCredentials(ctx_, "carol", "AKIACAROL", "x").error(), ErrAlreadyExists));
  ASSERT_FALSE(svc->DeleteCredentials(ctx_, "carol", "AKIACAROL"));
  ASSERT_FALSE(svc->RemoveUserFromGroup(ctx_, "carol", "devs"));
  ASSERT_FALSE(svc->DetachPolicyFromGroup(ctx_, "conds", "devs"));
  ASSERT_FALSE(svc->DeleteGroup(ctx_, "devs"));
  ASSERT_FALSE(svc->DeleteUser(ctx_, "carol"));
  EXPECT_TRUE(errors::Is(svc->DeleteUser(ctx_, "carol"), ErrNotFound));
  ASSERT_FALSE(svc->DeletePolicy(ctx_, "conds"));

  ASSERT_FALSE(svc->ClaimTokenIDOnce(ctx_, "t1", 1700000000));
  EXPECT_TRUE(errors::Is(svc->ClaimTokenIDOnce(ctx_, "t1", 1700000000), ErrInvalidToken));

  // External principals are switched off in this system: nothing is sent.
  const size_t sent = fake_.RequestCount();
  EXPECT_FALSE(svc->IsExternalPrincipalsEnabled(ctx_));
  EXPECT_TRUE(errors::Is(svc->GetExternalPrincipal(ctx_, "p").error(), ErrInvalidRequest));
  EXPECT_TRUE(errors::Is(svc->CreateUserExternalPrincipal(ctx_, "alice", "p"), ErrInvalidRequest));
  EXPECT_TRUE(errors::Is(svc->DeleteUserExternalPrincipal(ctx_, "alice", "p"), ErrInvalidRequest));
  EXPECT_TRUE(errors::Is(svc->ListUserExternalPrincipals(ctx_, "alice", {}).error(), ErrInvalidRequest));
  EXPECT_EQ(fake_.RequestCount(), sent);
}

TEST(APIAuthService, StatusesMapToErrorValues) {
  RecordingServer server;
  auto svc = NewService(server.URL());
  const Context ctx;
  struct Case {
    int status;
    Error want;
    std::string text;
  };
  // GetGroup expects 200, so a different success such as 201 is an error too. 418 has no mapping
  // of its own and shows the fallback, whose message names the received and the expected status.
  for (const auto& c :
       std::vector<Case>{{404, ErrNotFound, "not found"},
                         {400, ErrInvalidRequest, "invalid request"},
                         {401, ErrInsufficientPermissions, "insufficient permissions"},
                         {409, ErrAlreadyExists, "already exists"},
                         {502, ErrInternalServerError, "internal server error"},
                         {418, ErrUnexpectedStatusCode, "unexpected status code - got 418 expected 200"},
                         {201, ErrUnexpectedStatusCode, "unexpected status code - got 201 expected 200"}}) {
    // The body carries a message, m, yet the expected texts leave it out: the error is built from
    // the status, not from what the service wrote.
    server.Respond({c.status, "", {{"Content-Type", "application/json"}}, R"({"message":"m"})"});
    auto got = svc->GetGroup(ctx, "g");
    ASSERT_FALSE(got) << c.status;
    EXPECT_TRUE(errors::Is(got.error(), c.want)) << c.status;
    EXPECT_EQ(got.error().Message(), c.text);
  }
  // The expected status without a JSON body.
  server.Respond({200, "OK", {{"Content-Type", "text/plain"}}, "fine"});
  EXPECT_TRUE(errors::Is(svc->GetGroup(ctx, "g").error(), ErrInvalidResponse));
  auto cred = svc->GetCredentials(ctx, "k");
  EXPECT_EQ(cred.error().Message(), "get credentials api: invalid response");
  // A group without an id is known by its name; a policy without a date has the zero time.
  server.Respond({200, "OK", {{"Content-Type", "application/json"}}, R"({"name":"g","id":"","creation_date":5})"});
  EXPECT_EQ(svc->GetGroup(ctx, "g")->ID, "g");
  server.Respond({200,
                  "OK",
                  {{"Content-Type", "application/json"}},
                  R"({"name":"p","statement":[{"action":["a"],"effect":"allow","resource":"*","condition":{}}]})"});
  auto p = svc->GetPolicy(ctx, "p").value();
  EXPECT_EQ(p.CreatedAt, model::Time{});
  EXPECT_TRUE(p.Statement.at(0).Condition.empty());
  server.Respond({409, "", {{"Content-Type", "application/json"}}, R"({"message":"m"})"});
  EXPECT_TRUE(errors::Is(svc->ClaimTokenIDOnce(ctx, "t", 1), ErrAlreadyExists));
}

TEST(APIAuthService, UnreachableOrHangingService) {
  int port = 0;
  {
    RecordingServer gone;
    port = std::stoi(gone.URL().substr(gone.URL().rfind(':') + 1));
  }
  auto svc = NewService(fmt::format("http://127.0.0.1:{}/api/v1", port));
  auto user = svc->GetUser(Context(), "alice");
  ASSERT_FALSE(user);
  EXPECT_TRUE(errors::Is(user.error(), ErrInternalServerError));
  EXPECT_TRUE(errors::Is(user.error(), ErrRemoteAuthUnavailable)) << "an outage, not a refused credential";
  EXPECT_TRUE(user.error().Message().ends_with(": internal server error")) << user.error().Message();
  EXPECT_FALSE(user.error().Message().starts_with("internal server error")) << "the connection failure comes first";

  FakeAuth fake(kToken);
  fake.AddCredentials("alice", "AKIAALICE", "alice-secret");
  fake.Stall(std::chrono::seconds(30));
  auto bounded = NewService(fake.URL(), kToken, {},
                            {.Timeout = std::chrono::milliseconds(300), .Pause = std::chrono::milliseconds(500)});
  for (int i = 0; i < 3; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto cred = bounded->GetCredentials(Context(), "AKIAALICE");
    ASSERT_FALSE(cred);
    EXPECT_TRUE(errors::Is(cred.error(), context::DeadlineExceeded)) << cred.error().Message();
    EXPECT_TRUE(errors::Is(cred.error(), ErrRemoteAuthUnavailable)) << cred.error().Message();
    // Ten seconds leaves a slow machine plenty of room above the 300 ms time-out and is still well
    // under the 30-second stall, so a call that waited for the service would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  }
  // Three time-outs in a row: the service is not asked until the pause ends.
  const size_t asked = fake.RequestCount();
  auto paused = bounded->GetCredentials(Context(), "AKIAALICE");
  ASSERT_FALSE(paused);
  EXPECT_TRUE(errors::Is(paused.error(), ErrRemoteAuthUnavailable));
  EXPECT_EQ(fake.RequestCount(), asked);
  // The stall has to end before the next request goes out. Sleeping 600 ms outlasts the 500 ms
  // pause; a shorter sleep would meet the pause again.
  fake.Stall(std::chrono::milliseconds(0));
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  auto back = bounded->GetCredentials(Context(), "AKIAALICE");
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->Username, "alice");

  // A credential the service refuses stays a refusal, not an outage.
  auto unknown = bounded->GetCredentials(Context(), "AKIANOBODY");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(errors::Is(unknown.error(), ErrNotFound));
  EXPECT_FALSE(errors::Is(unknown.error(), ErrRemoteAuthUnavailable));
}

TEST(APIAuthService, HeadersAndServiceToken) {
  RecordingServer server;
  server.Respond({204, "No Content", {}, ""});
  auto svc = NewService(server.URL(), "");
  ASSERT_FALSE(svc->DeleteUser(Context(), "u"));
  // RequestID returns the request, whose context now carries an id, together with that id. Passing
  // this context to the second call is what puts X-Request-ID on the wire; the first call used a
  // plain context.
  auto with_id = httputil::RequestID(httputil::Request{}).value();
  ASSERT_FALSE(svc->DeleteUser(with_id.first.context, "u"));
  const auto got = server.Requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_FALSE(got[0].HasHeader("X-Request-ID"));
  EXPECT_EQ(got[1].Header("X-Request-ID"), with_id.second);

  const std::string auth = got[0].Header("Authorization");
  ASSERT_TRUE(auth.starts_with("Bearer ")) << auth;
  jwt_t* raw = nullptr;
  // substr(7) cuts off the seven characters of "Bearer ", which the check above has found present.
  // jwt_decode verifies the signature with the shared secret and returns 0 on success; raw then
  // belongs to the test until jwt_free.
  ASSERT_EQ(jwt_decode(&raw, auth.substr(7).c_str(), reinterpret_cast<const unsigned char*>(kSharedSecret.data()),
                       static_cast<int>(kSharedSecret.size())),
            0);
  EXPECT_EQ(jwt_get_alg(raw), JWT_ALG_HS256);
  EXPECT_STREQ(jwt_get_grant(raw, "sub"), "_vexmor-internal");
  const long iat = jwt_get_grant_int(raw, "iat");
  const long exp = jwt_get_grant_int(raw, "exp");
  // The token lives for ten calendar years: ten times 365 is 3650 days, and such a span usually
  // holds two or three leap days, hence the limits of 3652 and 3653.
  EXPECT_GE(exp - iat, 3652L * 86400);
  EXPECT_LE(exp - iat, 3653L * 86400);
  // The audience is an array, so it is read as JSON text. libjwt allocates that text for the
  // caller, who must free it, whereas strings from jwt_get_grant stay owned by the token.
  char* aud = jwt_get_grants_json(raw, "aud");
  EXPECT_STREQ(aud, R"(["auth-client"])");
  std::free(aud);
  EXPECT_EQ(std::string(jwt_get_grant(raw, "jti")).size(), 20u);
  jwt_free(raw);

  // No secret, no token: nothing to sign with.
  EXPECT_FALSE(NewAPIAuthService(server.URL(), "", true, false, std::make_shared<crypt::NaclSecretStore>(""), {},
                                 logging::DummyLogger()));
}

TEST(APIAuthService, CheckHealthRetriesUntilTheTimeoutThenReadsTheVersion) {
  RecordingServer server;
  // A healthy service answers 204, so this 200 counts as not ready and CheckHealth keeps asking
  // until its 1500 ms are used up. The three-second limit below allows some overrun.
  server.Respond({200, "OK", {}, ""});
  auto svc = NewService(server.URL());
  const auto start = std::chrono::steady_clock::now();
  ::vexmor::Error err = svc->CheckHealth(Context(), logging::DummyLogger(), std::chrono::milliseconds(1500));
  EXPECT_LE(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  ASSERT_TRUE(err);
  EXPECT_TRUE(errors::Is(err, ErrInvalidResponse));
  EXPECT_EQ(err.Message(), "health check returned status 200 OK: invalid response");

  // The handler replies by path: 204 for the health check and JSON for the version request that
  // follows it. CheckHealth needs both to succeed.
  server.SetHandler([](const test::httptest::RecordedRequest& r) {
    if (r.target.ends_with("/healthcheck")) return CannedResponse{204, "No Content", {}, ""};
    return CannedResponse{200, "OK", {{"Content-Type", "application/json"}}, R"({"version":"2.1"})"};
  });
  EXPECT_FALSE(svc->CheckHealth(Context(), logging::DummyLogger(), std::chrono::seconds(5)));
  server.SetHandler([](const test::httptest::RecordedRequest& r) {
    if (r.target.ends_with("/healthcheck")) return CannedResponse{204, "No Content", {}, ""};
    return CannedResponse{503, "Service Unavailable", {}, ""};
  });
  EXPECT_EQ(svc->CheckHealth(Context(), logging::DummyLogger(), std::chrono::seconds(5)).Message(),
            "get version returned status 503 Service Unavailable: invalid response");
}

TEST(APIAuthService, SecretsNeverReachTheLog) {
  logging::testutil::CapturedLines lines("trace", "json");
  FakeAuth fake(kToken);
  fake.AddUser("alice");
  fake.AddCredentials("alice", "AKIAALICE", "alice-secret");
  auto svc = NewService(fake.URL());
  ASSERT_TRUE(svc->GetCredentials(Context(), "AKIAALICE"));
  // Creating credentials sends the secret in the query string, as the CreateCredentials rows in
  // client_test.cc show, so a logged URL would leak it. The calls here and below take that request
  // through a success, a 500 and a failed connection.
  ASSERT_TRUE(svc->AddCredentials(Context(), "alice", "AKIA2", "second-secret"));
  fake.FailWith(500);
  EXPECT_FALSE(svc->AddCredentials(Context(), "alice", "AKIA3", "third-secret"));
  std::string url;
  {
    RecordingServer gone;
    url = gone.URL();
  }
  auto unreachable = NewService(url, "");
  EXPECT_FALSE(unreachable->AddCredentials(Context(), "alice", "AKIA4", "fourth-secret"));
  for (const auto& line : lines.Capture().Lines()) {
    // The search is for literal text. These secrets consist of letters and hyphens, which URL and
    // JSON encoding leave unchanged; one with a slash or a quote could appear escaped and slip
    // past find().
    for (const std::string& secret :
         std::vector<std::string>{"alice-secret", "second-secret", "third-secret", "fourth-secret", kToken}) {
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
  }
}

}  // namespace
}  // namespace vexmor::auth
