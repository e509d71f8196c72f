#include "platform/aws/sigv4.h"

#include <gtest/gtest.h>

namespace vexmor::aws {
namespace {

Time At(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  return std::chrono::sys_days{std::chrono::year{y} / std::chrono::month{mo} / std::chrono::day{d}} +
         std::chrono::hours{h} + std::chrono::minutes{mi} + std::chrono::seconds{s};
}

const Credentials kSuiteCreds{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", ""};
const Credentials kS3DocCreds{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", ""};
const std::string kEmpty(kEmptyPayloadHash);

// Published examples: the signature test suite (service "service") and the IAM and S3 examples of
// the AWS documentation. Each request lists the headers as the example signs them.
TEST(SigV4, PublishedHeaderSignatures) {
  struct Case {
    std::string name;
    SigningRequest req;
    Scope scope;
    Credentials creds;
    std::string signature;
  };
  const Scope suite{"us-east-1", "service", At(2015, 8, 30, 12, 36, 0)};
  const Scope s3doc{"us-east-1", "s3", At(2013, 5, 24, 0, 0, 0)};
  const Pairs suite_headers{{"Host", "example.amazonaws.com"}, {"X-Amz-Date", "20150830T123600Z"}};
  const std::vector<Case> cases{
      {"get-vanilla",
       {"GET", "/", {}, suite_headers, kEmpty},
       suite,
       kSuiteCreds,
       "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
      {"get-vanilla-query-order-key-case",
       {"GET", "/", {{"Param2", "value2"}, {"Param1", "value1"}}, suite_headers, kEmpty},
       suite,
       kSuiteCreds,
       "b97d918cfa904a5beff61c982a1b6f458b799221646efd99d3219ec94cdf2500"},
      {"get-vanilla-empty-query-key",
       {"GET", "/", {{"Param1", "value1"}}, suite_headers, kEmpty},
       suite,
       kSuiteCreds,
       "a67d582fa61cc504c4bae71f336f98b97f1ea3c7a6bfe1b6e45aec72011b9aeb"},
      {"post-vanilla",
       {"POST", "/", {}, suite_headers, kEmpty},
       suite,
       kSuiteCreds,
       "5da7c1a2acd57cee7505fc6676e4e544621c30862966e37dddb68e92efbe5d6b"},
      {"iam-list-users",
       {"GET",
        "/",
        {{"Action", "ListUsers"}, {"Version", "2010-05-08"}},
        {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"},
         {"Host", "iam.amazonaws.com"},
         {"X-Amz-Date", "20150830T123600Z"}},
        kEmpty},
       {"us-east-1", "iam", At(2015, 8, 30, 12, 36, 0)},
       kSuiteCreds,
       "5d672d79c15b13162d9279b0855cfba6789a8edb4c82c400e06b5924a6f2b5d7"},
      {"s3-get-object-range",
       {"GET",
        "/test.txt",
        {},
        {{"Host", "examplebucket.s3.amazonaws.com"},
         {"Range", "bytes=0-9"},
         {"x-amz-content-sha256", kEmpty},
         {"x-amz-date", "20130524T000000Z"}},
        kEmpty},
       s3doc,
       kS3DocCreds,
       "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
      {"s3-put-object",
       {"PUT",
        "/test%24file.text",
        {},
        {{"Host", "examplebucket.s3.amazonaws.com"},
         {"Date", "Fri, 24 May 2013 00:00:00 GMT"},
         {"x-amz-date", "20130524T000000Z"},
         {"x-amz-storage-class", "REDUCED_REDUNDANCY"},
         {"x-amz-content-sha256", "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072"}},
        "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072"},
       s3doc,
       kS3DocCreds,
       "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
      {"s3-get-bucket-lifecycle",
       {"GET",
        "/",
        {{"lifecycle", ""}},
        {{"Host", "examplebucket.s3.amazonaws.com"},
         {"x-amz-date", "20130524T000000Z"},
         {"x-amz-content-sha256", kEmpty}},
        kEmpty},
       s3doc,
       kS3DocCreds,
       "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
      {"s3-list-objects",
       {"GET",
        "/",
        {{"max-keys", "2"}, {"prefix", "J"}},
        {{"Host", "examplebucket.s3.amazonaws.com"},
         {"x-amz-date", "20130524T000000Z"},
         {"x-amz-content-sha256", kEmpty}},
        kEmpty},
       s3doc,
       kS3DocCreds,
       "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Signature(c.req, c.scope, c.creds), c.signature) << c.name << "\n" << CanonicalRequest(c.req);
  }
}

TEST(SigV4, PublishedIntermediateValues) {
  const Scope iam{"us-east-1", "iam", At(2015, 8, 30, 12, 36, 0)};
  EXPECT_EQ(SigningKeyHex(kSuiteCreds.SecretAccessKey, iam),
            "c4afb1cc5771d871763a393e44b703571b55cc28424d1a5e86da6ed3c154a4b9");
  SigningRequest req{"GET", "/", {}, {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", "20150830T123600Z"}}, kEmpty};
  EXPECT_EQ(CanonicalRequest(req),
            "GET\n/\n\nhost:example.amazonaws.com\nx-amz-date:20150830T123600Z\n\nhost;x-amz-date\n" + kEmpty);
}

TEST(SigV4, PublishedPresignedURL) {
  SigningRequest req{
      "GET", "/test.txt", {}, {{"Host", "examplebucket.s3.amazonaws.com"}}, std::string(kUnsignedPayload)};
  const std::string query =
      PresignQuery(req, {"us-east-1", "s3", At(2013, 5, 24, 0, 0, 0)}, kS3DocCreds, std::chrono::seconds(86400));
  EXPECT_EQ(query,
            "X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130524%2Fus-east-1%2Fs3%"
            "2Faws4_request&X-Amz-Date=20130524T000000Z&X-Amz-Expires=86400&X-Amz-SignedHeaders=host&X-Amz-"
            "Signature=aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404");
}

TEST(SigV4, HeaderSigningAddsDateHashAndTokenAndKeepsSecretsOutOfTheHeader) {
  SigningRequest req{"GET", "/b/k", {}, {{"Host", "127.0.0.1:9000"}}, kEmpty};
  const Credentials creds{"AKID", "SECRETKEY", "SESSIONTOKEN"};
  const std::string auth = SignHeaders(req, {"us-east-1", "s3", At(2024, 1, 2, 3, 4, 5)}, creds, true);
  EXPECT_TRUE(
      auth.starts_with("AWS4-HMAC-SHA256 Credential=AKID/20240102/us-east-1/s3/aws4_request, "
                       "SignedHeaders=host;x-amz-content-sha256;x-amz-date;x-amz-security-token, "
                       "Signature="))
      << auth;
  EXPECT_EQ(auth.find("SECRETKEY"), std::string::npos);
  EXPECT_EQ(req.headers.back(), (std::pair<std::string, std::string>{"x-amz-security-token", "SESSIONTOKEN"}));
}

TEST(SigV4, URIEncodeKeepsOnlyUnreservedAndOptionallySlash) {
  EXPECT_EQ(URIEncode("a b/c~d_e-f.g$+=&", true), "a%20b/c~d_e-f.g%24%2B%3D%26");
  EXPECT_EQ(URIEncode("a/b", false), "a%2Fb");
  EXPECT_EQ(URIEncode("\xc3\xa9", false), "%C3%A9");
}

}  // namespace
}  // namespace vexmor::aws
