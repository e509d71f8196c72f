// The object, diff, commit, merge, staging, pre-signed multipart and garbage-collection preparation
// operations of the generated client: one golden table of requests per family, the answers each
// operation declares, and the answers that depart from the pattern.

#include "pkg/api/apigen/golden_testing.h"
#include "pkg/api/apiruntime/json.h"

namespace vexmor::api::apigen::optables {
namespace {

// The trailing r is the repository id, so the calls in the request tables have to pass "r" as
// their repository argument for the targets to match.
const std::string kObjectRepo = "/api/v1/repositories/r";

TEST_F(OperationTableTest, ObjectReadRequests) {
  // Includes the GET verb and ends in a slash, so a row appends the encoded ref directly. The
  // metadata rows lie outside /refs and build their own target.
  const std::string refs = "GET " + kObjectRepo + "/refs/";
  // path is sent even when it was not given, as path=, while the optional parameters of
  // ListObjects vanish together with the question mark.
  ExpectRequests({
      {"GetObject sends an empty path",
       [](auto& c, auto& x) { return Outcome(c.GetObjectWithResponse(x, "r", "main", {})); },
       refs + "main/objects?path=", "", ""},
      {"GetObject with presign, a path with a slash and a ref with a slash",
       [](auto& c, auto& x) {
         // The same character is escaped by its position: the slash of the ref feat/x is in the
         // path and becomes %252F, the slash of a/b c is in the query and becomes %2F, with the
         // space as a plus.
         return Outcome(c.GetObjectWithResponse(x, "r", "feat/x", {.Path = "a/b c", .Presign = false}));
       },
       refs + "feat%252Fx/objects?path=a%2Fb+c&presign=false", "", ""},
      {"ListObjects without parameters",
       [](auto& c, auto& x) { return Outcome(c.ListObjectsWithResponse(x, "r", "main", {})); },
       refs + "main/objects/ls", "", ""},
      {"ListObjects every parameter, sent by name",
       [](auto& c, auto& x) {
         // The initialiser has to follow the declaration, which starts with UserMetadata and
         // Presign, while the query is sorted and puts those two last. Presign is false and still
         // sent, since it was set.
         return Outcome(c.ListObjectsWithResponse(
             x, "r", "main",
             {.UserMetadata = true, .Presign = false, .After = "a", .Amount = 5, .Delimiter = "/", .Prefix = "p/"}));
       },
       refs + "main/objects/ls?after=a&amount=5&delimiter=%2F&prefix=p%2F&presign=false&user_metadata=true", "", ""},
      {"StatObject path first, then the flags",
       [](auto& c, auto& x) {
         // A ref of ".." would be swallowed by URL normalisation, together with the segment before
         // it, so it goes out as %252E%252E. Despite the declaration order, presign comes before
         // user_metadata in the query.
         return Outcome(c.StatObjectWithResponse(x, "r", "..", {.Path = "x", .UserMetadata = false, .Presign = true}));
       },
       refs + "%252E%252E/objects/stat?path=x&presign=true&user_metadata=false", "", ""},
      {"GetMetadataObject repository, type, id",
       [](auto& c, auto& x) { return Outcome(c.GetMetadataObjectWithResponse(x, "r", "range", "a b", {})); },
       "GET " + kObjectRepo + "/metadata/object/range/a%2520b", "", ""},
      {"GetMetadataObject with presign false",
       [](auto& c, auto& x) {
         // The type and the id are separate path segments, in that order; swapping two string
         // arguments would still compile, which is why the expected path uses different values for
         // them.
         return Outcome(c.GetMetadataObjectWithResponse(x, "r", "meta_range", "m", {.Presign = false}));
       },
       "GET " + kObjectRepo + "/metadata/object/meta_range/m?presign=false", "", ""},
  });
}

TEST_F(OperationTableTest, ObjectWriteRequests) {
  // Holds no method because the DELETE and POST rows share it.
  const std::string objects = kObjectRepo + "/branches/main/objects";
  ExpectRequests({
      {"DeleteObject only path",
       [](auto& c, auto& x) { return Outcome(c.DeleteObjectWithResponse(x, "r", "main", {.Path = "a/b.txt"})); },
       "DELETE " + objects + "?path=a%2Fb.txt", "", ""},
      {"DeleteObject with both flags",
       [](auto& c, auto& x) {
         // NoTombstone is false and still sent. Sorted by name, force and no_tombstone come ahead
         // of path, although Path is declared first.
         return Outcome(
             c.DeleteObjectWithResponse(x, "r", "main", {.Path = "a/b.txt", .Force = true, .NoTombstone = false}));
       },
       "DELETE " + objects + "?force=true&no_tombstone=false&path=a%2Fb.txt", "", ""},
      {"UploadObjectWithBody the caller's stream and content type",
       [](auto& c, auto& x) {
         // The boundary in the content type has to match the one in the bytes, and the client
         // takes both from the caller without building a form itself. storageClass keeps its camel
         // case in the query and sorts after path.
         return Outcome(
             c.UploadObjectWithBodyWithResponse(x, "r", "main", {.Path = "p", .StorageClass = "GLACIER", .Force = true},
                                                "multipart/form-data; boundary=b", apiruntime::BytesBody("--b--")));
       },
       "POST " + objects + "?force=true&path=p&storageClass=GLACIER", "multipart/form-data; boundary=b", "--b--"},
  });
}

TEST_F(OperationTableTest, HeaderParametersAreSetOnceAfterTheContentType) {
  // One answer serves the four calls below. A 204 without a content type is not decoded, so each
  // call succeeds with no record and Outcome gives an empty string.
  server.Respond({204, "No Content", {}, ""});
  // The calls are checked later by position, got[0] to got[3], so inserting or moving one shifts
  // the indexes below.
  ASSERT_EQ(Outcome(client->GetObjectWithResponse(ctx, "r", "main",
                                                  {.Path = "p", .Range = "bytes=0-9", .IfNoneMatch = "\"e\""})),
            "");
  // This upload sets both conditional headers next to a caller's content type, which shows that
  // adding them does not disturb Content-Type.
  ASSERT_EQ(Outcome(client->UploadObjectWithBodyWithResponse(ctx, "r", "main",
                                                             {.Path = "p", .IfNoneMatch = "*", .IfMatch = "m"},
                                                             "text/plain", apiruntime::BytesBody("x"))),
            "");
  ASSERT_EQ(Outcome(client->LinkPhysicalAddressWithResponse(ctx, "r", "main", {.Path = "p", .IfMatch = "m"}, {})), "");
  // The last call sets no header parameter and serves as the control for the two absence checks at
  // the end.
  ASSERT_EQ(Outcome(client->GetObjectWithResponse(ctx, "r", "main", {.Path = "p"})), "");
  const auto got = server.Requests();
  // The count is asserted before indexing, and it would also reveal a call that was sent twice.
  ASSERT_EQ(got.size(), 4u);
  // Collects every value sent under a header name, so a header set twice gives two entries and
  // fails the comparison with a one-element vector. Reading a single value would hide the
  // duplicate.
  auto values = [](const test::httptest::RecordedRequest& r, std::string_view name) {
    std::vector<std::string> out;
    for (const auto& [k, v] : r.headers) {
      // The received name is brought to canonical case before comparing, so a differently cased
      // duplicate is counted as well. The name argument is compared as it is and must be passed in
      // canonical form, such as If-None-Match.
      if (apiruntime::CanonicalHeaderKey(k) == name) out.push_back(v);
    }
    return out;
  };
  EXPECT_EQ(values(got[0], "Range"), std::vector<std::string>{"bytes=0-9"});
  // The quotes belong to the entity tag and have to reach the server unchanged.
  EXPECT_EQ(values(got[0], "If-None-Match"), std::vector<std::string>{"\"e\""});
  EXPECT_EQ(values(got[1], "If-None-Match"), std::vector<std::string>{"*"});
  EXPECT_EQ(values(got[1], "If-Match"), std::vector<std::string>{"m"});
  EXPECT_EQ(got[1].Header("Content-Type"), "text/plain");
  EXPECT_EQ(values(got[2], "If-Match"), std::vector<std::string>{"m"});
  // The call set If-Match alone, so an unset neighbour must not appear, not even with an empty
  // value.
  EXPECT_FALSE(got[2].HasHeader("If-None-Match"));
  EXPECT_EQ(got[2].Header("Content-Type"), "application/json");
  EXPECT_FALSE(got[3].HasHeader("Range")) << "an unset header parameter is not sent";
  EXPECT_FALSE(got[3].HasHeader("If-None-Match"));
}

TEST_F(OperationTableTest, DiffCommitAndMergeRequests) {
  // AllowEmpty is false but set, so allow_empty is written; in the message-only commit it is unset
  // and missing.
  CommitCreation full{.AllowEmpty = false, .Date = 1700000000, .Force = true, .Message = "m"};
  full.Metadata.emplace().Set("b", "2");
  full.Metadata->Set("a", "<&>");
  Merge merge{.Message = "m", .SquashMerge = true, .Strategy = "source-wins"};
  // The metadata record is present without entries, which gives "metadata":{}; left unset, the key
  // would be missing, as in the row with nothing set.
  merge.Metadata.emplace();
  // In the merge paths the source ref follows /refs and the destination follows /merge, so "dev"
  // and "main" cannot be swapped unnoticed. The task id of the status call is a path argument, and
  // "t 1" becomes t%25201.
  ExpectRequests({
      {"DiffBranch without parameters",
       [](auto& c, auto& x) { return Outcome(c.DiffBranchWithResponse(x, "r", "main", {})); },
       "GET " + kObjectRepo + "/branches/main/diff", "", ""},
      {"DiffBranch as the walk asks",
       [](auto& c, auto& x) {
         // After and Delimiter are set to "" and therefore sent as after= and delimiter=, unlike
         // in the row without parameters.
         return Outcome(
             c.DiffBranchWithResponse(x, "r", "main", {.After = "", .Amount = 1000, .Prefix = "a b", .Delimiter = ""}));
       },
       "GET " + kObjectRepo + "/branches/main/diff?after=&amount=1000&delimiter=&prefix=a+b", "", ""},
      {"DiffRefs left then right, every parameter",
       [](auto& c, auto& x) {
         // The left ref stands before /diff and the right one after it. Only the left contains a
         // slash here, so a swap would move %252F to the other side.
         return Outcome(c.DiffRefsWithResponse(x, "r", "a/b", "c",
                                               {.After = "x",
                                                .Amount = 1,
                                                .Prefix = "p",
                                                .Delimiter = "/",
                                                .Type = "two_dot",
                                                .IncludeRightStats = true}));
       },
       "GET " + kObjectRepo +
           "/refs/a%252Fb/diff/c?after=x&amount=1&delimiter=%2F&include_right_stats=true&prefix=p&type=two_dot",
       "", ""},
      {"Commit with only a message",
       [](auto& c, auto& x) { return Outcome(c.CommitWithResponse(x, "r", "main", {}, {.Message = "m"})); },
       "POST " + kObjectRepo + "/branches/main/commits", "application/json", R"({"message":"m"})"},
      {"Commit every field, source metarange in the query",
       [full](auto& c, auto& x) {
         // SourceMetarange belongs to the parameters and goes into the query; it does not appear
         // in the JSON body beside the commit fields.
         return Outcome(c.CommitWithResponse(x, "r", "main", {.SourceMetarange = "mr"}, full));
       },
       "POST " + kObjectRepo + "/branches/main/commits?source_metarange=mr", "application/json",
       R"({"allow_empty":false,"date":1700000000,"force":true,"message":"m","metadata":{"a":"\u003c\u0026\u003e","b":"2"}})"},
      {"MergeIntoBranch with nothing set",
       [](auto& c, auto& x) { return Outcome(c.MergeIntoBranchWithResponse(x, "r", "dev", "main", {})); },
       "POST " + kObjectRepo + "/refs/dev/merge/main", "application/json", "{}"},
      {"MergeIntoBranch force false and empty metadata",
       [merge](auto& c, auto& x) {
         // A by-value capture is const inside the lambda, so the record is copied before Force is
         // changed. The async row below captures merge separately and still has no force key.
         Merge m = merge;
         m.Force = false;
         return Outcome(c.MergeIntoBranchWithResponse(x, "r", "dev", "main", m));
       },
       "POST " + kObjectRepo + "/refs/dev/merge/main", "application/json",
       R"({"force":false,"message":"m","metadata":{},"squash_merge":true,"strategy":"source-wins"})"},
      {"MergeIntoBranchAsync with a slash in the source",
       [merge](auto& c, auto& x) {
         // The source ref is double-encoded to feat%252Fx. The path is that of the synchronous
         // merge with /async appended, and the body has the same shape.
         return Outcome(c.MergeIntoBranchAsyncWithResponse(x, "r", "feat/x", "main", merge));
       },
       "POST " + kObjectRepo + "/refs/feat%252Fx/merge/main/async", "application/json",
       R"({"message":"m","metadata":{},"squash_merge":true,"strategy":"source-wins"})"},
      {"MergeIntoBranchAsyncWithBody",
       [](auto& c, auto& x) {
         return Outcome(c.MergeIntoBranchAsyncWithBodyWithResponse(x, "r", "dev", "main", "text/plain",
                                                                   apiruntime::BytesBody("raw")));
       },
       "POST " + kObjectRepo + "/refs/dev/merge/main/async", "text/plain", "raw"},
      {"MergeIntoBranchAsyncStatus repository, source, destination, id",
       [](auto& c, auto& x) { return Outcome(c.MergeIntoBranchAsyncStatusWithResponse(x, "r", "dev", "main", "t 1")); },
       "GET " + kObjectRepo + "/refs/dev/merge/main/async/t%25201/status", "", ""},
      {"CommitAsync with only a message",
       [](auto& c, auto& x) { return Outcome(c.CommitAsyncWithResponse(x, "r", "main", {}, {.Message = "m"})); },
       "POST " + kObjectRepo + "/branches/main/commits/async", "application/json", R"({"message":"m"})"},
      {"CommitAsync every field, source metarange in the query",
       [full](auto& c, auto& x) {
         // Path ending aside, the synchronous and asynchronous commits have to send identical
         // requests for the same arguments, so a change to the commit body must be made in both
         // expected texts.
         return Outcome(c.CommitAsyncWithResponse(x, "r", "main", {.SourceMetarange = "mr"}, full));
       },
       "POST " + kObjectRepo + "/branches/main/commits/async?source_metarange=mr", "application/json",
       R"({"allow_empty":false,"date":1700000000,"force":true,"message":"m","metadata":{"a":"\u003c\u0026\u003e","b":"2"}})"},
      {"CommitAsyncWithBody",
       [](auto& c, auto& x) {
         // An empty SourceMetarange is set and yields source_metarange=, also when the body is
         // supplied as bytes.
         return Outcome(c.CommitAsyncWithBodyWithResponse(x, "r", "main", {.SourceMetarange = ""}, "text/plain",
                                                          apiruntime::BytesBody("raw")));
       },
       "POST " + kObjectRepo + "/branches/main/commits/async?source_metarange=", "text/plain", "raw"},
  });
}

TEST_F(OperationTableTest, StagingAndPresignedMultipartRequests) {
  const std::string staging = kObjectRepo + "/branches/main/staging";
  // presigned_url is an exception among the unset fields: it is written as null, whereas
  // presigned_url_expiry, content_type and user_metadata are omitted.
  StagingMetadata link{.Checksum = "e", .SizeBytes = 3, .Staging = {.PhysicalAddress = "s3://b/k"}};
  // Taken as a copy, so the additions below leave link with its required fields only.
  StagingMetadata full = link;
  full.ContentType = "text/csv";
  full.Staging.PresignedUrl = "https://h/k?X-Amz-Signature=s";
  full.Staging.PresignedUrlExpiry = 60;
  full.UserMetadata.emplace().Set("k", "v");
  // UploadPartFrom is a nested struct in C++ but not in the JSON: its physical_address is written
  // at the top level, beside copy_source. It also comes first there, so the body is not in
  // alphabetical order.
  UploadPartCopyFrom copy{.UploadPartFrom = {.PhysicalAddress = "s3://b/k"},
                          .CopySource = {.Path = "src", .Ref = "main", .Repository = "r0"}};
  UploadPartCopyFrom ranged = copy;
  // Set on the copy alone. The range is written between path and ref inside copy_source, and
  // without it the key is missing.
  ranged.CopySource.Range = "bytes=0-99";
  ExpectRequests({
      {"GetPhysicalAddress only path",
       [](auto& c, auto& x) { return Outcome(c.GetPhysicalAddressWithResponse(x, "r", "main", {.Path = "p"})); },
       "GET " + staging + "/backing?path=p", "", ""},
      {"GetPhysicalAddress presign false",
       [](auto& c, auto& x) {
         return Outcome(c.GetPhysicalAddressWithResponse(x, "r", "main", {.Path = "p", .Presign = false}));
       },
       "GET " + staging + "/backing?path=p&presign=false", "", ""},
      {"LinkPhysicalAddress required fields, presigned_url always written",
       [link](auto& c, auto& x) {
         // The path goes in the query and the record in the body, so this PUT carries both a
         // parameter and JSON.
         return Outcome(c.LinkPhysicalAddressWithResponse(x, "r", "main", {.Path = "p"}, link));
       },
       "PUT " + staging + "/backing?path=p", "application/json",
       R"({"checksum":"e","size_bytes":3,"staging":{"physical_address":"s3://b/k","presigned_url":null}})"},
      {"LinkPhysicalAddress every field",
       [full](auto& c, auto& x) {
         return Outcome(c.LinkPhysicalAddressWithResponse(x, "r", "main", {.Path = "p"}, full));
       },
       "PUT " + staging + "/backing?path=p", "application/json",
       R"({"checksum":"e","content_type":"text/csv","size_bytes":3,"staging":{"physical_address":"s3://b/k",)"
       R"("presigned_url":"https://h/k?X-Amz-Signature=s","presigned_url_expiry":60},"user_metadata":{"k":"v"}})"},
      {"CreatePresignMultipartUpload without parts",
       [](auto& c, auto& x) {
         // An empty path is still sent as path=, and the POST has neither a body nor a content
         // type.
         return Outcome(c.CreatePresignMultipartUploadWithResponse(x, "r", "main", {.Path = ""}));
       },
       "POST " + staging + "/pmpu?path=", "", ""},
      {"CreatePresignMultipartUpload parts before path",
       [](auto& c, auto& x) {
         return Outcome(c.CreatePresignMultipartUploadWithResponse(x, "r", "main", {.Path = "p", .Parts = 20}));
       },
       "POST " + staging + "/pmpu?parts=20&path=p", "", ""},
      {"CompletePresignMultipartUpload without metadata and content type",
       [](auto& c, auto& x) {
         // The upload id is a path argument, so u/1 becomes u%252F1. Parts left unset are written
         // as null, not omitted and not as [].
         return Outcome(c.CompletePresignMultipartUploadWithResponse(x, "r", "main", "u/1", {.Path = "p"},
                                                                     {.PhysicalAddress = "s3://b/k"}));
       },
       "PUT " + staging + "/pmpu/u%252F1?path=p", "application/json",
       R"({"parts":null,"physical_address":"s3://b/k"})"},
      {"CompletePresignMultipartUpload every field",
       [](auto& c, auto& x) {
         // ContentType is set to "" and therefore written, while the previous row leaves it out.
         // The braces of a part fill its etag first and its number second, so {"e1", 1} becomes
         // {"etag":"e1","part_number":1}.
         CompletePresignMultipartUpload body{
             .ContentType = "", .Parts = std::vector<UploadPart>{{"e1", 1}, {"e2", 2}}, .PhysicalAddress = "s3://b/k"};
         body.UserMetadata.emplace();
         return Outcome(c.CompletePresignMultipartUploadWithResponse(x, "r", "main", "u", {.Path = "p"}, body));
       },
       "PUT " + staging + "/pmpu/u?path=p", "application/json",
       R"({"content_type":"","parts":[{"etag":"e1","part_number":1},{"etag":"e2","part_number":2}],)"
       R"("physical_address":"s3://b/k","user_metadata":{}})"},
      {"AbortPresignMultipartUpload",
       [](auto& c, auto& x) {
         // This DELETE carries a JSON body, which holds the physical address; dropping the body
         // for the sake of the method would lose it.
         return Outcome(c.AbortPresignMultipartUploadWithResponse(x, "r", "main", "u", {.Path = "p"},
                                                                  {.PhysicalAddress = "s3://b/k"}));
       },
       "DELETE " + staging + "/pmpu/u?path=p", "application/json", R"({"physical_address":"s3://b/k"})"},
      {"UploadPartCopy part number in decimal, no range",
       [copy](auto& c, auto& x) {
         // The part number is an integer argument that becomes a path segment in plain decimal, 7
         // here and 10000 in the next row, without padding or separators.
         return Outcome(c.UploadPartCopyWithResponse(x, "r", "main", "u", 7, {.Path = "p"}, copy));
       },
       "PUT " + staging + "/pmpu/u/parts/7/copy?path=p", "application/json",
       R"({"physical_address":"s3://b/k","copy_source":{"path":"src","ref":"main","repository":"r0"}})"},
      {"UploadPartCopy with a range",
       [ranged](auto& c, auto& x) {
         return Outcome(c.UploadPartCopyWithResponse(x, "r", "main", "u", 10000, {.Path = "p"}, ranged));
       },
       "PUT " + staging + "/pmpu/u/parts/10000/copy?path=p", "application/json",
       R"({"physical_address":"s3://b/k","copy_source":{"path":"src","range":"bytes=0-99","ref":"main","repository":"r0"}})"},
  });
}

TEST_F(OperationTableTest, GarbageCollectionPreparationRequests) {
  // The two preparations differ in their body: the first sends none and no content type, the
  // second sends {} even without a token. The wire path is spelled prepare_uncommited, which
  // differs from the operation's name and must not be derived from it.
  ExpectRequests({
      {"PrepareGarbageCollectionCommits without a body",
       [](auto& c, auto& x) { return Outcome(c.PrepareGarbageCollectionCommitsWithResponse(x, "r")); },
       "POST " + kObjectRepo + "/gc/prepare_commits", "", ""},
      {"PrepareGarbageCollectionUncommitted without a token",
       [](auto& c, auto& x) { return Outcome(c.PrepareGarbageCollectionUncommittedWithResponse(x, "r", {})); },
       "POST " + kObjectRepo + "/gc/prepare_uncommited", "application/json", "{}"},
      {"PrepareGarbageCollectionUncommitted with a token",
       [](auto& c, auto& x) {
         return Outcome(c.PrepareGarbageCollectionUncommittedWithResponse(x, "r", {.ContinuationToken = "t"}));
       },
       "POST " + kObjectRepo + "/gc/prepare_uncommited", "application/json", R"({"continuation_token":"t"})"},
  });
}

TEST_F(OperationTableTest, ObjectAndStagingAnswersLandInTheirDeclaredFields) {
  const UploadPartCopyFrom copy;
  // GetObject and GetMetadataObject list no 200, because their success is content and not a
  // record. GetObject alone has 410 and 416 in this table. Of the two calls that can end an
  // upload, completing declares 409 and aborting does not.
  ExpectDeclaredAnswers({
      {"GetObject",
       [](auto& c, auto& x) { return Outcome(c.GetObjectWithResponse(x, "r", "m", {})); },
       {400, 401, 404, 410, 416}},
      {"ListObjects",
       [](auto& c, auto& x) { return Outcome(c.ListObjectsWithResponse(x, "r", "m", {})); },
       {200, 400, 401, 404}},
      {"StatObject",
       [](auto& c, auto& x) { return Outcome(c.StatObjectWithResponse(x, "r", "m", {})); },
       {200, 400, 401, 404}},
      {"GetMetadataObject",
       [](auto& c, auto& x) { return Outcome(c.GetMetadataObjectWithResponse(x, "r", "t", "i", {})); },
       {400, 401, 404}},
      {"DeleteObject",
       [](auto& c, auto& x) { return Outcome(c.DeleteObjectWithResponse(x, "r", "b", {})); },
       {400, 401, 403, 404}},
      {"UploadObject",
       [](auto& c, auto& x) {
         // A null body is enough, since this table looks at the answer and not at what was sent.
         return Outcome(c.UploadObjectWithBodyWithResponse(x, "r", "b", {}, "text/plain", nullptr));
       },
       {201, 400, 401, 403, 404, 412, 501}},
      {"GetPhysicalAddress",
       [](auto& c, auto& x) { return Outcome(c.GetPhysicalAddressWithResponse(x, "r", "b", {})); },
       {200, 400, 401, 404}},
      {"LinkPhysicalAddress",
       [](auto& c, auto& x) { return Outcome(c.LinkPhysicalAddressWithResponse(x, "r", "b", {}, {})); },
       {200, 400, 401, 403, 404, 409, 412, 501}},
      {"CreatePresignMultipartUpload",
       [](auto& c, auto& x) { return Outcome(c.CreatePresignMultipartUploadWithResponse(x, "r", "b", {})); },
       {201, 400, 401, 404}},
      {"CompletePresignMultipartUpload",
       [](auto& c, auto& x) { return Outcome(c.CompletePresignMultipartUploadWithResponse(x, "r", "b", "u", {}, {})); },
       {200, 400, 401, 404, 409}},
      {"AbortPresignMultipartUpload",
       [](auto& c, auto& x) { return Outcome(c.AbortPresignMultipartUploadWithResponse(x, "r", "b", "u", {}, {})); },
       {400, 401, 404}},
      {"UploadPartCopy",
       [copy](auto& c, auto& x) { return Outcome(c.UploadPartCopyWithResponse(x, "r", "b", "u", 1, {}, copy)); },
       {400, 401, 404}},
  });
}

TEST_F(OperationTableTest, DiffCommitMergeAndPreparationAnswersLandInTheirDeclaredFields) {
  // The asynchronous forms declare 202 and 501 but neither 409 nor 412, while the synchronous ones
  // declare 409 and 412. For a merge started asynchronously those two statuses belong to the
  // status call, whose row lists them. A commit answers 201 and a merge 200.
  ExpectDeclaredAnswers({
      {"DiffBranch",
       [](auto& c, auto& x) { return Outcome(c.DiffBranchWithResponse(x, "r", "b", {})); },
       {200, 400, 401, 404}},
      {"DiffRefs",
       [](auto& c, auto& x) { return Outcome(c.DiffRefsWithResponse(x, "r", "a", "b", {})); },
       {200, 400, 401, 404}},
      {"Commit",
       [](auto& c, auto& x) { return Outcome(c.CommitWithResponse(x, "r", "b", {}, {})); },
       {201, 400, 401, 403, 404, 409, 412}},
      {"MergeIntoBranch",
       [](auto& c, auto& x) { return Outcome(c.MergeIntoBranchWithResponse(x, "r", "a", "b", {})); },
       {200, 400, 401, 403, 404, 409, 412}},
      {"MergeIntoBranchAsync",
       [](auto& c, auto& x) { return Outcome(c.MergeIntoBranchAsyncWithResponse(x, "r", "a", "b", {})); },
       {202, 400, 401, 403, 404, 501}},
      {"MergeIntoBranchAsyncStatus",
       [](auto& c, auto& x) { return Outcome(c.MergeIntoBranchAsyncStatusWithResponse(x, "r", "a", "b", "i")); },
       {200, 400, 401, 403, 404, 409, 412, 501}},
      {"CommitAsync",
       [](auto& c, auto& x) { return Outcome(c.CommitAsyncWithResponse(x, "r", "b", {}, {})); },
       {202, 400, 401, 403, 404, 501}},
      {"PrepareGarbageCollectionCommits",
       [](auto& c, auto& x) { return Outcome(c.PrepareGarbageCollectionCommitsWithResponse(x, "r")); },
       {201, 400, 401, 403, 404}},
      {"PrepareGarbageCollectionUncommitted",
       [](auto& c, auto& x) { return Outcome(c.PrepareGarbageCollectionUncommittedWithResponse(x, "r", {})); },
       {201, 400, 401, 403, 404}},
  });
}

// The answers whose record is not an Error where the pattern would expect one, and the statuses the
// shared table does not send.
TEST_F(OperationTableTest, ConflictsCarryTheirOperationsRecords) {
  // The body has keys for more than one record type, so this one answer can serve three
  // operations. Each decoder picks the keys it knows and ignores the rest.
  server.Respond(
      {409, "Conflict", {{"Content-Type", "application/json"}}, R"({"presigned_url":"u","reference":"ref"})"});
  // Empty parameters and an empty record are enough, as the server answers 409 whatever is sent.
  auto link = client->LinkPhysicalAddressWithResponse(ctx, "r", "b", {}, {});
  ASSERT_TRUE(link && link->JSON409);
  EXPECT_EQ(link->JSON409->PresignedUrl, "u");
  auto complete = client->CompletePresignMultipartUploadWithResponse(ctx, "r", "b", "u", {}, {});
  ASSERT_TRUE(complete && complete->JSON409);
  EXPECT_EQ(complete->JSON409->PresignedUrl, "u");
  // The same bytes now fill a merge record, where reference is the key that counts and
  // presigned_url is skipped.
  auto merge = client->MergeIntoBranchWithResponse(ctx, "r", "a", "b", {});
  ASSERT_TRUE(merge && merge->JSON409);
  EXPECT_EQ(merge->JSON409->Reference, "ref");
  // The state of a merge task reports a conflict as an error, not as the merge's outcome.
  server.Respond(
      {409, "Conflict", {{"Content-Type", "application/json"}}, R"({"message":"conflict","reference":"ref"})"});
  // The body carries both a message and a reference, as either record type would accept it; the
  // check on Message shows which of the two the status call uses.
  auto merge_state = client->MergeIntoBranchAsyncStatusWithResponse(ctx, "r", "a", "b", "t1");
  ASSERT_TRUE(merge_state && merge_state->JSON409);
  EXPECT_EQ(merge_state->JSON409->Message, "conflict");
  server.Respond(
      {200,
       "OK",
       {{"Content-Type", "application/json"}},
       R"({"completed":true,"task_id":"t1","update_time":"2024-05-01T10:00:00Z","result":{"reference":"c9"}})"});
  // The variable is reused, so the 409 record checked above is gone from here on.
  merge_state = client->MergeIntoBranchAsyncStatusWithResponse(ctx, "r", "a", "b", "t1");
  ASSERT_TRUE(merge_state && merge_state->JSON200) << (merge_state ? "" : merge_state.error().Message());
  // completed is a top-level key in the JSON, yet it is decoded into the nested AsyncTaskStatus
  // struct, while result is a field of the answer itself.
  EXPECT_TRUE(merge_state->JSON200->AsyncTaskStatus.Completed);
  EXPECT_EQ(merge_state->JSON200->Result.value().Reference, "c9");

  // The status text is empty here, and the code alone selects the record. This answer serves the
  // commit, the upload and the diff below.
  server.Respond({412, "", {{"Content-Type", "application/json"}}, R"({"message":"hook"})"});
  auto commit = client->CommitWithResponse(ctx, "r", "b", {}, {});
  ASSERT_TRUE(commit && commit->JSON412);
  EXPECT_EQ(commit->JSON412->Message, "hook");
  auto upload = client->UploadObjectWithBodyWithResponse(ctx, "r", "b", {}, "text/plain", nullptr);
  ASSERT_TRUE(upload && upload->JSON412);
  // DiffBranch has no field for 412, so the same body that filled JSON412 twice falls through to
  // the default record.
  auto diff = client->DiffBranchWithResponse(ctx, "r", "b", {});
  ASSERT_TRUE(diff && diff->JSONDefault) << "a status DiffBranch does not declare";

  server.Respond({416, "", {{"Content-Type", "application/json"}}, R"({"message":"range"})"});
  auto get = client->GetObjectWithResponse(ctx, "r", "b", {});
  ASSERT_TRUE(get && get->JSON416);
  EXPECT_EQ(get->JSON416->Message, "range");
}

TEST_F(OperationTableTest, ObjectContentIsNeverDecodedOnSuccess) {
  // The body is not JSON and the content type says so, which keeps the decoder away from it.
  server.Respond({206, "Partial Content", {{"Content-Type", "application/octet-stream"}}, "bytes"});
  auto got = client->GetObjectWithResponse(ctx, "r", "b", {.Path = "p", .Range = "bytes=0-4"});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Body, "bytes");
  // SetFields names the record fields that were filled. An empty text proves that the 206 did not
  // fill the default record either.
  EXPECT_EQ(SetFields(*got), "");
  EXPECT_EQ(got->StatusCode(), 206);
  // An object that happens to be JSON is an error record to the typed call; the raw call is untouched.
  server.Respond({200, "OK", {{"Content-Type", "application/json"}}, "[1,2]"});
  // A JSON content type sends the answer to the default record, and the array [1,2] does not fit a
  // record, so the whole call fails despite the 200. Code that fetches objects which may be JSON
  // has to use the raw call.
  EXPECT_FALSE(client->GetObjectWithResponse(ctx, "r", "b", {}));
  auto raw = client->GetObject(ctx, "r", "b", {});
  ASSERT_TRUE(raw);
  // The raw call leaves reading and closing the body to its caller. The pointer comes from get(),
  // so the response keeps ownership and raw has to outlive the read.
  auto body = apiruntime::ReadAllAndClose((*raw)->body.get());
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, "[1,2]");
}

TEST(ObjectRecords, FreeKeyRecordsAndStagingLocationRoundTrip) {
  // The key extra has no matching field and is ignored, so a server can add keys without breaking
  // this decoder.
  auto stats = apiruntime::DecodeJSON<ObjectStats>(
      R"({"checksum":"c","metadata":{"a":"1"},"mtime":5,"path":"p","path_type":"object","physical_address":"s3://b/k",)"
      R"("physical_address_expiry":99,"size_bytes":3,"extra":true})");
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->Metadata->Get("a"), std::optional<std::string>("1"));
  EXPECT_EQ(stats->PhysicalAddressExpiry, 99);
  EXPECT_FALSE(stats->ContentType);
  auto loc = apiruntime::DecodeJSON<StagingLocation>(R"({"presigned_url":null})");
  ASSERT_TRUE(loc);
  // A null decodes to unset, the mirror of the null that an unset presigned_url is written as.
  EXPECT_FALSE(loc->PresignedUrl);
  StagingMetadata_UserMetadata m;
  // This result is true when something went wrong, the opposite of the call results above. A
  // number is refused as a value for k; it is not converted to the string "1".
  const ::vexmor::Error err = m.UnmarshalJSON(R"({"k":1})");
  ASSERT_TRUE(err);
  // Only the beginning is fixed, since the rest of the message comes from the underlying decoder.
  EXPECT_TRUE(err.Message().starts_with("error unmarshaling field k: ")) << err.Message();
  CompletePresignMultipartUpload_UserMetadata u;
  u.Set("b", "2");
  u.Set("a", "1");
  // value_or turns a failed encoding into "", which then shows up as a mismatch instead of an
  // access to a missing value. The keys are sorted although b was set first.
  EXPECT_EQ(u.MarshalJSON().value_or(""), R"({"a":"1","b":"2"})");
  // A record that was never filled encodes as {} and not as null, which is why a present but empty
  // metadata field shows up in the request bodies.
  EXPECT_EQ(CommitOverrides_Metadata{}.MarshalJSON().value_or(""), "{}");
  // Looking up a key in a record without entries gives no value and is not an error, so callers
  // need not test for entries first.
  EXPECT_EQ(Merge_Metadata{}.Get("x"), std::nullopt);
}

}  // namespace
}  // namespace vexmor::api::apigen::optables
