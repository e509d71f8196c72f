// The server-wide operations (setup, statistics, STS login, usage report, current user), the
// repository listing and the action-run operations of the generated client: one golden table of
// requests per family, the answers each operation declares, and the records that travel with them.

#include "pkg/api/apigen/golden_testing.h"

namespace vexmor::api::apigen::optables {
namespace {

// No repository is part of this prefix, unlike in the tables for a single repository. The
// repository paths below append their own segment to it.
const std::string kServiceBase = "/api/v1";

// Optional fields that are unset vanish from the body, while required ones are written even when
// empty. StsLogin with no values therefore sends code, redirect_uri and state as empty strings but
// no ttl_seconds, and Setup without a key sends the username alone.
TEST_F(OperationTableTest, ServiceRequests) {
  ExpectRequests({
      {"GetSetupState", [](auto& c, auto& x) { return Outcome(c.GetSetupStateWithResponse(x)); },
       "GET " + kServiceBase + "/setup_vexmor", "", ""},
      {"Setup without key", [](auto& c, auto& x) { return Outcome(c.SetupWithResponse(x, {.Username = "admin"})); },
       "POST " + kServiceBase + "/setup_vexmor", "application/json", R"({"username":"admin"})"},
      {"Setup with the caller's key",
       [](auto& c, auto& x) {
         return Outcome(c.SetupWithResponse(x, {.Key = AccessKeyCredentials{"AKIA", "s<e>"}, .Username = "admin"}));
       },
       "POST " + kServiceBase + "/setup_vexmor", "application/json",
       R"({"key":{"access_key_id":"AKIA","secret_access_key":"s\u003ce\u003e"},"username":"admin"})"},
      {"PostStatsEvents empty list",
       [](auto& c, auto& x) {
         // A list that is set but empty is written as [], which differs from null and from a
         // missing key.
         return Outcome(c.PostStatsEventsWithResponse(x, {.Events = std::vector<StatsEvent>{}}));
       },
       "POST " + kServiceBase + "/statistics", "application/json", R"({"events":[]})"},
      {"PostStatsEvents",
       [](auto& c, auto& x) {
         // The event is initialized by position as class, count, name. Swapping the two strings
         // would still compile, and the expected body is what would show it.
         return Outcome(c.PostStatsEventsWithResponse(x, {.Events = std::vector<StatsEvent>{{"ui", 2, "login"}}}));
       },
       "POST " + kServiceBase + "/statistics", "application/json",
       R"({"events":[{"class":"ui","count":2,"name":"login"}]})"},
      {"StsLogin without lifetime", [](auto& c, auto& x) { return Outcome(c.StsLoginWithResponse(x, {})); },
       "POST " + kServiceBase + "/sts/login", "application/json", R"({"code":"","redirect_uri":"","state":""})"},
      {"StsLogin",
       [](auto& c, auto& x) {
         // Unlike a query value, the redirect URI keeps its colon and slashes in a JSON body.
         // ttl_seconds appears as the bare number 60 once it is set.
         return Outcome(
             c.StsLoginWithResponse(x, {.Code = "c", .RedirectUri = "https://h/cb", .State = "s", .TtlSeconds = 60}));
       },
       "POST " + kServiceBase + "/sts/login", "application/json",
       R"({"code":"c","redirect_uri":"https://h/cb","state":"s","ttl_seconds":60})"},
      {"StsLoginWithBody",
       [](auto& c, auto& x) {
         // Bytes and content type pass through unchanged, without the three keys that the typed
         // form writes.
         return Outcome(c.StsLoginWithBodyWithResponse(x, "text/plain", apiruntime::BytesBody("raw")));
       },
       "POST " + kServiceBase + "/sts/login", "text/plain", "raw"},
      {"GetUsageReportSummary", [](auto& c, auto& x) { return Outcome(c.GetUsageReportSummaryWithResponse(x)); },
       "GET " + kServiceBase + "/usage-report/summary", "", ""},
      {"GetCurrentUser", [](auto& c, auto& x) { return Outcome(c.GetCurrentUserWithResponse(x)); },
       "GET " + kServiceBase + "/user", "", ""},
  });
}

// These operations mix path arguments with optional query parameters. Path arguments keep the
// order of the call, so r9 and h1 must land as run and hook run in /r9/hooks/h1/output. The run id
// "run 1" is escaped twice, to run%201 and then run%25201.
TEST_F(OperationTableTest, RepositoryListingAndActionRunRequests) {
  // GetRun, ListRunHooks and GetRunHookOutput nest below this path, so a change here moves their
  // rows along with the listing.
  const std::string runs = kServiceBase + "/repositories/r1/actions/runs";
  ExpectRequests({
      {"ListRepositories without parameters",
       [](auto& c, auto& x) { return Outcome(c.ListRepositoriesWithResponse(x, {})); },
       "GET " + kServiceBase + "/repositories", "", ""},
      {"ListRepositories after, amount, metadata",
       [](auto& c, auto& x) {
         // IncludeMetadata set to true is written as the word true, and Amount as plain decimal
         // digits.
         return Outcome(c.ListRepositoriesWithResponse(x, {.After = "x", .Amount = 10, .IncludeMetadata = true}));
       },
       "GET " + kServiceBase + "/repositories?after=x&amount=10&include_metadata=true", "", ""},
      {"ListRepositories search, metadata false",
       [](auto& c, auto& x) {
         // Whether a parameter is sent depends on its being set, not on its value: the empty
         // prefix gives prefix= and the false gives include_metadata=false. The search text a b&c
         // becomes a+b%26c; a bare ampersand would start a new parameter. The query is sorted by
         // name, not by field order.
         return Outcome(c.ListRepositoriesWithResponse(x, {.Prefix = "", .Search = "a b&c", .IncludeMetadata = false}));
       },
       "GET " + kServiceBase + "/repositories?include_metadata=false&prefix=&search=a+b%26c", "", ""},
      {"ListRepositoryRuns every parameter",
       [](auto& c, auto& x) {
         return Outcome(
             c.ListRepositoryRunsWithResponse(x, "r1", {.After = "a", .Amount = 5, .Branch = "main", .Commit = "c1"}));
       },
       "GET " + runs + "?after=a&amount=5&branch=main&commit=c1", "", ""},
      {"GetRun with a space", [](auto& c, auto& x) { return Outcome(c.GetRunWithResponse(x, "r1", "run 1")); },
       "GET " + runs + "/run%25201", "", ""},
      {"ListRunHooks",
       [](auto& c, auto& x) { return Outcome(c.ListRunHooksWithResponse(x, "r1", "r9", {.Amount = 2})); },
       "GET " + runs + "/r9/hooks?amount=2", "", ""},
      {"GetRunHookOutput run, hook run",
       [](auto& c, auto& x) { return Outcome(c.GetRunHookOutputWithResponse(x, "r1", "r9", "h1")); },
       "GET " + runs + "/r9/hooks/h1/output", "", ""},
  });
}

// The codes listed are the ones with their own field in the answer. PostStatsEvents and
// GetRunHookOutput list no success code, since their success carries no decoded record.
// GetCurrentUser declares only 200 and passes false; the decoding test below shows that its 401
// leaves nothing but status and body.
TEST_F(OperationTableTest, ServiceAndActionRunAnswersLandInTheirDeclaredFields) {
  ExpectDeclaredAnswers({
      {"GetSetupState", [](auto& c, auto& x) { return Outcome(c.GetSetupStateWithResponse(x)); }, {200}},
      {"Setup", [](auto& c, auto& x) { return Outcome(c.SetupWithResponse(x, {})); }, {200, 400, 409}},
      {"PostStatsEvents", [](auto& c, auto& x) { return Outcome(c.PostStatsEventsWithResponse(x, {})); }, {400, 401}},
      {"StsLogin", [](auto& c, auto& x) { return Outcome(c.StsLoginWithResponse(x, {})); }, {200, 400, 401}},
      {"GetUsageReportSummary",
       [](auto& c, auto& x) { return Outcome(c.GetUsageReportSummaryWithResponse(x)); },
       {200, 401, 404}},
      {"GetCurrentUser", [](auto& c, auto& x) { return Outcome(c.GetCurrentUserWithResponse(x)); }, {200}, false},
      {"ListRepositories",
       [](auto& c, auto& x) { return Outcome(c.ListRepositoriesWithResponse(x, {})); },
       {200, 400, 401}},
      {"ListRepositoryRuns",
       [](auto& c, auto& x) { return Outcome(c.ListRepositoryRunsWithResponse(x, "r", {})); },
       {200, 400, 401, 404}},
      {"GetRun", [](auto& c, auto& x) { return Outcome(c.GetRunWithResponse(x, "r", "u")); }, {200, 400, 401, 404}},
      {"ListRunHooks",
       [](auto& c, auto& x) { return Outcome(c.ListRunHooksWithResponse(x, "r", "u", {})); },
       {200, 400, 401, 404}},
      {"GetRunHookOutput",
       [](auto& c, auto& x) { return Outcome(c.GetRunHookOutputWithResponse(x, "r", "u", "h")); },
       {400, 401, 404}},
  });
}

// The records are checked for the difference between a value that was sent, one that was null and
// one that was absent. The result variables user and state are reused, so each new call replaces
// the earlier answer. ASSERT_TRUE comes before each dereference of a record.
TEST_F(OperationTableTest, ServiceAndActionRunAnswersDecode) {
  server.Respond({401, "Unauthorized", {{"Content-Type", "application/json"}}, R"({"message":"who are you"})"});
  auto user = client->GetCurrentUserWithResponse(ctx);
  ASSERT_TRUE(user);
  // A 401 has no field in this operation, so the call succeeds with JSON200 unset and the JSON
  // error is available only as the raw text in Body.
  EXPECT_FALSE(user->JSON200);
  EXPECT_EQ(user->StatusCode(), 401);
  EXPECT_EQ(user->Body, R"({"message":"who are you"})");
  server.Respond({200, "OK", {{"Content-Type", "application/json"}}, R"({"user":{"id":"u1","creation_date":5}})"});
  user = client->GetCurrentUserWithResponse(ctx);
  ASSERT_TRUE(user && user->JSON200);
  EXPECT_EQ(user->JSON200->User.Id, "u1");
  // The email is missing from the answer and stays unset, which a caller can tell from an empty
  // address.
  EXPECT_FALSE(user->JSON200->User.Email);

  server.Respond({200, "OK", {{"Content-Type", "application/json"}}, R"({"state":"initialized"})"});
  auto state = client->GetSetupStateWithResponse(ctx);
  ASSERT_TRUE(state && state->JSON200);
  // The whole login_config object may be absent, so callers must test it before they read through
  // it.
  EXPECT_FALSE(state->JSON200->LoginConfig);
  server.Respond({200,
                  "OK",
                  {{"Content-Type", "application/json"}},
                  R"({"login_config":{"RBAC":"simplified","login_url":"/login","credentials_login_enabled":false}})"});
  state = client->GetSetupStateWithResponse(ctx);
  ASSERT_TRUE(state && state->JSON200 && state->JSON200->LoginConfig);
  // The reference points into state, so state must not be assigned again while login is in use.
  const auto& login = *state->JSON200->LoginConfig;
  // The JSON key is RBAC in capitals, unlike the snake case of its neighbours.
  EXPECT_EQ(login.RBAC, "simplified");
  EXPECT_EQ(login.LoginUrl, "/login");
  EXPECT_EQ(login.CredentialsLoginEnabled, false);
  EXPECT_FALSE(login.LoginCookieNames) << "a list never given stays unset";
  // LogoutUrl is a plain string and reads as empty when its key is missing. FallbackLoginUrl, just
  // as absent from the answer, is unset instead.
  EXPECT_EQ(login.LogoutUrl, "");
  EXPECT_FALSE(login.FallbackLoginUrl);

  server.Respond({200,
                  "OK",
                  {{"Content-Type", "application/json"}},
                  R"({"access_key_id":"AKIA","creation_date":1700000000,"secret_access_key":"s"})"});
  // The answer to Setup is a credentials record with a secret, not the key that the request may
  // carry. Its creation date is an integer, 1700000000, where the run records use date-time
  // strings.
  auto setup = client->SetupWithResponse(ctx, {.Username = "admin"});
  ASSERT_TRUE(setup && setup->JSON200);
  EXPECT_EQ(setup->JSON200->SecretAccessKey, "s");

  server.Respond({200,
                  "OK",
                  {{"Content-Type", "application/json"}},
                  R"({"installation_id":"i","reports":[{"count":3,"month":5,"year":2024}]})"});
  auto usage = client->GetUsageReportSummaryWithResponse(ctx);
  ASSERT_TRUE(usage && usage->JSON200);
  // Reports may be unset, and value() throws in that case; at(0) throws on an empty list. Either
  // one fails the test instead of reading past the data.
  EXPECT_EQ(usage->JSON200->Reports.value().at(0).Month, 5);

  server.Respond({200,
                  "OK",
                  {{"Content-Type", "application/json"}},
                  R"({"pagination":{"has_more":false},"results":[{"run_id":"r9","start_time":"2024-05-01T10:00:00Z",)"
                  R"("status":"completed"}]})"});
  // The answer is one JSON text made of two adjacent literals, joined by the compiler in the
  // middle of the result object. The failure message reads error() only when the call has failed,
  // as a successful result holds no error.
  auto runs = client->ListRepositoryRunsWithResponse(ctx, "r1", {});
  ASSERT_TRUE(runs && runs->JSON200) << (runs ? "" : runs.error().Message());
  // The run has a start time but no end_time key, so EndTime is unset.
  EXPECT_FALSE(runs->JSON200->Results.value().at(0).EndTime);
  server.Respond({200, "OK", {{"Content-Type", "application/json"}}, R"({"run_id":"r9","end_time":null})"});
  auto run = client->GetRunWithResponse(ctx, "r1", "r9");
  ASSERT_TRUE(run && run->JSON200);
  // An explicit null gives the same result as the missing key in the listing above.
  EXPECT_FALSE(run->JSON200->EndTime);
  server.Respond(
      {200, "OK", {{"Content-Type", "application/json"}}, R"({"results":[{"end_time":"2024-05-01T10:00:01Z"}]})"});
  auto hooks = client->ListRunHooksWithResponse(ctx, "r1", "r9", {});
  ASSERT_TRUE(hooks && hooks->JSON200);
  // A hook run that does carry an end time yields the parsed instant, so the unset values above do
  // not come from a field that is never filled.
  EXPECT_EQ(hooks->JSON200->Results.value().at(0).EndTime, apiruntime::ParseDateTime("2024-05-01T10:00:01Z").value());

  // A hook run's output is the answer's content, whatever its form.
  server.Respond({200, "OK", {{"Content-Type", "text/plain"}}, "line 1\nline 2\n"});
  auto output = client->GetRunHookOutputWithResponse(ctx, "r1", "r9", "h1");
  ASSERT_TRUE(output);
  // Outcome gives an empty string when the call succeeded and no declared field was filled. Here
  // the 200 has no record, so the text stays in Body with its line breaks intact.
  EXPECT_EQ(Outcome(output), "");
  EXPECT_EQ(output->Body, "line 1\nline 2\n");
}

}  // namespace
}  // namespace vexmor::api::apigen::optables
