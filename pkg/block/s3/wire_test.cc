// The S3 adapter against a recording loopback server, for what s3rver cannot show: part copies,
// aborted uploads, one-byte ranges, service errors, paged and versioned listings. Each case pins
// the request as it goes out and the adapter's reading of a canned answer.

#include <gtest/gtest.h>

// Settings records are written with only the fields a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <unistd.h>

#include <cstdlib>
#include <map>

#include <fmt/chrono.h>

#include "pkg/block/s3/adapter.h"
#include "test/httptest/recording_server.h"

namespace vexmor::block::s3 {
namespace {

using test::httptest::CannedResponse;
using test::httptest::RecordedRequest;
using test::httptest::RecordingServer;

// Gives each test a fresh server and an adapter pointed at it, so recorded requests are counted
// from zero.
class S3WireTest : public ::testing::Test {
 protected:
  void SetUp() override {
    params::S3 s;
    s.Region = "us-east-1";
    s.Endpoint = server_.URL();
    // Path style puts the bucket into the request target, as in "/bucket/ns/k", which is the form
    // the tests compare.
    s.ForcePathStyle = true;
    s.Credentials = {"AKID", "SECRET", ""};
    // The tests expect exact request counts, so a repeated request would make them fail.
    s.MaxRetries = 1;
    auto adapter = NewAdapter(ctx_, s, {WithDiscoverBucketRegion(false)});
    // A fatal failure in SetUp keeps gtest from running the test body, so the tests can use
    // adapter_ without a null check.
    ASSERT_TRUE(adapter) << adapter.error().Message();
    adapter_ = *adapter;
  }
  // The namespace carries a path of its own, so the id "k" stands for the key "ns/k" in "bucket".
  static ObjectPointer Obj(const std::string& id) { return {"sid", "s3://bucket/ns", id, IdentifierTypeRelative}; }
  static CannedResponse Xml(std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
    return {200, "OK", std::move(headers), std::move(body)};
  }

  Context ctx_;
  RecordingServer server_;
  std::shared_ptr<Adapter> adapter_;
};

TEST_F(S3WireTest, PartCopiesSendTheSourceAndRangeAndReadTheETag) {
  // This one answer serves both copies below; each needs an ETag in it to succeed.
  server_.Respond(
      Xml("<CopyPartResult><ETag>\"etag-1\"</ETag></CopyPartResult>", {{"x-amz-server-side-encryption", "AES256"}}));
  // A full identifier with a version id: the slash in "a/b" must go out as "a%2Fb", while the
  // slashes of the key stay as they are.
  const ObjectPointer versioned{"src-sid", "s3://bucket/ns", "s3://bucket/ns/src?versionId=a/b", IdentifierTypeFull};
  auto whole = adapter_->UploadCopyPart(ctx_, versioned, Obj("dst"), "up1", 3);
  ASSERT_TRUE(whole) << whole.error().Message();
  EXPECT_EQ(whole->ETag, "etag-1");
  // The server sends the header name in lower case, and the adapter files it under its canonical
  // spelling. Callers must look it up in that form.
  EXPECT_EQ(whole->ServerSideHeader.at("X-Amz-Server-Side-Encryption"), std::vector<std::string>{"AES256"});
  // Both ends of the range are inclusive, so 0 to 99 copies 100 bytes.
  auto range = adapter_->UploadCopyPartRange(ctx_, Obj("src"), Obj("dst"), "up1", 4, 0, 99);
  ASSERT_TRUE(range) << range.error().Message();

  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "PUT");
  EXPECT_EQ(reqs[0].target, "/bucket/ns/dst?partNumber=3&uploadId=up1");
  EXPECT_EQ(reqs[0].Header("x-amz-copy-source"), "bucket/ns/src?versionId=a%2Fb");
  // A copy of the whole source must leave the range header out.
  EXPECT_FALSE(reqs[0].HasHeader("x-amz-copy-source-range"));
  EXPECT_EQ(reqs[1].target, "/bucket/ns/dst?partNumber=4&uploadId=up1");
  EXPECT_EQ(reqs[1].Header("x-amz-copy-source"), "bucket/ns/src");
  EXPECT_EQ(reqs[1].Header("x-amz-copy-source-range"), "bytes=0-99");

