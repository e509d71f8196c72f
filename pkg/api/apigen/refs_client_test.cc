// The refs, restore, object-read and tag operations of the generated client: one golden table of
// requests per family, the answers each operation declares, and the records where they differ
// from the pattern.

#include "pkg/api/apigen/golden_testing.h"
#include "pkg/api/apiruntime/json.h"

namespace vexmor::api::apigen::optables {
namespace {

// The repository id in this prefix has to match the "r1" that the request tables below pass to
// their calls. It is a std::string, not a character array, so that "PUT " + kRefsRepo +
// "/refs/dump" concatenates.
const std::string kRefsRepo = "/api/v1/repositories/r1";

// A row holds a label, the call, then what the call must send: method with path and query, content
// type, and body. The last two are empty when no body goes out. Expected bodies have their keys in
// alphabetical order, so force stands between commits_meta_range_id and tags_meta_range_id.
TEST_F(OperationTableTest, RefsAndRestoreRequests) {
  // Force is not named here, so it stays unset and the restore body leaves the key out.
  const RefsRestore ids{.BranchesMetaRangeId = "b", .CommitsMetaRangeId = "c", .TagsMetaRangeId = "t"};
  RefsRestore forced = ids;
  // A set false is not the same as an unset value: this copy sends "force":false, while ids sends
  // no force key at all.
  forced.Force = false;
  ExpectRequests({
      {"DumpRefs sends no body", [](auto& c, auto& x) { return Outcome(c.DumpRefsWithResponse(x, "r1")); },
       "PUT " + kRefsRepo + "/refs/dump", "", ""},
      {"RestoreRefs without force",
       [ids](auto& c, auto& x) { return Outcome(c.RestoreRefsWithResponse(x, "r1", ids)); },
       "PUT " + kRefsRepo + "/refs/restore", "application/json",
       R"({"branches_meta_range_id":"b","commits_meta_range_id":"c","tags_meta_range_id":"t"})"},
      {"RestoreRefs force false",
       [forced](auto& c, auto& x) { return Outcome(c.RestoreRefsWithResponse(x, "r1", forced)); },
       "PUT " + kRefsRepo + "/refs/restore", "application/json",
       R"({"branches_meta_range_id":"b","commits_meta_range_id":"c","force":false,"tags_meta_range_id":"t"})"},
      {"RestoreRefsWithBody",
       [](auto& c, auto& x) {
         // The WithBody form takes a content type and ready bytes and sends both as given. "raw"
         // is not JSON and still goes out, so this path does not encode or check the bytes as a
         // RefsRestore.
         return Outcome(c.RestoreRefsWithBodyWithResponse(x, "r1", "text/plain", apiruntime::BytesBody("raw")));
       },
       "PUT " + kRefsRepo + "/refs/restore", "text/plain", "raw"},
      {"CreateSymlinkFile without location",
       [](auto& c, auto& x) { return Outcome(c.CreateSymlinkFileWithResponse(x, "r1", "main", {})); },
       "POST " + kRefsRepo + "/refs/main/symlink", "", ""},
      {"CreateSymlinkFile under a location",
       [](auto& c, auto& x) {
         return Outcome(c.CreateSymlinkFileWithResponse(x, "r1", "main", {.Location = "s3://b/p"}));
       },
       "POST " + kRefsRepo + "/refs/main/symlink?location=s3%3A%2F%2Fb%2Fp", "", ""},
      {"FindMergeBase source, destination",
       [](auto& c, auto& x) { return Outcome(c.FindMergeBaseWithResponse(x, "r1", "feature/x", "main")); },
       "GET " + kRefsRepo + "/refs/feature%252Fx/merge/main", "", ""},
      {"RestoreSubmit", [ids](auto& c, auto& x) { return Outcome(c.RestoreSubmitWithResponse(x, "r1", ids)); },
       "POST " + kRefsRepo + "/restore", "application/json",
       R"({"branches_meta_range_id":"b","commits_meta_range_id":"c","tags_meta_range_id":"t"})"},
      {"RestoreSubmitWithBody",
       [](auto& c, auto& x) {
         // The type application/x is kept although the bytes look like JSON: it comes from the
         // argument, not from the body.
         return Outcome(c.RestoreSubmitWithBodyWithResponse(x, "r1", "application/x", apiruntime::BytesBody("{}")));
       },
       "POST " + kRefsRepo + "/restore", "application/x", "{}"},
      {"RestoreStatus with an empty task id",
       [](auto& c, auto& x) { return Outcome(c.RestoreStatusWithResponse(x, "r1", {})); },
       "GET " + kRefsRepo + "/restore?task_id=", "", ""},
  });
}

// A space shows the two escapings side by side: the ref "c 1" turns into c%201 and then c%25201 in
// the path, while the query value "x y" turns into x+y. The object path is a required parameter,
// so an empty one is sent as path= instead of being left out.
TEST_F(OperationTableTest, ObjectReadRequests) {
  ExpectRequests({
      {"HeadObject",
       [](auto& c, auto& x) { return Outcome(c.HeadObjectWithResponse(x, "r1", "main", {.Path = "a/b.txt"})); },
       "HEAD " + kRefsRepo + "/refs/main/objects?path=a%2Fb.txt", "", ""},
      {"HeadObject of an empty path",
       [](auto& c, auto& x) { return Outcome(c.HeadObjectWithResponse(x, "r1", "main", {})); },
       "HEAD " + kRefsRepo + "/refs/main/objects?path=", "", ""},
      {"GetUnderlyingProperties",
       [](auto& c, auto& x) { return Outcome(c.GetUnderlyingPropertiesWithResponse(x, "r1", "c 1", {.Path = "x y"})); },
       "GET " + kRefsRepo + "/refs/c%25201/objects/underlyingProperties?path=x+y", "", ""},
  });
  // Range is a parameter that travels as a header, which the rows above have no column for. If
  // this call fails, ASSERT_TRUE ends the test before the recorded requests are read.
  ASSERT_TRUE(client->HeadObjectWithResponse(ctx, "r1", "main", {.Path = "p", .Range = "bytes=0-9"}));
  // The server still holds the requests of the table. Entry 0 is therefore a HeadObject call
  // without a range, and the last entry is the ranged one.
  const auto got = server.Requests();
  EXPECT_FALSE(got.at(0).HasHeader("Range"));
  const auto& ranged = got.back();
  EXPECT_EQ(ranged.Header("Range"), "bytes=0-9");
  // A lookup by name gives one value and would not reveal a second header, so the raw list is
  // counted.
  EXPECT_EQ(std::ranges::count_if(ranged.headers, [](const auto& h) { return h.first == "Range"; }), 1);
}

TEST_F(OperationTableTest, TagRequests) {
  const std::string t = kRefsRepo + "/tags";
  ExpectRequests({
      {"ListTags without parameters", [](auto& c, auto& x) { return Outcome(c.ListTagsWithResponse(x, "r1", {})); },
       "GET " + t, "", ""},
      {"ListTags every parameter, sent by name",
       [](auto& c, auto& x) {
         // The initializer has to follow the declaration order of the fields, with Prefix first.
         // The query is ordered by name instead: after, amount, prefix.
         return Outcome(c.ListTagsWithResponse(x, "r1", {.Prefix = "v", .After = "a", .Amount = 3}));
       },
       "GET " + t + "?after=a&amount=3&prefix=v", "", ""},
      {"CreateTag without force",
       [](auto& c, auto& x) { return Outcome(c.CreateTagWithResponse(x, "r1", {.Id = "v1", .Ref = "main"})); },
       "POST " + t, "application/json", R"({"id":"v1","ref":"main"})"},
      {"CreateTag force false",
       [](auto& c, auto& x) {
         // Ref is written even when empty, as "ref":"". Force is written because it was set,
         // though to false; the row without it has no force key.
         return Outcome(c.CreateTagWithResponse(x, "r1", {.Force = false, .Id = "v1", .Ref = ""}));
       },
       "POST " + t, "application/json", R"({"force":false,"id":"v1","ref":""})"},
      {"CreateTagWithBody",
       [](auto& c, auto& x) {
         return Outcome(c.CreateTagWithBodyWithResponse(x, "r1", "text/plain", apiruntime::BytesBody("v1")));
       },
       "POST " + t, "text/plain", "v1"},
      {"DeleteTag force false",
       [](auto& c, auto& x) { return Outcome(c.DeleteTagWithResponse(x, "r1", "v1", {.Force = false})); },
       "DELETE " + t + "/v1?force=false", "", ""},
      {"DeleteTag without force", [](auto& c, auto& x) { return Outcome(c.DeleteTagWithResponse(x, "r1", "v1", {})); },
       "DELETE " + t + "/v1", "", ""},
      {"GetTag with a space", [](auto& c, auto& x) { return Outcome(c.GetTagWithResponse(x, "r1", "v 1")); },
       "GET " + t + "/v%25201", "", ""},
  });
}

// Each list names the status codes for which the operation has a field of its own. An operation
// without a success record, such as RestoreRefs or DeleteTag, lists only error codes. The success
// code varies: 201 for DumpRefs and CreateTag, 202 for RestoreSubmit. HeadObject has an empty list
// and passes false, since it declares no answer at all.
TEST_F(OperationTableTest, RefsObjectReadAndTagAnswersLandInTheirDeclaredFields) {
  ExpectDeclaredAnswers({
      {"DumpRefs", [](auto& c, auto& x) { return Outcome(c.DumpRefsWithResponse(x, "r")); }, {201, 400, 401, 404}},
      {"RestoreRefs", [](auto& c, auto& x) { return Outcome(c.RestoreRefsWithResponse(x, "r", {})); }, {400, 401, 404}},
      {"CreateSymlinkFile",
       [](auto& c, auto& x) { return Outcome(c.CreateSymlinkFileWithResponse(x, "r", "b", {})); },
       {201, 400, 401, 404}},
      {"FindMergeBase",
       [](auto& c, auto& x) { return Outcome(c.FindMergeBaseWithResponse(x, "r", "s", "d")); },
       {200, 400, 401, 404}},
      {"RestoreSubmit",
       [](auto& c, auto& x) { return Outcome(c.RestoreSubmitWithResponse(x, "r", {})); },
       {202, 400, 401, 403, 404}},
      {"RestoreStatus",
       [](auto& c, auto& x) { return Outcome(c.RestoreStatusWithResponse(x, "r", {})); },
       {200, 400, 401, 404}},
      {"HeadObject", [](auto& c, auto& x) { return Outcome(c.HeadObjectWithResponse(x, "r", "m", {})); }, {}, false},
      {"GetUnderlyingProperties",
       [](auto& c, auto& x) { return Outcome(c.GetUnderlyingPropertiesWithResponse(x, "r", "m", {})); },
       {200, 400, 401, 404}},
      {"ListTags", [](auto& c, auto& x) { return Outcome(c.ListTagsWithResponse(x, "r", {})); }, {200, 400, 401, 404}},
      {"CreateTag",
       [](auto& c, auto& x) { return Outcome(c.CreateTagWithResponse(x, "r", {})); },
       {201, 400, 401, 403, 404, 409}},
      {"DeleteTag",
       [](auto& c, auto& x) { return Outcome(c.DeleteTagWithResponse(x, "r", "t", {})); },
       {400, 401, 403, 404}},
      {"GetTag", [](auto& c, auto& x) { return Outcome(c.GetTagWithResponse(x, "r", "t")); }, {200, 400, 401, 404}},
  });
}

// An answer given to server.Respond stays in force until the next one replaces it, so each block
// sets its answer before it calls. ASSERT_TRUE guards the record, because the checks after it
// dereference JSON200.
TEST_F(OperationTableTest, RefsAndObjectReadAnswersDecode) {
  // A null storage class and a missing one must both decode to an unset value.
  for (const char* body : {R"({"storage_class":null})", "{}"}) {
    server.Respond({200, "OK", {{"Content-Type", "application/json"}}, body});
    auto props = client->GetUnderlyingPropertiesWithResponse(ctx, "r1", "main", {.Path = "p"});
    ASSERT_TRUE(props && props->JSON200) << body;
    EXPECT_FALSE(props->JSON200->StorageClass) << body;
  }
  // Encoding is not symmetric with that: an unset storage class is written as null, not omitted as
  // an unset force is.
  EXPECT_EQ(apiruntime::EncodeBody(UnderlyingObjectProperties{}).value(), R"({"storage_class":null})");
  EXPECT_EQ(apiruntime::EncodeBody(UnderlyingObjectProperties{.StorageClass = "COLD"}).value(),
            R"({"storage_class":"COLD"})");

  server.Respond({200,
                  "OK",
                  {{"Content-Type", "application/json"}},
                  R"({"done":true,"error":"no such range","id":"t1","update_time":"2024-05-01T10:00:00.25+02:00"})"});
  auto restore = client->RestoreStatusWithResponse(ctx, "r1", {.TaskId = "t1"});
  ASSERT_TRUE(restore && restore->JSON200) << (restore ? "" : restore.error().Message());
  EXPECT_TRUE(restore->JSON200->Done);
  EXPECT_EQ(restore->JSON200->Error, "no such range");
  // The offset is applied and the fraction kept: 10:00:00.25 at +02:00 is the same instant as
  // 08:00:00.25Z.
  EXPECT_EQ(restore->JSON200->UpdateTime, apiruntime::ParseDateTime("2024-05-01T08:00:00.25Z").value());
  server.Respond({200, "OK", {{"Content-Type", "application/json"}}, R"({"id":"t1","update_time":"May 1st"})"});
  // A date that does not parse fails the whole call, not just the field, even under status 200.
  EXPECT_FALSE(client->RestoreStatusWithResponse(ctx, "r1", {.TaskId = "t1"}));

  server.Respond(
      {200, "OK", {{"Content-Type", "application/json"}}, R"({"base_commit_id":"b","source_commit_id":"s"})"});
  auto base = client->FindMergeBaseWithResponse(ctx, "r1", "s", "d");
  ASSERT_TRUE(base && base->JSON200);
  EXPECT_EQ(base->JSON200->BaseCommitId, "b");
  // The answer has no destination_commit_id. The field is a plain string, so a missing key reads
  // as empty and raises no error.
  EXPECT_EQ(base->JSON200->DestinationCommitId, "");

  // The object read declares nothing: even a JSON error leaves only the status and the body.
  server.Respond({404, "Not Found", {{"Content-Type", "application/json"}}, R"({"message":"m"})"});
  // The call itself succeeds under a 404: a status outside the 2xx range is reported through
  // StatusCode, not as a failed result.
  auto head = client->HeadObjectWithResponse(ctx, "r1", "main", {.Path = "p"});
  ASSERT_TRUE(head);
  EXPECT_EQ(head->StatusCode(), 404);
  EXPECT_EQ(head->Body, "") << "a HEAD answer carries no body";
}

}  // namespace
}  // namespace vexmor::api::apigen::optables
