// The branch, import, object, staging, dump, garbage-collection and metadata-file operations of
// the generated client: one golden table of requests per family, the answers each operation
// declares, and the records where they differ from the pattern.

#include "pkg/api/apigen/golden_testing.h"

namespace vexmor::api::apigen::optables {
namespace {

// Both prefixes are strings built during static initialisation. They stay in this order because
// kBranchMain is computed from kBranchRepo, and within one source file such globals are
// initialised from top to bottom.
const std::string kBranchRepo = "/api/v1/repositories/r1";
const std::string kBranchMain = kBranchRepo + "/branches/main";

// A row holds a label, the call, the method with its target, the content type and the body; two
// empty strings at the end mean a request without a body. Path arguments are expected to be
// escaped twice: the slash of "feature/x" becomes %2F and its percent sign then becomes %25,
// giving feature%252Fx, and the space of "t 1" ends as %2520. The rows also pin which unset fields
// vanish and which are written: cherry-pick drops parent_number, while revert sends 0.
TEST_F(OperationTableTest, BranchRequests) {
  CommitOverrides overrides{.Message = "m"};
  // Metadata starts out empty, so emplace() has to create the map before an entry can be set. The
  // row that uses these overrides captures them by copy.
  overrides.Metadata.emplace().Set("k", "v");
  ExpectRequests({
      {"ResetBranch always sends its type",
       [](auto& c, auto& x) { return Outcome(c.ResetBranchWithResponse(x, "r1", "main", {})); }, "PUT " + kBranchMain,
       "application/json", R"({"type":""})"},
      {"ResetBranch of a path",
       [](auto& c, auto& x) {
         // C++20 designated initialisers must follow the order in which the fields are declared,
         // so Force, Path and Type cannot be rearranged here. The row above leaves Force and Path
         // unset and expects neither key.
         return Outcome(
             c.ResetBranchWithResponse(x, "r1", "main", {.Force = true, .Path = "a/", .Type = "common_prefix"}));
       },
       "PUT " + kBranchMain, "application/json", R"({"force":true,"path":"a/","type":"common_prefix"})"},
      {"CherryPick without parent number",
       [](auto& c, auto& x) { return Outcome(c.CherryPickWithResponse(x, "r1", "main", {.Ref = "c1"})); },
       "POST " + kBranchMain + "/cherry-pick", "application/json", R"({"ref":"c1"})"},
      {"CherryPick with overrides",
       [overrides](auto& c, auto& x) {
         // The overrides nest as an object of their own under commit_overrides. ParentNumber is
         // set to 1 here and so appears in the body, whereas the previous row leaves it unset and
         // the key is gone.
         return Outcome(
             c.CherryPickWithResponse(x, "r1", "main", {.CommitOverrides = overrides, .ParentNumber = 1, .Ref = "c1"}));
       },
       "POST " + kBranchMain + "/cherry-pick", "application/json",
       R"({"commit_overrides":{"message":"m","metadata":{"k":"v"}},"parent_number":1,"ref":"c1"})"},
      {"RevertBranch writes parent number 0",
       [](auto& c, auto& x) { return Outcome(c.RevertBranchWithResponse(x, "r1", "main", {.Ref = "c1"})); },
       "POST " + kBranchMain + "/revert", "application/json", R"({"parent_number":0,"ref":"c1"})"},
      {"RevertBranchWithBody",
       [](auto& c, auto& x) {
         // The WithBody form takes the content type and the bytes from the caller. Since "raw" is
         // not valid JSON, finding it unchanged in the request shows that no encoding step touched
         // it.
         return Outcome(
             c.RevertBranchWithBodyWithResponse(x, "r1", "main", "text/plain", apiruntime::BytesBody("raw")));
       },
       "POST " + kBranchMain + "/revert", "text/plain", "raw"},
      {"CommitAsyncStatus repository, branch, id",
       [](auto& c, auto& x) { return Outcome(c.CommitAsyncStatusWithResponse(x, "r1", "feature/x", "t 1")); },
       "GET " + kBranchRepo + "/branches/feature%252Fx/commits/async/t%25201/status", "", ""},
  });
}

// Query values are escaped once, unlike path segments: "a/b" becomes a%2Fb, and a space becomes a
// plus sign. Parameters such as path, dest_path and id are written even when empty, as in "path=",
// while the force and no_tombstone flags appear only when the caller set them.
TEST_F(OperationTableTest, ImportObjectAndStagingRequests) {
  // Every field is filled, for the row that expects the complete body. The keys there come in
  // alphabetical order, with metadata between force and mtime although it is set last.
  ObjectStageCreation staged{.Checksum = "e",
                             .ContentType = "text/csv",
                             .Force = true,
                             .Mtime = 1700000000,
                             .PhysicalAddress = "s3://b/k",
                             .SizeBytes = 3};
  staged.Metadata.emplace().Set("k", "v");
  ExpectRequests({
      {"ImportStart without force, locations never set",
       [](auto& c, auto& x) {
         // Two kinds of unset field meet here. The optional Force leaves no key at all, but the
         // list of paths is still written, as null and not as an empty array.
         return Outcome(c.ImportStartWithResponse(x, "r1", "main", {.Commit = {.Message = "m"}}));
       },
       "POST " + kBranchMain + "/import", "application/json", R"({"commit":{"message":"m"},"paths":null})"},
      {"ImportStart with force false and one location",
       [](auto& c, auto& x) {
         // Force is set to false, and the body carries "force":false. What decides whether the key
         // is written is that the field was set, not that its value is true.
         return Outcome(c.ImportStartWithResponse(
             x, "r1", "main",
             {.Commit = {.Message = "m"},
              .Force = false,
              .Paths =
                  std::vector<ImportLocation>{{.Destination = "d/", .Path = "s3://b/p/", .Type = "common_prefix"}}}));
       },
       "POST " + kBranchMain + "/import", "application/json",
       R"({"commit":{"message":"m"},"force":false,"paths":[{"destination":"d/","path":"s3://b/p/","type":"common_prefix"}]})"},
      {"ImportStartWithBody",
       [](auto& c, auto& x) {
         return Outcome(c.ImportStartWithBodyWithResponse(x, "r1", "main", "text/plain", apiruntime::BytesBody("raw")));
       },
       "POST " + kBranchMain + "/import", "text/plain", "raw"},
      {"StageObject with only its required fields",
       [](auto& c, auto& x) {
         // The first braces are the query parameters and the second the JSON body; swapping them
         // would not compile, because their fields differ. SizeBytes is never set, yet size_bytes
         // is expected as 0, so a caller who forgets it declares an empty object.
         return Outcome(c.StageObjectWithResponse(x, "r1", "main", {.Path = "a/b"},
                                                  {.Checksum = "e", .PhysicalAddress = "s3://b/k"}));
       },
       "PUT " + kBranchMain + "/objects?path=a%2Fb", "application/json",
       R"({"checksum":"e","physical_address":"s3://b/k","size_bytes":0})"},
      {"StageObject every field, empty path",
       [staged](auto& c, auto& x) { return Outcome(c.StageObjectWithResponse(x, "r1", "main", {}, staged)); },
       "PUT " + kBranchMain + "/objects?path=", "application/json",
       R"({"checksum":"e","content_type":"text/csv","force":true,"metadata":{"k":"v"},"mtime":1700000000,)"
       R"("physical_address":"s3://b/k","size_bytes":3})"},
      {"CopyObject of a source path alone",
       [](auto& c, auto& x) {
         // "c d/e" shows both query escapes in one value: the space turns into a plus sign and the
         // slash into %2F, giving c+d%2Fe. The body carries only src_path, since the other fields
         // are unset.
         return Outcome(c.CopyObjectWithResponse(x, "r1", "main", {.DestPath = "c d/e"}, {.SrcPath = "a"}));
       },
       "POST " + kBranchMain + "/objects/copy?dest_path=c+d%2Fe", "application/json", R"({"src_path":"a"})"},
      {"CopyObject every field, empty destination",
       [](auto& c, auto& x) {
         // Empty and false values survive here: dest_path= stays in the query, and "src_path":""
         // and "force":false stay in the body. Dropping zero values during encoding would break
         // this row.
         return Outcome(c.CopyObjectWithResponse(x, "r1", "main", {},
                                                 {.Force = false, .Shallow = true, .SrcPath = "", .SrcRef = "dev"}));
       },
       "POST " + kBranchMain + "/objects/copy?dest_path=", "application/json",
       R"({"force":false,"shallow":true,"src_path":"","src_ref":"dev"})"},
      {"CopyObjectWithBody",
       [](auto& c, auto& x) {
         // Only the body is left to the caller in this form. The destination still goes through
         // the typed parameters and reaches the query as dest_path=d.
         return Outcome(c.CopyObjectWithBodyWithResponse(x, "r1", "main", {.DestPath = "d"}, "text/plain",
                                                         apiruntime::BytesBody("raw")));
       },
       "POST " + kBranchMain + "/objects/copy?dest_path=d", "text/plain", "raw"},
      {"ImportStatus",
       [](auto& c, auto& x) { return Outcome(c.ImportStatusWithResponse(x, "r1", "main", {.Id = "abc"})); },
       "GET " + kBranchMain + "/import?id=abc", "", ""},
      {"ImportCancel with an empty id",
       [](auto& c, auto& x) { return Outcome(c.ImportCancelWithResponse(x, "r1", "main", {})); },
       "DELETE " + kBranchMain + "/import?id=", "", ""},
      {"DeleteObjects without flags",
       [](auto& c, auto& x) {
         // With neither flag set the target ends without a question mark, so an empty query must
         // not leave one behind. The paths keep the order of the list.
         return Outcome(
             c.DeleteObjectsWithResponse(x, "r1", "main", {}, {.Paths = std::vector<std::string>{"a", "b/c"}}));
       },
       "POST " + kBranchMain + "/objects/delete", "application/json", R"({"paths":["a","b/c"]})"},
      {"DeleteObjects both flags, paths never set",
       [](auto& c, auto& x) {
         // NoTombstone is false but set, so no_tombstone=false is sent. The body's list was never
         // set and becomes null, as with the import paths above.
         return Outcome(c.DeleteObjectsWithResponse(x, "r1", "main", {.Force = true, .NoTombstone = false}, {}));
       },
       "POST " + kBranchMain + "/objects/delete?force=true&no_tombstone=false", "application/json",
       R"({"paths":null})"},
      {"UploadObjectPreflight",
       [](auto& c, auto& x) { return Outcome(c.UploadObjectPreflightWithResponse(x, "r1", "main", {.Path = "a/b"})); },
       "GET " + kBranchMain + "/objects/stage_allowed?path=a%2Fb", "", ""},
      {"UpdateObjectUserMetadata without entries",
       [](auto& c, auto& x) {
         // An untouched map is written as {}, in contrast to an untouched list, which is written
         // as null.
         return Outcome(c.UpdateObjectUserMetadataWithResponse(x, "r1", "main", {.Path = "p"}, {}));
       },
       "PUT " + kBranchMain + "/objects/stat/user_metadata?path=p", "application/json", R"({"set":{}})"},
      {"UpdateObjectUserMetadata",
       [](auto& c, auto& x) {
         // The body is a named variable because its map is filled by calls to Set, which a braced
         // argument cannot make.
         UpdateObjectUserMetadataJSONRequestBody body;
         // The entries go in as b, then a, and are expected as a, then b. The row therefore fails
         // if the encoder writes a map in insertion order instead of key order.
         body.Set.Set("b", "2");
         body.Set.Set("a", "1");
         return Outcome(c.UpdateObjectUserMetadataWithResponse(x, "r1", "main", {.Path = ""}, body));
       },
       "PUT " + kBranchMain + "/objects/stat/user_metadata?path=", "application/json", R"({"set":{"a":"1","b":"2"}})"},
      {"UploadPart puts the part number in decimal",
       [](auto& c, auto& x) {
         // The upload id is a path segment, so "u/1" is escaped twice to u%252F1, while the object
         // path in the query is escaped once. The number 7 goes into the path between them as
         // plain digits.
         return Outcome(
             c.UploadPartWithResponse(x, "r1", "main", "u/1", 7, {.Path = "a/b"}, {.PhysicalAddress = "s3://b/x"}));
       },
       "PUT " + kBranchMain + "/staging/pmpu/u%252F1/parts/7?path=a%2Fb", "application/json",
       R"({"physical_address":"s3://b/x"})"},
      {"UploadPartWithBody of an empty path",
       [](auto& c, auto& x) {
         // A five-digit part number must come out as 10000, without a digit separator. The unset
         // path still yields "path=" beside the caller's own body.
         return Outcome(c.UploadPartWithBodyWithResponse(x, "r1", "main", "u1", 10000, {}, "text/plain",
                                                         apiruntime::BytesBody("raw")));
       },
       "PUT " + kBranchMain + "/staging/pmpu/u1/parts/10000?path=", "text/plain", "raw"},
  });
}

// Most of these requests have no body, and that holds for the POST ones too: they expect an empty
// content type as well as an empty body. The ids of the two status calls are required, so an unset
// one is still sent as "task_id=" or "id=".
TEST_F(OperationTableTest, DumpGarbageCollectionAndMetadataRequests) {
  ExpectRequests({
      {"DumpStatus with an empty task id",
       [](auto& c, auto& x) { return Outcome(c.DumpStatusWithResponse(x, "r1", {})); },
       "GET " + kBranchRepo + "/dump?task_id=", "", ""},
      {"DumpSubmit", [](auto& c, auto& x) { return Outcome(c.DumpSubmitWithResponse(x, "r1")); },
       "POST " + kBranchRepo + "/dump", "", ""},
      {"PrepareGarbageCollectionCommitsAsync",
       [](auto& c, auto& x) { return Outcome(c.PrepareGarbageCollectionCommitsAsyncWithResponse(x, "r1")); },
       "POST " + kBranchRepo + "/gc/prepare_commits/async", "", ""},
      {"PrepareGarbageCollectionCommitsStatus with an empty id",
       [](auto& c, auto& x) { return Outcome(c.PrepareGarbageCollectionCommitsStatusWithResponse(x, "r1", {})); },
       "GET " + kBranchRepo + "/gc/prepare_commits/status?id=", "", ""},
      {"PrepareGarbageCollectionCommitsStatus",
       [](auto& c, auto& x) {
         // The same id "t 1" was a path segment in the commit status row, where it became t%25201.
         // Here it is a query value and becomes t+1.
         return Outcome(c.PrepareGarbageCollectionCommitsStatusWithResponse(x, "r1", {.Id = "t 1"}));
       },
       "GET " + kBranchRepo + "/gc/prepare_commits/status?id=t+1", "", ""},
      {"DeleteRepositoryMetadata",
       [](auto& c, auto& x) {
         // This DELETE carries a JSON body, so both its content type and its bytes are checked.
         // The following row leaves Keys unset and expects null, which the server can tell apart
         // from an empty list.
         return Outcome(c.DeleteRepositoryMetadataWithResponse(x, "r1", {.Keys = std::vector<std::string>{"a"}}));
       },
       "DELETE " + kBranchRepo + "/metadata", "application/json", R"({"keys":["a"]})"},
      {"DeleteRepositoryMetadata keys never set",
       [](auto& c, auto& x) { return Outcome(c.DeleteRepositoryMetadataWithResponse(x, "r1", {})); },
       "DELETE " + kBranchRepo + "/metadata", "application/json", R"({"keys":null})"},
      {"GetMetaRange", [](auto& c, auto& x) { return Outcome(c.GetMetaRangeWithResponse(x, "r1", "mr1")); },
       "GET " + kBranchRepo + "/metadata/meta_range/mr1", "", ""},
      {"GetRange with a slash", [](auto& c, auto& x) { return Outcome(c.GetRangeWithResponse(x, "r1", "a/b")); },
       "GET " + kBranchRepo + "/metadata/range/a%252Fb", "", ""},
  });
}

// Each row pairs a call with the status codes the operation declares. Six operations list no
// success code: ResetBranch, RevertBranch, ImportCancel, UploadObjectPreflight,
// UpdateObjectUserMetadata and DeleteRepositoryMetadata. Their callers have to read success from
// the status code, as no typed field will hold it. The arguments are throwaway values, since only
// the answer matters here. When an operation gains or loses a code, its list changes with it.
TEST_F(OperationTableTest, BranchObjectAndMaintenanceAnswersLandInTheirDeclaredFields) {
  ExpectDeclaredAnswers({
      {"ResetBranch",
       [](auto& c, auto& x) { return Outcome(c.ResetBranchWithResponse(x, "r", "b", {})); },
       {400, 401, 403, 404}},
      {"CherryPick",
       [](auto& c, auto& x) { return Outcome(c.CherryPickWithResponse(x, "r", "b", {})); },
       {201, 400, 401, 403, 404, 409}},
      {"RevertBranch",
       [](auto& c, auto& x) { return Outcome(c.RevertBranchWithResponse(x, "r", "b", {})); },
       {400, 401, 403, 404, 409}},
      {"CommitAsyncStatus",
       [](auto& c, auto& x) { return Outcome(c.CommitAsyncStatusWithResponse(x, "r", "b", "i")); },
       {200, 400, 401, 403, 404, 409, 412, 501}},
      {"ImportStatus",
       [](auto& c, auto& x) { return Outcome(c.ImportStatusWithResponse(x, "r", "b", {})); },
       {200, 400, 401, 404}},
      {"ImportCancel",
       [](auto& c, auto& x) { return Outcome(c.ImportCancelWithResponse(x, "r", "b", {})); },
       {400, 401, 403, 404, 409}},
      {"ImportStart",
       [](auto& c, auto& x) { return Outcome(c.ImportStartWithResponse(x, "r", "b", {})); },
       {202, 400, 401, 403, 404}},
      {"StageObject",
       [](auto& c, auto& x) { return Outcome(c.StageObjectWithResponse(x, "r", "b", {}, {})); },
       {201, 400, 401, 403, 404}},
      {"CopyObject",
       [](auto& c, auto& x) { return Outcome(c.CopyObjectWithResponse(x, "r", "b", {}, {})); },
       {201, 400, 401, 403, 404}},
      {"DeleteObjects",
       [](auto& c, auto& x) { return Outcome(c.DeleteObjectsWithResponse(x, "r", "b", {}, {})); },
       {200, 400, 401, 403, 404}},
      {"UploadObjectPreflight",
       [](auto& c, auto& x) { return Outcome(c.UploadObjectPreflightWithResponse(x, "r", "b", {})); },
       {400, 401, 403, 404}},
      {"UpdateObjectUserMetadata",
       [](auto& c, auto& x) { return Outcome(c.UpdateObjectUserMetadataWithResponse(x, "r", "b", {}, {})); },
       {400, 401, 404}},
      {"UploadPart",
       [](auto& c, auto& x) { return Outcome(c.UploadPartWithResponse(x, "r", "b", "u", 1, {}, {})); },
       {200, 400, 401, 404}},
      {"DumpStatus",
       [](auto& c, auto& x) { return Outcome(c.DumpStatusWithResponse(x, "r", {})); },
       {200, 400, 401, 404}},
      {"DumpSubmit", [](auto& c, auto& x) { return Outcome(c.DumpSubmitWithResponse(x, "r")); }, {202, 400, 401, 404}},
      {"PrepareGarbageCollectionCommitsAsync",
       [](auto& c, auto& x) { return Outcome(c.PrepareGarbageCollectionCommitsAsyncWithResponse(x, "r")); },
       {202, 400, 401, 403, 404}},
      {"PrepareGarbageCollectionCommitsStatus",
       [](auto& c, auto& x) { return Outcome(c.PrepareGarbageCollectionCommitsStatusWithResponse(x, "r", {})); },
       {200, 400, 401, 403, 404}},
      {"DeleteRepositoryMetadata",
       [](auto& c, auto& x) { return Outcome(c.DeleteRepositoryMetadataWithResponse(x, "r", {})); },
       {400, 401}},
      {"GetMetaRange",
       [](auto& c, auto& x) { return Outcome(c.GetMetaRangeWithResponse(x, "r", "m")); },
       {200, 400, 401, 404}},
      {"GetRange", [](auto& c, auto& x) { return Outcome(c.GetRangeWithResponse(x, "r", "g")); }, {200, 400, 401, 404}},
  });
}

// Each answer is handed to the server before the call that is to receive it, so a Respond and the
// call after it move together. The accepted answers are paired with near misses that must fail the
// whole decode.
TEST_F(OperationTableTest, BranchObjectAndMaintenanceAnswersDecode) {
  // The task state stands at the top level of the commit state, beside the commit once there is one.
  server.Respond({200,
                  "OK",
                  {{"Content-Type", "application/json"}},
                  R"({"completed":false,"error":{"message":"busy"},"status_code":409,"task_id":"t1",)"
                  R"("update_time":"2024-05-01T10:00:00Z"})"});
  auto status = client->CommitAsyncStatusWithResponse(ctx, "r1", "main", "t1");
  // The error is read only when the result holds no value, because a successful result has none to
  // give. If the call succeeded but JSON200 is missing, the message stays empty.
  ASSERT_TRUE(status && status->JSON200) << (status ? "" : status.error().Message());
  // This reference points into status, so it is to be read before status is assigned the next
  // answer below.
  const auto& task = status->JSON200->AsyncTaskStatus;
  EXPECT_FALSE(task.Completed);
  EXPECT_EQ(task.Error.value().Message, "busy");
  // The 409 belongs to the task and comes from the body; the HTTP answer that carries it is a 200.
  EXPECT_EQ(task.StatusCode, 409);
  EXPECT_EQ(task.TaskId, "t1");
  // The body has no "result" key, which must leave Result empty and not hold a blank commit.
  EXPECT_FALSE(status->JSON200->Result);
  server.Respond({200,
                  "OK",
                  {{"Content-Type", "application/json"}},
                  R"({"completed":true,"result":{"id":"c9","parents":["c8"]}})"});
  status = client->CommitAsyncStatusWithResponse(ctx, "r1", "main", "t1");
  ASSERT_TRUE(status && status->JSON200);
  EXPECT_EQ(status->JSON200->Result.value().Id, "c9");
  // 4294967296 is two to the power of 32, and its lower 32 bits are all zero. A decoder that
  // merely cut the number down would store 0 and report success, so the call has to fail instead.
  server.Respond({200, "OK", {{"Content-Type", "application/json"}}, R"({"status_code":4294967296})"});
  EXPECT_FALSE(client->CommitAsyncStatusWithResponse(ctx, "r1", "main", "t1")) << "a status code beyond 32 bits";

  // An explicit null for update_time is accepted, unlike the malformed time in the second import
  // answer.
  server.Respond({200,
                  "OK",
                  {{"Content-Type", "application/json"}},
                  R"({"completed":true,"ingested_objects":12,"commit":{"id":"c1"},"update_time":null})"});
  auto import = client->ImportStatusWithResponse(ctx, "r1", "main", {.Id = "abc"});
  ASSERT_TRUE(import && import->JSON200) << (import ? "" : import.error().Message());
  EXPECT_EQ(import->JSON200->IngestedObjects, 12);
  EXPECT_EQ(import->JSON200->Commit.value().Id, "c1");
  // Neither key is in the answer, so both fields must be unset even though the import is complete.
  EXPECT_FALSE(import->JSON200->Error || import->JSON200->MetarangeId);
  // "12:00" has neither a date nor a zone. One bad field rejects the whole answer, although
  // "completed" on its own would decode.
  server.Respond({200, "OK", {{"Content-Type", "application/json"}}, R"({"completed":true,"update_time":"12:00"})"});
  EXPECT_FALSE(client->ImportStatusWithResponse(ctx, "r1", "main", {.Id = "abc"})) << "a time that is not RFC 3339";

  server.Respond({204, "No Content", {}, ""});
  auto cancelled = client->ImportCancelWithResponse(ctx, "r1", "main", {.Id = "abc"});
  ASSERT_TRUE(cancelled);
  // An empty Outcome means that no typed record was filled, which is right for a 204 without
  // content. The status code on the next line is then the only sign of success.
  EXPECT_EQ(Outcome(cancelled), "");
  EXPECT_EQ(cancelled->StatusCode(), 204);

  // The request as a whole succeeds with 200 while single objects fail, so a caller has to look
  // through Errors even after a success. The second entry leaves out its path on purpose.
  server.Respond(
      {200,
       "OK",
       {{"Content-Type", "application/json"}},
       R"({"errors":[{"message":"denied","path":"a","status_code":403},{"message":"gone","status_code":404}]})"});
  auto deleted = client->DeleteObjectsWithResponse(ctx, "r1", "main", {}, {});
  ASSERT_TRUE(deleted && deleted->JSON200);
  const auto& errors = deleted->JSON200->Errors.value();
  // The size is asserted, not just expected, because the lines below index both entries and a
  // shorter list would be read out of bounds.
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].Path, "a");
  // Path is optional within an entry: a missing key leaves it unset and does not turn it into an
  // empty string.
  EXPECT_FALSE(errors[1].Path);
  EXPECT_EQ(errors[1].StatusCode, 404);

  server.Respond(
      {200, "OK", {{"Content-Type", "application/json"}}, R"({"presigned_url":"https://b.s3/x?partNumber=7"})"});
  auto part = client->UploadPartWithResponse(ctx, "r1", "main", "u1", 7, {.Path = "p"}, {});
  ASSERT_TRUE(part && part->JSON200);
  EXPECT_EQ(part->JSON200->PresignedUrl, "https://b.s3/x?partNumber=7");

  // A dump's error is text, a task's error an object.
  server.Respond(
      {200,
       "OK",
       {{"Content-Type", "application/json"}},
       R"({"done":true,"error":"failed","id":"t1","refs":{"branches_meta_range_id":"b"},"update_time":"2024-05-01T10:00:00Z"})"});
  auto dump = client->DumpStatusWithResponse(ctx, "r1", {.TaskId = "t1"});
  ASSERT_TRUE(dump && dump->JSON200) << (dump ? "" : dump.error().Message());
  EXPECT_EQ(dump->JSON200->Error, "failed");
  EXPECT_EQ(dump->JSON200->Refs.value().BranchesMetaRangeId, "b");
  // An object where the dump expects text fails the call. The preparation status below is tested
  // the other way round, with text where it expects an object.
  server.Respond({200, "OK", {{"Content-Type", "application/json"}}, R"({"done":true,"error":{"message":"failed"}})"});
  EXPECT_FALSE(client->DumpStatusWithResponse(ctx, "r1", {.TaskId = "t1"}));
  // The error and the result arrive in one answer and both must decode; the record does not treat
  // them as alternatives.
  server.Respond(
      {200,
       "OK",
       {{"Content-Type", "application/json"}},
       R"({"completed":true,"error":{"message":"failed"},"task_id":"t1","update_time":"2024-05-01T10:00:00Z",)"
       R"("result":{"gc_addresses_location":"a","gc_commits_location":"c","run_id":"run1"}})"});
  auto preparation = client->PrepareGarbageCollectionCommitsStatusWithResponse(ctx, "r1", {.Id = "t1"});
  ASSERT_TRUE(preparation && preparation->JSON200) << (preparation ? "" : preparation.error().Message());
  EXPECT_EQ(preparation->JSON200->Error.value().Message, "failed");
  EXPECT_EQ(preparation->JSON200->Result.value().RunId, "run1");
  // Result can be dereferenced directly here because value() on the line above has already proved
  // that it is present.
  EXPECT_FALSE(preparation->JSON200->Result->GcCommitsPresignedUrl);
  server.Respond({200, "OK", {{"Content-Type", "application/json"}}, R"({"completed":true,"error":"failed"})"});
  EXPECT_FALSE(client->PrepareGarbageCollectionCommitsStatusWithResponse(ctx, "r1", {.Id = "t1"}));

  server.Respond({200, "OK", {{"Content-Type", "application/json"}}, R"({"location":"s3://b/_meta/mr1"})"});
  auto range = client->GetMetaRangeWithResponse(ctx, "r1", "mr1");
  ASSERT_TRUE(range && range->JSON200);
  EXPECT_EQ(range->JSON200->Location, "s3://b/_meta/mr1");

  // 202 is a declared code of DumpSubmit and the body is valid JSON, so the text/plain header is
  // the only thing that keeps the record empty.
  server.Respond({202, "Accepted", {{"Content-Type", "text/plain"}}, R"({"id":"t1"})"});
  auto submitted = client->DumpSubmitWithResponse(ctx, "r1");
  ASSERT_TRUE(submitted);
  EXPECT_EQ(Outcome(submitted), "") << "without a JSON content type nothing is decoded";
}

}  // namespace
}  // namespace vexmor::api::apigen::optables