  // The status is 200, yet a part without an ETag could not be named when the upload is completed,
  // so the adapter must report an error.
  server_.Respond(Xml("<CopyPartResult></CopyPartResult>"));
  auto no_etag = adapter_->UploadCopyPart(ctx_, Obj("src"), Obj("dst"), "up1", 5);
  ASSERT_FALSE(no_etag);
  EXPECT_TRUE(errors::Is(no_etag.error(), ErrMissingETag));
}

TEST_F(S3WireTest, AbortOneByteRangeAndRefusedCopy) {
  // An Error converts to true when it holds a failure, so EXPECT_FALSE means that the abort
  // succeeded.
  EXPECT_FALSE(adapter_->AbortMultiPartUpload(ctx_, Obj("k"), "up/1"));
  // The range 0 to 0 is one byte, not an empty range, and has to be sent as "bytes=0-0".
  server_.Respond({206, "Partial Content", {{"Content-Range", "bytes 0-0/10"}}, "A"});
  auto first = adapter_->GetRange(ctx_, Obj("k"), 0, 0);
  ASSERT_TRUE(first) << first.error().Message();
  // The first star opens the Result and the second the pointer to the reader inside it.
  EXPECT_EQ(ReadAll(**first).value(), "A");
  // The code InvalidRequest must become ErrInvalidCopyRequest, with the service's own message kept
  // after the prefix, so that callers can tell it from other failures.
  server_.Respond(
      {400, "Bad Request", {}, "<Error><Code>InvalidRequest</Code><Message>source too large</Message></Error>"});
  Error copy = adapter_->Copy(ctx_, Obj("big"), Obj("dst"));
  EXPECT_TRUE(errors::Is(copy, ErrInvalidCopyRequest));
  EXPECT_EQ(copy.Message(), "invalid copy request: source too large");

  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method, "DELETE");
  // The slash in the upload id is escaped, since it is a query value and not part of the path.
  EXPECT_EQ(reqs[0].target, "/bucket/ns/k?uploadId=up%2F1");
  EXPECT_EQ(reqs[1].Header("Range"), "bytes=0-0");
  EXPECT_EQ(reqs[2].Header("x-amz-copy-source"), "bucket/ns/big");
}

// s3rver has neither ListParts nor a paged ListMultipartUploads.
TEST_F(S3WireTest, MultipartListingsSendTheirMarkersAndReadThePages) {
  // The second, empty Part stands for a server that leaves fields out. It must still be counted as
  // a part and read as zeros.
  server_.Respond(
      Xml("<ListPartsResult><Part><PartNumber>2</PartNumber><ETag>\"p2\"</ETag><Size>5</Size>"
          "<LastModified>2024-01-02T03:04:05.000Z</LastModified></Part><Part/>"
          "<NextPartNumberMarker>2</NextPartNumberMarker><IsTruncated>true</IsTruncated>"
          "</ListPartsResult>"));
  auto parts = adapter_->ListParts(ctx_, Obj("k"), "up1", {.MaxParts = 1, .PartNumberMarker = "1"});
  ASSERT_TRUE(parts) << parts.error().Message();
  ASSERT_EQ(parts->Parts.size(), 2u);
  EXPECT_EQ(parts->Parts[0].ETag, "p2");
  EXPECT_EQ(parts->Parts[0].PartNumber, 2);
  EXPECT_EQ(parts->Parts[0].Size, 5);
  // Shows that the timestamp with fractional seconds was parsed, without pinning its value.
  EXPECT_NE(parts->Parts[0].LastModified, Time{});
  EXPECT_EQ(parts->Parts[1].PartNumber, 0) << "absent fields read as zero";
  EXPECT_EQ(parts->NextPartNumberMarker, "2");
  EXPECT_TRUE(parts->IsTruncated);

  // This answer has neither an IsTruncated nor an Owner element, so the checks below cover the
  // defaults: false and an empty optional.
  server_.Respond(
      Xml("<ListMultipartUploadsResult><Upload><Key>ns/a</Key><UploadId>u1</UploadId>"
          "<Initiator><ID>me</ID></Initiator></Upload><NextKeyMarker>ns/a</NextKeyMarker>"
          "<NextUploadIdMarker>u1</NextUploadIdMarker><MaxUploads>1</MaxUploads></ListMultipartUploadsResult>"));
  // The object pointer serves as a key prefix here: Obj("a") is sent as "ns/a", and the request
  // goes to the bucket itself.
  auto uploads =
      adapter_->ListMultipartUploads(ctx_, Obj("a"), {.MaxUploads = 1, .UploadIDMarker = "u0", .KeyMarker = "ns/0"});
  ASSERT_TRUE(uploads) << uploads.error().Message();
  ASSERT_EQ(uploads->Uploads.size(), 1u);
  EXPECT_EQ(uploads->Uploads[0].UploadId, "u1");
  EXPECT_EQ(uploads->Uploads[0].Initiator->ID, "me");
  EXPECT_FALSE(uploads->Uploads[0].Owner);
  EXPECT_EQ(uploads->NextKeyMarker, "ns/a");
  EXPECT_FALSE(uploads->IsTruncated);
  EXPECT_EQ(uploads->MaxUploads, 1);

  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The whole target is compared, so the order of the query parameters is pinned along with their
  // values.
  EXPECT_EQ(reqs[0].target, "/bucket/ns/k?uploadId=up1&max-parts=1&part-number-marker=1");
  EXPECT_EQ(reqs[1].target, "/bucket?uploads=&prefix=ns%2Fa&max-uploads=1&upload-id-marker=u0&key-marker=ns%2F0");
}

