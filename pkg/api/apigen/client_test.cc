// The generated client against a loopback server that records what arrives. The expected requests
// are written out by hand from the operation tables, not derived from the API document.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/api/apigen/apigen.h"
#include "pkg/api/apigen/golden_testing.h"
#include "test/httptest/recording_server.h"

namespace vexmor::api::apigen {
namespace {

using test::httptest::CannedResponse;
using test::httptest::RecordingServer;

using ClientTest = optables::OperationTableTest;

// The moment is 10:00 UTC on 1 May 2024, as sys_days counts days in UTC. The LogCommits row
// expects it as 2024-05-01T10%3A00%3A00Z, with the colons escaped for the query.
apiruntime::DateTime May1st() {
  using namespace std::chrono;
  return sys_days{year{2024} / 5 / 1} + hours{10};
}

// One row of the golden table: a typed call and the request it must produce. The calls are generic
// lambdas, and storing them in a std::function fixes their argument types, so operations with
// different results fit in one vector.
struct GoldenCall {
  std::string name;
  std::function<::vexmor::Error(ClientWithResponses&, const Context&)> call;
  std::string method;
  // Path and query as they arrive, still escaped.
  std::string target;
  std::string content_type;  // "" when the request has no body
  std::string body;
};

// Runs a typed call and keeps only its failure, so one table holds every operation.
template <typename R>
::vexmor::Error Outcome(const Result<R>& r) {
  // A default Error tests as false and stands for success. An answer such as 404 also counts as
  // success here, because the result fails only when the call or the decoding does.
  return r ? ::vexmor::Error() : r.error();
}

// The commit and the full parameter set are locals that are gone once the table is returned, so
// the rows capture them by copy; a capture by reference would dangle when the calls run later.
std::vector<GoldenCall> GoldenTable() {
  CreateCommitRecordJSONRequestBody commit;
  commit.CommitId = "c1";
  commit.Committer = "alice";
  commit.CreationDate = 1700000000;
  commit.Force = false;
  commit.Generation = 3;
  commit.Message = "copy <of> & more";
  commit.Metadata.emplace().Set("k", "v");
  commit.MetarangeId = "mr1";
  commit.Parents = std::vector<std::string>{"p1", "p2"};
  commit.Version = 1;

  // Every parameter is set, so one row shows how each kind is written and that the query is
  // ordered by key, not by the order of assignment.
  LogCommitsParams all;
  all.After = "a";
  all.Amount = 5;
  // A list becomes a repeated key in list order: objects=x%2F1&objects=b.
  all.Objects = std::vector<std::string>{"x/1", "b"};
  // A list that is set but empty still writes its key once, as "prefixes=". Leaving the field
  // unset would drop the key.
  all.Prefixes = std::vector<std::string>{};
  all.Limit = true;
  all.FirstParent = false;
  all.Since = May1st();
  all.StopAt = "c0";

  const std::string base = "/api/v1/repositories";
  return {
      {"CreateRepository",
       [](auto& c, auto& ctx) {
         // Bare is a query parameter, while the second braces form the JSON body.
         // "read_only":false is expected there because the field was set.
         return Outcome(c.CreateRepositoryWithResponse(
             ctx, {.Bare = true},
             {.DefaultBranch = "main", .Name = "r1", .ReadOnly = false, .StorageNamespace = "s3://b/p"}));
       },
       "POST", base + "?bare=true", "application/json",
       R"({"default_branch":"main","name":"r1","read_only":false,"storage_namespace":"s3://b/p"})"},
      {"DeleteRepository force=false",
       [](auto& c, auto& ctx) { return Outcome(c.DeleteRepositoryWithResponse(ctx, "r1", {.Force = false})); },
       "DELETE", base + "/r1?force=false", "", ""},
      {"DeleteRepository without force",
       [](auto& c, auto& ctx) { return Outcome(c.DeleteRepositoryWithResponse(ctx, "r1", {})); }, "DELETE",
       base + "/r1", "", ""},
      {"GetRepository", [](auto& c, auto& ctx) { return Outcome(c.GetRepositoryWithResponse(ctx, "repo1")); }, "GET",
       base + "/repo1", "", ""},
      {"ListBranches first page",
       [](auto& c, auto& ctx) { return Outcome(c.ListBranchesWithResponse(ctx, "r1", {.After = "", .Amount = 1000})); },
       "GET", base + "/r1/branches?after=&amount=1000", "", ""},
      {"ListBranches every parameter",
       [](auto& c, auto& ctx) {
         // Prefix comes first in the struct, but the query begins with after, since keys are
         // sorted. In the value "a b&c" the ampersand must become %26, or it would start a new
         // parameter.
         return Outcome(c.ListBranchesWithResponse(
             ctx, "r1", {.Prefix = "a b&c", .After = "b", .Amount = 100, .ShowHidden = true}));
       },
       "GET", base + "/r1/branches?after=b&amount=100&prefix=a+b%26c&show_hidden=true", "", ""},
      {"CreateBranch",
       [](auto& c, auto& ctx) {
         return Outcome(c.CreateBranchWithResponse(
             ctx, "r1", {.Force = false, .Hidden = false, .Name = "feature/x", .Source = "main"}));
       },
       "POST", base + "/r1/branches", "application/json",
       R"({"force":false,"hidden":false,"name":"feature/x","source":"main"})"},
      {"CreateBranch with a caller's body",
       [](auto& c, auto& ctx) {
         return Outcome(c.CreateBranchWithBodyWithResponse(ctx, "r1", "text/plain", apiruntime::BytesBody("raw")));
       },
       "POST", base + "/r1/branches", "text/plain", "raw"},
      {"DeleteBranch with a slash",
       [](auto& c, auto& ctx) { return Outcome(c.DeleteBranchWithResponse(ctx, "r1", "feature/x", {.Force = true})); },
       "DELETE", base + "/r1/branches/feature%252Fx?force=true", "", ""},
      {"GetBranch", [](auto& c, auto& ctx) { return Outcome(c.GetBranchWithResponse(ctx, "r 1", "feat~1")); }, "GET",
       base + "/r%25201/branches/feat~1", "", ""},
      {"HardResetBranch",
       [](auto& c, auto& ctx) {
         // The ref travels in the query, so this PUT has no body and no content type. The next row
         // shows that ref is written even when empty, while an unset force disappears.
         return Outcome(c.HardResetBranchWithResponse(ctx, "r1", "main", {.Ref = "c1", .Force = true}));
       },
       "PUT", base + "/r1/branches/main/hard_reset?force=true&ref=c1", "", ""},
      {"HardResetBranch to an empty ref",
       [](auto& c, auto& ctx) { return Outcome(c.HardResetBranchWithResponse(ctx, "r1", "main", {.Ref = ""})); }, "PUT",
       base + "/r1/branches/main/hard_reset?ref=", "", ""},
      {"CreateCommitRecord",
       [commit](auto& c, auto& ctx) { return Outcome(c.CreateCommitRecordWithResponse(ctx, "r1", commit)); }, "POST",
       base + "/r1/commits", "application/json",
       R"({"commit_id":"c1","committer":"alice","creation_date":1700000000,"force":false,"generation":3,)"
       R"("message":"copy \u003cof\u003e \u0026 more","metadata":{"k":"v"},"metarange_id":"mr1",)"
       R"("parents":["p1","p2"],"version":1})"},
      {"GetCommit", [](auto& c, auto& ctx) { return Outcome(c.GetCommitWithResponse(ctx, "r1", "c1")); }, "GET",
       base + "/r1/commits/c1", "", ""},
      {"GetRepositoryMetadata",
       [](auto& c, auto& ctx) { return Outcome(c.GetRepositoryMetadataWithResponse(ctx, "r1")); }, "GET",
       base + "/r1/metadata", "", ""},
      {"SetRepositoryMetadata without entries",
       [](auto& c, auto& ctx) { return Outcome(c.SetRepositoryMetadataWithResponse(ctx, "r1", {})); }, "POST",
       base + "/r1/metadata", "application/json", R"({"metadata":{}})"},
      {"LogCommits of a branch with a slash",
       [](auto& c, auto& ctx) {
         // After is set to an empty string and therefore sent as "after=". The branch name is a
         // path segment, so its slash is escaped twice.
         return Outcome(
             c.LogCommitsWithResponse(ctx, "r1", "feature/x", {.After = "", .Amount = 1000, .FirstParent = true}));
       },
       "GET", base + "/r1/refs/feature%252Fx/commits?after=&amount=1000&first_parent=true", "", ""},
      {"LogCommits every parameter",
       [all](auto& c, auto& ctx) { return Outcome(c.LogCommitsWithResponse(ctx, "r1", "main", all)); }, "GET",
       base + "/r1/refs/main/commits?after=a&amount=5&first_parent=false&limit=true&objects=x%2F1&objects=b"
              "&prefixes=&since=2024-05-01T10%3A00%3A00Z&stop_at=c0",
       "", ""},
      {"LogCommits with an empty list",
       [](auto& c, auto& ctx) {
         return Outcome(c.LogCommitsWithResponse(ctx, "r1", "main", {.Objects = std::vector<std::string>{}}));
       },
       "GET", base + "/r1/refs/main/commits?objects=", "", ""},
  };
}

// All calls run first, and the recorded requests are then compared with the table by position.
// This works because the calls are made one after another in table order.
TEST_F(ClientTest, GoldenRequests) {
  const auto table = GoldenTable();
  for (const auto& row : table) {
    // The loop stops at the first failure, since a call that sent nothing would shift the later
    // requests against their rows.
    ASSERT_FALSE(row.call(*client, ctx)) << row.name;
  }
  const auto got = server.Requests();
  // Equal sizes are required before the loop below indexes both lists with one counter.
  ASSERT_EQ(got.size(), table.size());
  for (size_t i = 0; i < table.size(); ++i) {
    const auto& want = table[i];
    SCOPED_TRACE(want.name);
    EXPECT_EQ(got[i].method + " " + got[i].target, want.method + " " + want.target);
    EXPECT_EQ(got[i].body, want.body);
    EXPECT_EQ(got[i].Header("Content-Type"), want.content_type);
    // The length is checked only for rows with a body; what a bodyless request says about its
    // length is left open.
    if (!want.body.empty()) {
      EXPECT_EQ(got[i].Header("Content-Length"), std::to_string(want.body.size()));
    }
    // No row sets this header, so finding it shows that the client's own editors ran for that
    // request.
    EXPECT_EQ(got[i].Header("X-Client-Editor"), "1");
  }
}

// The status code picks the field and the content type decides whether anything is decoded. An
// undeclared code with a JSON body goes to JSONDefault.
TEST_F(ClientTest, ParsesTheAnswerOfEachDeclaredCode) {
  // The "extra" key belongs to no field and must be skipped, so that a server can add keys without
  // breaking the client.
  server.Respond({200,
                  "OK",
                  {{"Content-Type", "application/json"}},
                  R"({"creation_date":1,"default_branch":"main","id":"r1","storage_namespace":"s","extra":[1]})"});
  auto repo = client->GetRepositoryWithResponse(ctx, "r1");
  ASSERT_TRUE(repo) << repo.error().Message();
  ASSERT_TRUE(repo->JSON200);
  EXPECT_EQ(repo->JSON200->DefaultBranch, "main");
  EXPECT_EQ(repo->StatusCode(), 200);
  EXPECT_FALSE(repo->JSON404 || repo->JSONDefault);

  server.Respond({404, "Not Found", {{"Content-Type", "application/json"}}, R"({"message":"not found"})"});
  // A 404 is still a successful call: the result holds a value, and the caller has to look at the
  // code or at JSON404.
  repo = client->GetRepositoryWithResponse(ctx, "r1");
  ASSERT_TRUE(repo);
  ASSERT_TRUE(repo->JSON404);
  EXPECT_EQ(repo->JSON404->Message, "not found");
  EXPECT_EQ(repo->StatusCode(), 404);
  EXPECT_TRUE(repo->Status().starts_with("404")) << repo->Status();
  EXPECT_FALSE(repo->JSON200 || repo->JSON400 || repo->JSON401 || repo->JSONDefault);

  // With a text content type even a declared code fills no field, but the raw bytes remain
  // available in Body.
  server.Respond({404, "Not Found", {{"Content-Type", "text/plain"}}, "no such page"});
  repo = client->GetRepositoryWithResponse(ctx, "r1");
  ASSERT_TRUE(repo);
  EXPECT_FALSE(repo->JSON200 || repo->JSON400 || repo->JSON401 || repo->JSON404 || repo->JSONDefault);
  EXPECT_EQ(repo->Body, "no such page");

  server.Respond({418, "I'm a teapot", {{"Content-Type", "application/json"}}, R"({"message":"short and stout"})"});
  repo = client->GetRepositoryWithResponse(ctx, "r1");
  ASSERT_TRUE(repo);
  ASSERT_TRUE(repo->JSONDefault);
  EXPECT_EQ(repo->JSONDefault->Message, "short and stout");

  // The JSON content type forces a decode, and an empty body is not valid JSON. A 204 without that
  // header succeeds in the next test.
  server.Respond({204, "No Content", {{"Content-Type", "application/json"}}, ""});
  EXPECT_FALSE(client->GetRepositoryWithResponse(ctx, "r1")) << "an empty JSON body does not decode";

  server.Respond({200, "OK", {{"Content-Type", "application/json"}}, R"({"creation_date":"yesterday"})"});
  EXPECT_FALSE(client->GetRepositoryWithResponse(ctx, "r1")) << "a value of the wrong kind fails the decode";
}

// Success without a typed record looks the same as an answer that was not decoded: all the JSON
// fields are empty. Callers of these operations need StatusCode to tell the two apart.
TEST_F(ClientTest, OperationsWithoutSuccessRecord) {
  server.Respond({409, "Conflict", {{"Content-Type", "application/json"}}, R"({"message":"exists"})"});
  auto created = client->CreateCommitRecordWithResponse(ctx, "r1", {});
  ASSERT_TRUE(created);
  ASSERT_TRUE(created->JSONDefault) << "409 has no field of its own here";
  EXPECT_EQ(created->StatusCode(), 409);

  server.Respond({204, "No Content", {}, ""});
  created = client->CreateCommitRecordWithResponse(ctx, "r1", {});
  ASSERT_TRUE(created);
  EXPECT_FALSE(created->JSON400 || created->JSON401 || created->JSON403 || created->JSON404 || created->JSONDefault);

  server.Respond({201, "Created", {{"Content-Type", "text/html"}}, "created"});
  auto branch = client->CreateBranchWithResponse(ctx, "r1", {});
  ASSERT_TRUE(branch);
  EXPECT_EQ(branch->Body, "created");

  // The body would decode as a branch, so the text/plain header is the only reason that JSON200
  // stays empty.
  server.Respond({200, "OK", {{"Content-Type", "text/plain"}}, R"({"commit_id":"c","id":"main"})"});
  auto ref = client->GetBranchWithResponse(ctx, "r1", "main");
  ASSERT_TRUE(ref);
  EXPECT_FALSE(ref->JSON200);

  // Creation answers with 201, and the record lands in the field named after that code.
  server.Respond({201, "Created", {{"Content-Type", "application/json"}}, R"({"id":"r1","storage_namespace":"s"})"});
  auto repo = client->CreateRepositoryWithResponse(ctx, {}, {});
  ASSERT_TRUE(repo);
  ASSERT_TRUE(repo->JSON201);
  EXPECT_EQ(repo->JSON201->StorageNamespace, "s");
}

// The operation's path is added behind the server text, so the slash has to be there exactly once.
// The cases cover a text without one, a text that already has one, and an empty text, which
// becomes "/".
TEST(NewClient, ServerTextAlwaysEndsInASlash) {
  for (const auto& [in, want] : std::vector<std::pair<std::string, std::string>>{
           {"http://h/api/v1", "http://h/api/v1/"}, {"http://h/api/v1/", "http://h/api/v1/"}, {"", "/"}}) {
    auto c = NewClient(in);
    ASSERT_TRUE(c);
    EXPECT_EQ((*c)->Server, want);
    EXPECT_TRUE((*c)->Client) << "the default doer serves a client given none";
  }
  // The request builders work without a client and send nothing, so the final URL can be checked
  // directly.
  auto req = NewGetRepositoryRequest("http://h:1/api/v1/", "repo1");
  ASSERT_TRUE(req);
  EXPECT_EQ(req->url.String(), "http://h:1/api/v1/repositories/repo1");
  EXPECT_FALSE(NewGetRepositoryRequest("http://h:port/", "repo1")) << "a server text that is not a URL";
}

// Options run in the order given, and the first one to return an error ends the construction. The
// second lambda would return success, so only the flag can show whether it was reached.
TEST(NewClient, TheFirstFailingOptionEndsConstruction) {
  const ::vexmor::Error bad = errors::New("bad option");
  bool second_ran = false;
  auto c = NewClient("http://h/", {[&](Client&) { return bad; },
                                   [&](Client&) {
                                     second_ran = true;
                                     return ::vexmor::Error();
                                   }});
  ASSERT_FALSE(c);
  EXPECT_TRUE(errors::Is(c.error(), bad));
  EXPECT_FALSE(second_ran);
  // The typed constructor hands back the failure of the same option and does not return a
  // half-built client.
  EXPECT_FALSE(NewClientWithResponses("http://h/", {[&](Client&) { return bad; }}));
}

TEST_F(ClientTest, AFailingEditorStopsTheCallBeforeAnythingIsSent) {
  const ::vexmor::Error refused = errors::New("refused");
  bool call_editor_ran = false;
  // The editor captures local variables by reference. They are declared before the client and so
  // outlive it.
  auto c = NewClientWithResponses(server.URL(),
                                  {WithRequestEditorFn([&](const Context&, apiruntime::Request&) { return refused; })});
  ASSERT_TRUE(c);
  auto r = (*c)->GetRepositoryWithResponse(ctx, "r1", {[&](const Context&, apiruntime::Request&) {
                                             call_editor_ran = true;
                                             return ::vexmor::Error();
                                           }});
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), refused));
  // The client's editor runs first and its error ends the chain, so the editor passed with the
  // call is not reached.
  EXPECT_FALSE(call_editor_ran);
  EXPECT_TRUE(server.Requests().empty());
}

