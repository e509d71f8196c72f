// The pull-request operations of the generated client: the golden table of requests, the answers
// each operation declares, and the records that travel with them.

#include "pkg/api/apigen/golden_testing.h"

namespace vexmor::api::apigen::optables {
namespace {

// The request rows below all pass "r1" as the repository, so the id is fixed in this path; a row
// that used another repository would need its own expected path.
const std::string kPullRequestPulls = "/api/v1/repositories/r1/pulls";

// Each row gives a name, a call, the expected method and URL, the expected content type and the
// expected body. Calls that send no body expect both of the last two to be empty. Outcome brings
// the differently typed responses to one form, so every lambda fits the same table.
TEST_F(OperationTableTest, PullRequestRequests) {
  ExpectRequests({
      {"ListPullRequests without parameters",
       [](auto& c, auto& x) { return Outcome(c.ListPullRequestsWithResponse(x, "r1", {})); },
       "GET " + kPullRequestPulls, "", ""},
      {"ListPullRequests by status only",
       [](auto& c, auto& x) { return Outcome(c.ListPullRequestsWithResponse(x, "r1", {.Status = "open"})); },
       "GET " + kPullRequestPulls + "?status=open", "", ""},
      {"ListPullRequests prefix and amount",
       [](auto& c, auto& x) {
         // Status is unset and so leaves no trace in the query. The keys are expected as amount,
         // then prefix, although the initializer names Prefix first, and the space in "a b"
         // becomes a plus sign, as query encoding has it, not the percent form used in paths.
         return Outcome(c.ListPullRequestsWithResponse(x, "r1", {.Prefix = "a b", .Amount = 10}));
       },
       "GET " + kPullRequestPulls + "?amount=10&prefix=a+b", "", ""},
      {"CreatePullRequest without description, empty title",
       [](auto& c, auto& x) {
         // Title is a required member, so leaving it out still writes "title":"", while the unset
         // Description drops its key altogether.
         return Outcome(c.CreatePullRequestWithResponse(x, "r1", {.DestinationBranch = "main", .SourceBranch = "f"}));
       },
       "POST " + kPullRequestPulls, "application/json",
       R"({"destination_branch":"main","source_branch":"f","title":""})"},
      {"CreatePullRequest",
       [](auto& c, auto& x) {
         return Outcome(c.CreatePullRequestWithResponse(
             x, "r1", {.Description = "d", .DestinationBranch = "main", .SourceBranch = "f", .Title = "t"}));
       },
       "POST " + kPullRequestPulls, "application/json",
       R"({"description":"d","destination_branch":"main","source_branch":"f","title":"t"})"},
      {"CreatePullRequestWithBody",
       [](auto& c, auto& x) {
         // The WithBody form takes a content type and ready bytes: "raw" must arrive unchanged
         // under text/plain, with no JSON encoding in between.
         return Outcome(c.CreatePullRequestWithBodyWithResponse(x, "r1", "text/plain", apiruntime::BytesBody("raw")));
       },
       "POST " + kPullRequestPulls, "text/plain", "raw"},
      {"GetPullRequest with a slash in its id",
       [](auto& c, auto& x) { return Outcome(c.GetPullRequestWithResponse(x, "r1", "7/8")); },
       "GET " + kPullRequestPulls + "/7%252F8", "", ""},
      {"UpdatePullRequest of the status alone",
       [](auto& c, auto& x) { return Outcome(c.UpdatePullRequestWithResponse(x, "r1", "7", {.Status = "closed"})); },
       "PATCH " + kPullRequestPulls + "/7", "application/json", R"({"status":"closed"})"},
      {"ListPullRequestComments",
       [](auto& c, auto& x) {
         // An After that is set but empty still counts as given and is sent as "after=". Only an
         // unset parameter is dropped, as in the first row, where {} yields no query string at
         // all.
         return Outcome(c.ListPullRequestCommentsWithResponse(x, "r1", "7", {.After = "", .Amount = 5}));
       },
       "GET " + kPullRequestPulls + "/7/comments?after=&amount=5", "", ""},
      {"CreatePullRequestComment answering another",
       [](auto& c, auto& x) {
         // Only the members that are set reach the body, so a reply carries parent_id beside its
         // text and nothing else.
         return Outcome(c.CreatePullRequestCommentWithResponse(x, "r1", "7", {.Body = "lgtm", .ParentId = "c0"}));
       },
       "POST " + kPullRequestPulls + "/7/comments", "application/json", R"({"body":"lgtm","parent_id":"c0"})"},
      {"DeletePullRequestComment with a space",
       [](auto& c, auto& x) { return Outcome(c.DeletePullRequestCommentWithResponse(x, "r1", "7", "c 1")); },
       "DELETE " + kPullRequestPulls + "/7/comments/c%25201", "", ""},
      {"GetPullRequestComment",
       [](auto& c, auto& x) { return Outcome(c.GetPullRequestCommentWithResponse(x, "r1", "7", "c1")); },
       "GET " + kPullRequestPulls + "/7/comments/c1", "", ""},
      {"UpdatePullRequestComment resolved false alone",
       [](auto& c, auto& x) {
         // False must be told apart from unset here: if it were treated as absent, the body would
         // be {} and the request would no longer say that the comment is to be unresolved.
         return Outcome(c.UpdatePullRequestCommentWithResponse(x, "r1", "7", "c1", {.Resolved = false}));
       },
       "PATCH " + kPullRequestPulls + "/7/comments/c1", "application/json", R"({"resolved":false})"},
      {"PullRequestCommentWriteAllowed",
       [](auto& c, auto& x) { return Outcome(c.PullRequestCommentWriteAllowedWithResponse(x, "r1", "7")); },
       "GET " + kPullRequestPulls + "/7/write_allowed", "", ""},
      {"MergePullRequest with nothing set",
       [](auto& c, auto& x) { return Outcome(c.MergePullRequestWithResponse(x, "r1", "7", {})); },
       "PUT " + kPullRequestPulls + "/7/merge", "application/json", "{}"},
      {"MergePullRequest flags false and metadata by key",
       [](auto& c, auto& x) {
         // The record is built in a local because its metadata has to be filled by calls after
         // construction. Both flags are set to false on purpose, since set flags must be written
         // even when false; the row above, with nothing set, sends {}.
         Merge m{.AllowEmpty = false, .Message = "m", .SquashMerge = false};
         // Metadata starts out empty, so emplace has to create the record before Set can be called
         // on it. The key "b" goes in before "a" so that the expected {"a":"1","b":"2"} proves
         // ordering by key, not by insertion.
         m.Metadata.emplace().Set("b", "2");
         m.Metadata->Set("a", "1");
         // The id is expected to be escaped twice: "7/8" becomes 7%2F8, and its percent sign is
         // then escaped to give 7%252F8. The slash therefore never splits the path, and "/merge"
         // stays the next segment.
         return Outcome(c.MergePullRequestWithResponse(x, "r1", "7/8", m));
       },
       "PUT " + kPullRequestPulls + "/7%252F8/merge", "application/json",
       R"({"allow_empty":false,"message":"m","metadata":{"a":"1","b":"2"},"squash_merge":false})"},
      {"MergePullRequestWithBody",
       [](auto& c, auto& x) {
         return Outcome(
             c.MergePullRequestWithBodyWithResponse(x, "r1", "7", "text/plain", apiruntime::BytesBody("raw")));
       },
       "PUT " + kPullRequestPulls + "/7/merge", "text/plain", "raw"},
  });
}

// Each row pairs a call with the status codes for which that operation declares a JSON record.
// Update, delete and the write check list no success code, because they declare no record for one.
// Adding or removing a declared answer means changing its row here.
TEST_F(OperationTableTest, PullRequestAnswersLandInTheirDeclaredFields) {
  ExpectDeclaredAnswers({
      {"ListPullRequests",
       [](auto& c, auto& x) { return Outcome(c.ListPullRequestsWithResponse(x, "r", {})); },
       {200, 400, 401, 404}},
      {"CreatePullRequest",
       [](auto& c, auto& x) { return Outcome(c.CreatePullRequestWithResponse(x, "r", {})); },
       {201, 400, 401, 403, 404, 409}},
      {"GetPullRequest",
       [](auto& c, auto& x) { return Outcome(c.GetPullRequestWithResponse(x, "r", "p")); },
       {200, 400, 401, 404}},
      {"UpdatePullRequest",
       [](auto& c, auto& x) { return Outcome(c.UpdatePullRequestWithResponse(x, "r", "p", {})); },
       {400, 401, 403, 404}},
      {"ListPullRequestComments",
       [](auto& c, auto& x) { return Outcome(c.ListPullRequestCommentsWithResponse(x, "r", "p", {})); },
       {200, 400, 401, 404}},
      {"CreatePullRequestComment",
       [](auto& c, auto& x) { return Outcome(c.CreatePullRequestCommentWithResponse(x, "r", "p", {})); },
       {201, 400, 401, 403, 404}},
      {"DeletePullRequestComment",
       [](auto& c, auto& x) { return Outcome(c.DeletePullRequestCommentWithResponse(x, "r", "p", "c")); },
       {400, 401, 403, 404}},
      {"GetPullRequestComment",
       [](auto& c, auto& x) { return Outcome(c.GetPullRequestCommentWithResponse(x, "r", "p", "c")); },
       {200, 400, 401, 404}},
      {"UpdatePullRequestComment",
       [](auto& c, auto& x) { return Outcome(c.UpdatePullRequestCommentWithResponse(x, "r", "p", "c", {})); },
       {400, 401, 403, 404}},
      {"PullRequestCommentWriteAllowed",
       [](auto& c, auto& x) { return Outcome(c.PullRequestCommentWriteAllowedWithResponse(x, "r", "p")); },
       {401, 404}},
      {"MergePullRequest",
       [](auto& c, auto& x) { return Outcome(c.MergePullRequestWithResponse(x, "r", "p", {})); },
       {200, 400, 401, 403, 404, 409, 412}},
  });
}

// The server is given one canned answer before each call, so every Respond must stay directly
// ahead of the call it serves.
TEST_F(OperationTableTest, PullRequestAnswersDecode) {
  // The editable members stand at the pull request's own level; the same keys nested elsewhere are
  // not its own.
  server.Respond({200,
                  "OK",
                  {{"Content-Type", "application/json"}},
                  R"({"title":"t","status":"open","author":"a","creation_date":"2024-05-01T10:00:00Z",)"
                  R"("id":"7","other":{"description":"nested"}})"});
  // Two levels have to be checked: the result itself holds a value only if the answer could be
  // read, and JSON200 is filled only if the answer was decoded as the 200 record.
  auto pr = client->GetPullRequestWithResponse(ctx, "r1", "7");
  // The error is read only when the result holds no value, since a result that succeeded but lacks
  // JSON200 has no error to show. The assertion must stop the test, as the lines below dereference
  // both levels.
  ASSERT_TRUE(pr && pr->JSON200) << (pr ? "" : pr.error().Message());
  EXPECT_EQ(pr->JSON200->Title, "t");
  EXPECT_EQ(pr->JSON200->Status, "open");
  // The only description in the answer sits inside "other", so finding one here would mean that
  // nested keys leak into the outer record.
  EXPECT_FALSE(pr->JSON200->Description);
  EXPECT_FALSE(pr->JSON200->ClosedDate || pr->JSON200->MergedCommitId);
  EXPECT_EQ(pr->JSON200->CreationDate, apiruntime::ParseDateTime("2024-05-01T10:00:00Z").value());
  // The answer has no source_branch, yet decoding succeeds: a missing plain member reads as an
  // empty string, whereas the missing optional ones above stay unset.
  EXPECT_EQ(pr->JSON200->SourceBranch, "");

  server.Respond({200,
                  "OK",
                  {{"Content-Type", "application/json"}},
                  R"({"pagination":{"has_more":false},"results":[{"id":"c1","deleted":null,"resolved":true,)"
                  R"("updated_date":null}]})"});
  auto comments = client->ListPullRequestCommentsWithResponse(ctx, "r1", "7", {});
  ASSERT_TRUE(comments && comments->JSON200) << (comments ? "" : comments.error().Message());
  // Results is itself optional, and its size is asserted first because front() on an empty list is
  // undefined.
  ASSERT_EQ(comments->JSON200->Results.value().size(), 1u);
  EXPECT_TRUE(comments->JSON200->Results->front().Resolved);
  EXPECT_FALSE(comments->JSON200->Results->front().Deleted) << "null leaves a member empty";

  // A member of the wrong kind fails the answer, success or not.
  server.Respond({200, "OK", {{"Content-Type", "application/json"}}, R"({"id":"7","creation_date":"yesterday"})"});
  // The status is 200, but a date that cannot be parsed fails the whole call; the caller gets no
  // partly filled record.
  EXPECT_FALSE(client->GetPullRequestWithResponse(ctx, "r1", "7"));
  server.Respond({200, "OK", {{"Content-Type", "application/json"}}, R"({"results":{}})"});
  EXPECT_FALSE(client->ListPullRequestsWithResponse(ctx, "r1", {}));
  server.Respond({200, "OK", {{"Content-Type", "application/json"}}, R"({"results":[{"deleted":"no"}]})"});
  // The bad value lies inside one list element, and still the entire page is refused.
  EXPECT_FALSE(client->ListPullRequestCommentsWithResponse(ctx, "r1", "7", {}));

  // An update declares no success record: a JSON success goes to the default, and an empty one
  // fails to decode.
  server.Respond({200, "OK", {{"Content-Type", "application/json"}}, R"({"message":"updated"})"});
  EXPECT_EQ(Outcome(client->UpdatePullRequestWithResponse(ctx, "r1", "7", {})), "JSONDefault");
  server.Respond({204, "No Content", {{"Content-Type", "application/json"}}, ""});
  // The JSON content type is what makes the client try to decode the empty body. The 204 below
  // carries no such header and succeeds.
  EXPECT_FALSE(client->UpdatePullRequestWithResponse(ctx, "r1", "7", {}));

  // Whether comments may be written is told by the status alone.
  server.Respond({204, "No Content", {}, ""});
  auto allowed = client->PullRequestCommentWriteAllowedWithResponse(ctx, "r1", "7");
  ASSERT_TRUE(allowed);
  // An empty outcome means that no JSON field was filled, so the status code is all a caller has
  // to go on.
  EXPECT_EQ(Outcome(allowed), "");
  EXPECT_EQ(allowed->StatusCode(), 204);

  server.Respond({201, "Created", {{"Content-Type", "application/json"}}, R"({"id":"c9"})"});
  auto created = client->CreatePullRequestCommentWithResponse(ctx, "r1", "7", {.Body = "b"});
  ASSERT_TRUE(created && created->JSON201);
  EXPECT_EQ(created->JSON201->Id, "c9");

  // A merge that ended in a conflict still names its reference; a refusing hook is an error.
  server.Respond({409, "Conflict", {{"Content-Type", "application/json"}}, R"({"reference":"ref"})"});
  // A 409 is not a failed call: the result holds a value, and the conflict is found in JSON409.
  // Callers must look at the fields or the status, not only at whether the result succeeded.
  auto merge = client->MergePullRequestWithResponse(ctx, "r1", "7", {});
  ASSERT_TRUE(merge && merge->JSON409);
  EXPECT_EQ(merge->JSON409->Reference, "ref");
  server.Respond({412, "", {{"Content-Type", "application/json"}}, R"({"message":"hook"})"});
  // Assigning to the same variable replaces the whole earlier response. JSON412 holds an error
  // record with a message, unlike the merge record with a reference that came with 409.
  merge = client->MergePullRequestWithResponse(ctx, "r1", "7", {});
  ASSERT_TRUE(merge && merge->JSON412);
  EXPECT_EQ(merge->JSON412->Message, "hook");
}

}  // namespace
}  // namespace vexmor::api::apigen::optables