// Answers the walker's requests from a bucket of three keys listed two to a page, or, versioned,
// with old versions, a "null" version and a key whose latest version is a delete marker.
CannedResponse ListingAnswer(const RecordedRequest& r, const std::string& versioning) {
  // The versioning argument is either a status to report or, for "403" and "404", the HTTP error
  // to answer with. The leading '?' keeps the match to the first query parameter.
  if (r.target.find("?versioning") != std::string::npos) {
    if (versioning == "403") return {403, "Forbidden", {}, "<Error><Code>AccessDenied</Code></Error>"};
    if (versioning == "404") return {404, "Not Found", {}, "<Error><Code>NoSuchBucket</Code></Error>"};
    return {200, "OK", {}, "<VersioningConfiguration><Status>" + versioning + "</Status></VersioningConfiguration>"};
  }
  // Here data/a has a newer and an older version, data/b ends in a delete marker, and data/c has
  // the "null" id. A right walk yields data/a with its version id and data/c without one.
  if (r.target.find("?versions") != std::string::npos) {
    return {200,
            "OK",
            {},
            "<ListVersionsResult>"
            "<Version><Key>data/a</Key><VersionId>v2/x</VersionId><IsLatest>true</IsLatest><ETag>\"ea\"</ETag>"
            "<Size>3</Size><LastModified>2024-01-02T03:04:05.000Z</LastModified></Version>"
            "<Version><Key>data/a</Key><VersionId>v1</VersionId><IsLatest>false</IsLatest></Version>"
            "<DeleteMarker><Key>data/b</Key><VersionId>d1</VersionId><IsLatest>true</IsLatest></DeleteMarker>"
            "<Version><Key>data/b</Key><VersionId>v1</VersionId><IsLatest>false</IsLatest></Version>"
            "<Version><Key>data/c</Key><VersionId>null</VersionId><IsLatest>true</IsLatest></Version>"
            "<IsTruncated>false</IsTruncated></ListVersionsResult>"};
  }
  // The token is the one that the first page below hands out. This check has to come before the
  // fallback, or the walker would get the first page again and never reach an end.
  if (r.target.find("continuation-token=page2") != std::string::npos) {
    return {200,
            "OK",
            {},
            "<ListBucketResult><Contents><Key>data/c</Key><Size>1</Size></Contents>"
            "<IsTruncated>false</IsTruncated></ListBucketResult>"};
  }
  // The entry for data/b has neither ETag nor Size, so the walk also passes over an object with
  // absent fields.
  return {200,
          "OK",
          {},
          "<ListBucketResult><Contents><Key>data/a</Key><ETag>\"ea\"</ETag><Size>3</Size></Contents>"
          "<Contents><Key>data/b</Key></Contents><IsTruncated>true</IsTruncated>"
          "<NextContinuationToken>page2</NextContinuationToken></ListBucketResult>"};
}