TEST_F(ClientTest, PerCallEditorsRunAfterTheClientsAndWin) {
  ASSERT_TRUE(client->GetRepositoryWithResponse(ctx, "r1", {[](const Context&, apiruntime::Request& r) {
                                                  // Set replaces the value "1" that the client's
                                                  // editor has already written. If the order were
                                                  // reversed, the server would see "1" again.
                                                  r.header.Set("X-Client-Editor", "call");
                                                  return ::vexmor::Error();
                                                }}));
  EXPECT_EQ(server.Requests().at(0).Header("X-Client-Editor"), "call");
}

// A raw client whose two operations under test are mocked; any other operation would reach its
// doer, which fails the test. Mocking the two operations rather than the whole generated interface
// spares the build the mocks of every operation.
class TwoOperationsClient : public Client {
 public:
  TwoOperationsClient() {
    Server = "http://unused.invalid/";
    // The refusing doer takes the place of the default one, so an unmocked operation cannot reach
    // the network. The server name ends in .invalid, which is reserved and does not resolve.
    Client = std::make_shared<RefusingDoer>();
  }
  // With override, the build breaks if the generated signature changes, so the mock cannot drift
  // away from the method it replaces.
  MOCK_METHOD((::vexmor::Result<apiruntime::ResponsePtr>), DeleteBranch,
              (const ::vexmor::Context& ctx, const std::string& repository, const std::string& branch,
               const DeleteBranchParams& params, std::vector<RequestEditorFn> reqEditors),
              (override));
  MOCK_METHOD((::vexmor::Result<apiruntime::ResponsePtr>), GetBranch,
              (const ::vexmor::Context& ctx, const std::string& repository, const std::string& branch,
               std::vector<RequestEditorFn> reqEditors),
              (override));

