/*
 * Checks what the adapter asks of STS when it vends credentials for a set of objects, and what it
 * makes of the answer. Make builds an adapter whose STS client points at the recording server
 * sts_; a test sets the answer with Respond before calling GetStorageCredentials, then compares
 * the returned map or error with the form body that sts_ recorded. Field decodes that body. The
 * session policy is compared as exact text, so the order of its actions and resources matters. One
 * test calls buildTablePolicy directly and needs no server.
 */
#include <gtest/gtest.h>

// Settings records are written with only the fields a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "pkg/block/s3/adapter.h"
#include "pkg/logging/capture_test_util.h"
#include "test/httptest/recording_server.h"
#include "test/httptest/sigv4_oracle.h"

namespace vexmor::block::s3 {
namespace {

using test::httptest::CannedResponse;
using test::httptest::RecordingServer;

// The Expiration is 1700000000 seconds after the Unix epoch, which is why the first test expects
// 1700000000000 as the expiry in milliseconds.
constexpr const char* kAnswer =
    "<AssumeRoleResponse><AssumeRoleResult><Credentials><AccessKeyId>ASIAVEND</AccessKeyId>"
    "<SecretAccessKey>vended-secret</SecretAccessKey><SessionToken>vended-token</SessionToken>"
    "<Expiration>2023-11-14T22:13:20Z</Expiration></Credentials></AssumeRoleResult></AssumeRoleResponse>";

// The form field name of a recorded STS call, decoded.
std::string Field(const std::string& body, const std::string& name) {
  auto start = body.find(name + "=");
  // A marker instead of an empty string keeps a missing field apart from one sent with an empty
  // value.
  if (start == std::string::npos) return "<absent>";
  start += name.size() + 1;
  // For the last field find returns npos; npos - start is still larger than what is left, and
  // substr cuts it at the end of the body.
  const std::string value = body.substr(start, body.find('&', start) - start);
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    // The bound lets an escape at the very end through: for "%2F" alone, i is 0 and 0 + 2 < 3. A
    // '+' is copied as it stands, not read as a space.
    if (value[i] == '%' && i + 2 < value.size()) {
      out += static_cast<char>(std::stoi(value.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += value[i];
    }
  }
  return out;
}

class VendingTest : public ::testing::Test {
 protected:
  // The default endpoint and path style both come back as entries of the vended map. A test that
  // wants them left out passes "" and false.
  std::shared_ptr<Adapter> Make(params::S3CredentialsVending vending, std::string endpoint = "http://s3.local:9000",
                                bool path_style = true) {
    params::S3 s{.Region = "eu-west-1",
                 .Credentials = {"AKIDSIGNER", "signer-secret", ""},
                 .Endpoint = std::move(endpoint),
                 .ForcePathStyle = path_style,
                 .CredentialsVending = vending};
    // The STS client carries its own endpoint, region and key pair, so the AssumeRole call reaches
    // sts_ and its signature can be checked against AKIDSIGNER.
    auto sts = std::make_shared<aws::STSClient>(
        aws::STSOptions{.Region = "eu-west-1",
                        .Endpoint = sts_.URL(),
                        .Credentials = aws::StaticProvider({"AKIDSIGNER", "signer-secret", ""}),
                        .HTTP = nullptr,
                        .Clock = nullptr});
    auto adapter = NewAdapter(ctx_, s, {WithDiscoverBucketRegion(false), WithSTSClient(sts)});
    // ASSERT_TRUE would not compile in a function that returns a value, so a failed build is
    // recorded here and a null pointer is returned.
    EXPECT_TRUE(adapter) << adapter.error().Message();
    return adapter.value_or(nullptr);
  }
  static ObjectPointer Obj(const std::string& ns, const std::string& id) {
    return {"", ns, id, IdentifierTypeRelative};
  }

  Context ctx_;
  RecordingServer sts_;
};

TEST_F(VendingTest, ScopedCredentialsForTablesAndFilesOfOneBucket) {
  sts_.Respond({200, "OK", {}, kAnswer});
  auto adapter = Make({.RoleARN = "arn:aws:iam::1:role/vend", .SessionDuration = {}, .ExternalID = "ext"});
  // Declared outside the block below so that the result and the text outlive the log capture,
  // which ends with that block.
  Result<std::map<std::string, std::string>> creds;
  std::string logged_text;
  {
    // Captures from debug level up, so the checks for leaked secrets cover the debug lines too.
    logging::testutil::CapturedLines logged("debug", "text");
    creds = adapter->GetStorageCredentials(
        ctx_, {Obj("s3://bucket", "tables/t1/"), Obj("s3://bucket", "data/f.parquet")}, AccessModeRead);
    for (const auto& line : logged.Capture().Lines()) logged_text += line + "\n";
  }
  ASSERT_TRUE(creds) << creds.error().Message();
  EXPECT_EQ(*creds, (std::map<std::string, std::string>{{"s3.access-key-id", "ASIAVEND"},
                                                        {"s3.secret-access-key", "vended-secret"},
                                                        {"s3.session-token", "vended-token"},
                                                        {"client.region", "eu-west-1"},
                                                        {"s3.session-token-expires-at-ms", "1700000000000"},
                                                        {"s3.endpoint", "http://s3.local:9000"},
                                                        {"s3.path-style-access", "true"}}));
  const std::string policy = R"({"Version":"2012-10-17","Statement":[{"Effect":"Allow","Action":["s3:GetObject"],)"
                             R"("Resource":["arn:aws:s3:::bucket/tables/t1/*","arn:aws:s3:::bucket/data/f.parquet"]},)"
                             R"({"Effect":"Allow","Action":["s3:ListBucket"],"Resource":["arn:aws:s3:::bucket"],)"
                             R"("Condition":{"StringLike":{"s3:prefix":["tables/t1/*"]}}}]})";
  auto reqs = sts_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(Field(reqs[0].body, "Action"), "AssumeRole");
  EXPECT_EQ(Field(reqs[0].body, "RoleArn"), "arn:aws:iam::1:role/vend");
  EXPECT_EQ(Field(reqs[0].body, "RoleSessionName"), "vexmor-iceberg-vending");
  // The case leaves SessionDuration at zero, which goes out as one hour.
  EXPECT_EQ(Field(reqs[0].body, "DurationSeconds"), "3600");
  EXPECT_EQ(Field(reqs[0].body, "ExternalId"), "ext");
  EXPECT_EQ(Field(reqs[0].body, "Policy"), policy);
  EXPECT_EQ(test::httptest::CheckSigV4(reqs[0], {"AKIDSIGNER", "signer-secret", "eu-west-1", "sts"}), "ok");
  // This match proves that the capture saw the vending log line; without it the two searches for
  // secrets would also pass on an empty log.
  EXPECT_NE(logged_text.find("Vending scoped storage credentials with inline session policy"), std::string::npos);
  EXPECT_EQ(logged_text.find("vended-secret"), std::string::npos) << logged_text;
  EXPECT_EQ(logged_text.find("vended-token"), std::string::npos) << logged_text;
}

TEST_F(VendingTest, PolicyEscapesWildcardsAndGrantsWritesOnRequest) {
  auto policy = buildTablePolicy("b", {"/t/a*b?$/", "x<y&z>"}, AccessModeReadWrite);
  ASSERT_TRUE(policy);
  EXPECT_EQ(*policy,
            R"({"Version":"2012-10-17","Statement":[{"Effect":"Allow","Action":["s3:GetObject","s3:PutObject",)"
            R"("s3:DeleteObject","s3:AbortMultipartUpload","s3:ListMultipartUploadParts"],)"
            R"("Resource":["arn:aws:s3:::b/t/a${*}b${?}${$}/*","arn:aws:s3:::b/x\u003cy\u0026z\u003e"]},)"
            R"({"Effect":"Allow","Action":["s3:ListBucket"],"Resource":["arn:aws:s3:::b"],)"
            R"("Condition":{"StringLike":{"s3:prefix":["t/a${*}b${?}${$}/*"]}}}]})");
}

TEST_F(VendingTest, DurationsEndpointsAndFailures) {
  struct Case {
    std::string name;
    std::chrono::nanoseconds duration;
    CannedResponse answer;
    std::vector<ObjectPointer> objs;
    std::string want_error;  // empty: success
    std::string want_duration;
  };
  const CannedResponse ok{200, "OK", {}, kAnswer};
  const std::vector<ObjectPointer> one{Obj("s3://bucket/p", "k")};
  // Five minutes is 300 seconds and is sent as 900, while twelve hours goes out unchanged as
  // 43200. The last two answers have status 200 and must still fail, because credentials are
  // missing in whole or in part.
  const std::vector<Case> cases = {
      {"short duration raised to the minimum", std::chrono::minutes(5), ok, one, "", "900"},
      {"long duration kept", std::chrono::hours(12), ok, one, "", "43200"},
      {"no objects", {}, ok, {}, "s3 error: no objects to vend credentials for", "<none>"},
      {"two buckets",
       {},
       ok,
       {Obj("s3://bucket", "a"), Obj("s3://other", "b")},
       R"(s3 error: all objects must share a bucket ("other" != "bucket"))",
       "<none>"},
      {"refused",
       {},
       {403, "Forbidden", {}, "<ErrorResponse><Error><Code>AccessDenied</Code></Error></ErrorResponse>"},
       one,
       "assume role for credentials vending: ",
       "3600"},
      {"no credentials",
       {},
       {200, "OK", {}, "<AssumeRoleResponse><AssumeRoleResult/></AssumeRoleResponse>"},
       one,
       "s3 error: empty STS response",
       "3600"},
      {"incomplete",
       {},
       {200,
        "OK",
        {},
        "<AssumeRoleResponse><AssumeRoleResult><Credentials><AccessKeyId>A</AccessKeyId></Credentials>"
        "</AssumeRoleResult></AssumeRoleResponse>"},
       one,
       "s3 error: STS returned incomplete credentials",
       "3600"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sts_.Respond(c.answer);
    // All cases share sts_ and its list of requests grows, so the count taken here tells whether
    // this case sent one.
    const size_t before = sts_.Requests().size();
    // With no endpoint and no path style set, the success branch below can check that neither
    // entry is in the map.
    auto adapter = Make({.RoleARN = "arn:r", .SessionDuration = c.duration}, "", false);
    auto creds = adapter->GetStorageCredentials(ctx_, c.objs, AccessModeRead);
    const auto reqs = sts_.Requests();
    // The size check also guards back(), which must not be called on an empty list.
    EXPECT_EQ(reqs.size() > before ? Field(reqs.back().body, "DurationSeconds") : "<none>", c.want_duration);
    if (c.want_error.empty()) {
      ASSERT_TRUE(creds) << creds.error().Message();
      EXPECT_FALSE(creds->contains("s3.endpoint"));
      EXPECT_FALSE(creds->contains("s3.path-style-access"));
      continue;
    }
    ASSERT_FALSE(creds);
    // Just the start is compared, since the refused case goes on with the error from STS.
    EXPECT_TRUE(creds.error().Message().starts_with(c.want_error)) << creds.error().Message();
    if (c.want_error.starts_with("s3 error")) {
      EXPECT_TRUE(errors::Is(creds.error(), ErrS3));
    }
  }

  // An adapter built without CredentialsVending must answer with a distinct error that callers can
  // test for.
  auto plain = NewAdapter(ctx_, params::S3{.Region = "r", .Credentials = {"a", "b", ""}});
  ASSERT_TRUE(plain);
  auto none = (*plain)->GetStorageCredentials(ctx_, one, AccessModeRead);
  ASSERT_FALSE(none);
  EXPECT_TRUE(errors::Is(none.error(), ErrOperationNotSupported));
}

}  // namespace
}  // namespace vexmor::block::s3