TEST_F(S3WireTest, WalkerPagesResumesAndHandsOutLatestVersions) {
  struct Case {
    std::string versioning;
    std::vector<std::string> addresses;  // empty: the walk fails
    std::string list_request;            // the first listing's target
  };
  // "Suspended" and "403" must take the plain listing, "Enabled" the versioned one, and "404" must
  // fail before a listing is sent. The start key goes out as start-after in the first kind and as
  // key-marker in the second.
  const std::vector<Case> cases = {
      {"Suspended",
       {"s3://bucket/data/a", "s3://bucket/data/b", "s3://bucket/data/c"},
       "/bucket?list-type=2&max-keys=1000&prefix=data%2F&start-after=data%2F0"},
      {"403",
       {"s3://bucket/data/a", "s3://bucket/data/b", "s3://bucket/data/c"},
       "/bucket?list-type=2&max-keys=1000&prefix=data%2F&start-after=data%2F0"},
      {"Enabled",
       {"s3://bucket/data/a?versionId=v2%2Fx", "s3://bucket/data/c"},
       "/bucket?versions=&max-keys=1000&prefix=data%2F&key-marker=data%2F0"},
      {"404", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.versioning);
    // A server for each case keeps the request positions used below independent of the cases
    // before it.
    RecordingServer server;
    server.SetHandler([&](const RecordedRequest& r) { return ListingAnswer(r, c.versioning); });
    params::S3 s{
        .Region = "us-east-1", .Credentials = {"AKID", "SECRET", ""}, .Endpoint = server.URL(), .ForcePathStyle = true};
    auto adapter = NewAdapter(ctx_, s);
    ASSERT_TRUE(adapter);
    auto walker = (*adapter)->GetWalker("", {*ParseURI("s3://bucket/data/"), false});
    ASSERT_TRUE(walker);
    std::vector<ObjectStoreEntry> seen;
    // The canned pages ignore the start key "data/0", so its effect is checked in the request
    // target and not in the entries returned.
    Error err = (*walker)->Walk(ctx_, *ParseURI("s3://bucket/data/"), {.After = "data/0", .ContinuationToken = ""},
                                [&](const ObjectStoreEntry& e) {
                                  seen.push_back(e);
                                  // An empty Error tells the walker to go on.
                                  return Error();
                                });
    if (c.addresses.empty()) {
      ASSERT_TRUE(err);
      EXPECT_TRUE(err.Message().starts_with("check bucket versioning for bucket: ")) << err.Message();
      // The walk failed before its paging loop, so the mark still has the HasMore value set by the
      // constructor.
      EXPECT_TRUE((*walker)->Marker().HasMore);
      continue;
    }
    ASSERT_FALSE(err) << err.Message();
    std::vector<std::string> addresses;
    for (const auto& e : seen) addresses.push_back(e.Address);
    EXPECT_EQ(addresses, c.addresses);
    // The prefix "data/" ends in a slash and is therefore the base path in full, which leaves "a"
    // of "data/a".
    EXPECT_EQ(seen[0].RelativeKey, "a");
    EXPECT_EQ(seen[0].ETag, "ea");
    EXPECT_EQ(seen[0].Size, 3);
    // A finished walk replaces the mark with an empty one, which also drops HasMore.
    EXPECT_EQ((*walker)->Marker(), Mark{});
    auto reqs = server.Requests();
    // Request 0 is the versioning question and request 1 the first listing. The versioned walk
    // ends after that one page, so two is the least that can be asked for here.
    ASSERT_GE(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].target, c.list_request);
    // Three requests: the versioning question, the first page, and the page asked for with the
    // token "page2".
    if (c.versioning != "Enabled") {
      ASSERT_EQ(reqs.size(), 3u);
      EXPECT_NE(reqs[2].target.find("continuation-token=page2"), std::string::npos) << reqs[2].target;
    }
  }
}