 private:
  struct RefusingDoer : HttpRequestDoer {
    ::vexmor::Result<apiruntime::ResponsePtr> Do(apiruntime::Request req) override {
      // ADD_FAILURE marks the test as failed without ending it, so the function still has to
      // return an error for the caller to handle.
      ADD_FAILURE() << "unexpected raw call " << req.method << " " << req.url.String();
      return Fail(errors::New("unexpected raw call"));
    }
  };
};

TEST(ClientWithResponses, TypedCallsGoThroughAnyClientInterface) {
  // StrictMock turns a call to a mocked method without an expectation into a failure. The pointer
  // is shared with the typed client, so expectations can still be added after that client is
  // built.
  auto raw = std::make_shared<::testing::StrictMock<TwoOperationsClient>>();
  ClientWithResponses typed(raw);
  const ::vexmor::Error down = errors::New("connection refused");
  // The branch is expected as "b/1", unescaped: the typed layer passes arguments through, and
  // escaping is left to the raw client.
  EXPECT_CALL(*raw,
              DeleteBranch(::testing::_, "r1", "b/1", ::testing::Field(&DeleteBranchParams::Force, true), ::testing::_))
      .WillOnce(::testing::Return(Fail(down)));
  auto r = typed.DeleteBranchWithResponse(Context(), "r1", "b/1", {.Force = true});
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), down)) << "transport errors come back unchanged";

  // The response is assembled by hand, and its Content-Type header is required, since without it
  // the typed client would leave JSON200 empty.
  auto answer = std::make_shared<apiruntime::Response>();
  answer->status = "200 OK";
  answer->status_code = 200;
  answer->header.Set("Content-Type", "application/json");
  answer->body = apiruntime::BytesBody(R"({"commit_id":"c9","id":"main"})");
  EXPECT_CALL(*raw, GetBranch(::testing::_, "r1", "main", ::testing::_)).WillOnce(::testing::Return(answer));
  auto ref = typed.GetBranchWithResponse(Context(), "r1", "main");
  ASSERT_TRUE(ref);
  ASSERT_TRUE(ref->JSON200);
  EXPECT_EQ(ref->JSON200->CommitId, "c9");
  // Both are pointers, so this checks that the typed result keeps the very response it was given
  // and not a copy.
  EXPECT_EQ(ref->HTTPResponse, answer);
}

// A response that was never filled has no HTTP response behind it, and both accessors must answer
// with an empty text and 0 instead of following a null pointer.
TEST(TypedResponse, StatusWithoutAnHTTPResponse) {
  GetRepositoryResponse r;
  EXPECT_EQ(r.Status(), "");
  EXPECT_EQ(r.StatusCode(), 0);
}

}  // namespace
}  // namespace vexmor::api::apigen