// A pre-signed URL stops working with the credentials that signed it: with web-identity credentials
// that expire before the URL's own lifetime, the reported expiry is theirs.
TEST(S3PreSign, ExpiryFollowsWebIdentityCredentialsThatExpireSooner) {
  // Cut to whole seconds because the Expiration text below carries no fraction and the expiry is
  // later compared for equality.
  const auto now = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  // STS grants five minutes although thirty are asked for below, so the expiry reported must come
  // from the answer and not from the requested duration.
  const auto expires = now + std::chrono::minutes(5);
  RecordingServer sts;
  sts.Respond({200,
               "OK",
               {},
               fmt::format("<AssumeRoleWithWebIdentityResponse><AssumeRoleWithWebIdentityResult><Credentials>"
                           "<AccessKeyId>ASIA</AccessKeyId><SecretAccessKey>web-secret</SecretAccessKey>"
                           "<SessionToken>tok</SessionToken><Expiration>{:%FT%TZ}</Expiration></Credentials>"
                           "</AssumeRoleWithWebIdentityResult></AssumeRoleWithWebIdentityResponse>",
                           expires)});
  // mkstemp writes the final name over the X's, so this must be a writable array and not a pointer
  // to a literal.
  char token_file[] = "/tmp/web-token-XXXXXX";
  const int fd = ::mkstemp(token_file);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "jwt", 3), 3);
  ::close(fd);
  // The chain reads the process environment; these names are this test's alone.
  const std::map<std::string, std::string> env = {{"AWS_WEB_IDENTITY_TOKEN_FILE", token_file},
                                                  {"AWS_ROLE_ARN", "arn:aws:iam::1:role/r"},
                                                  {"AWS_ENDPOINT_URL_STS", sts.URL()}};
  // An empty optional records that a variable was not set, so that it can be removed again instead
  // of being left as an empty string.
  std::map<std::string, std::optional<std::string>> saved;
  // Keys or a profile from the environment could be picked ahead of the web identity, so both are
  // taken away while the adapter is built.
  for (const char* name : {"AWS_ACCESS_KEY_ID", "AWS_PROFILE"}) {
    const char* v = std::getenv(name);
    saved[name] = v != nullptr ? std::optional<std::string>(v) : std::nullopt;
    ::unsetenv(name);
  }
  for (const auto& [k, v] : env) {
    const char* old = std::getenv(k.c_str());
    saved[k] = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
    ::setenv(k.c_str(), v.c_str(), 1);
  }
  // A URL is signed locally, so nothing has to listen at this endpoint.
  params::S3 s{.Region = "us-east-1",
               .Endpoint = "http://127.0.0.1:1",
               .ForcePathStyle = true,
               .WebIdentity = params::S3WebIdentity{.SessionDuration = std::chrono::minutes(30),
                                                    .SessionExpiryWindow = std::chrono::minutes(1)}};
  auto adapter = NewAdapter(context::Background(), s, {WithDiscoverBucketRegion(false)});
  // The environment is put back before the adapter is checked, because a failed ASSERT returns at
  // once and would leave the changes to later tests.
  for (const auto& [k, v] : saved) {
    if (v) {
      ::setenv(k.c_str(), v->c_str(), 1);
    } else {
      ::unsetenv(k.c_str());
    }
  }
  ASSERT_TRUE(adapter) << adapter.error().Message();
  // The token file is removed after this call, not before, so it can still be read if the
  // credentials are fetched as late as the signing.
  auto url = (*adapter)->GetPreSignedURL(context::Background(), {"", "s3://bucket", "k", IdentifierTypeRelative},
                                         PreSignModeRead, "");
  ::unlink(token_file);
  ASSERT_TRUE(url) << url.error().Message();
  EXPECT_EQ(url->Expiry, expires);
  // The credential parameter starts with the access key id and a slash, escaped as %2F. Together
  // with the token check this shows that the STS credentials signed the URL.
  EXPECT_NE(url->URL.find("X-Amz-Credential=ASIA%2F"), std::string::npos);
  EXPECT_NE(url->URL.find("X-Amz-Security-Token=tok"), std::string::npos);
  // One exchange has to serve both building the adapter and signing. The thirty minutes of
  // SessionDuration go out as 1800 seconds.
  ASSERT_EQ(sts.Requests().size(), 1u);
  EXPECT_NE(sts.Requests()[0].body.find("DurationSeconds=1800"), std::string::npos);
}

}  // namespace
}  // namespace vexmor::block::s3
