#include <gtest/gtest.h>

#include "pkg/api/apiruntime/json.h"
#include "test/httptest/recording_server.h"
#include "tools/apigen/features.h"

namespace vexmor::apigen_features {
namespace {

using test::httptest::RecordingServer;

class FeaturesTest : public ::testing::Test {
 protected:
  void SetUp() override { client = NewClientWithResponses(server.URL()).value(); }
  RecordingServer server;
  std::shared_ptr<ClientWithResponses> client;
  Context ctx;
};

TEST_F(FeaturesTest, HeaderParametersAndARequiredEmptyQueryValue) {
  server.Respond({200, "OK", {{"Content-Type", "application/octet-stream"}}, "content"});
  auto r = client->GetThingWithResponse(ctx, 7, {.Path = "", .Range = "bytes=0-1", .IfNoneMatch = "*"});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Body, "content");
  EXPECT_FALSE(r->JSON404 || r->JSONDefault);
  ASSERT_TRUE(client->GetThingWithResponse(ctx, -1, {.Path = "a/b.txt", .Delimiter = "/"}));

  const auto got = server.Requests();
  EXPECT_EQ(got[0].target, "/things/7/objects?path=");
  EXPECT_EQ(got[0].Header("Range"), "bytes=0-1");
  EXPECT_EQ(got[0].Header("If-None-Match"), "*");
  EXPECT_EQ(got[1].target, "/things/-1/objects?delimiter=%2F&path=a%2Fb.txt");
  EXPECT_FALSE(got[1].HasHeader("Range"));

  server.Respond({500, "Internal Server Error", {{"Content-Type", "application/json"}}, R"({"message":"m"})"});
  r = client->GetThingWithResponse(ctx, 7, {});
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->JSONDefault);
  EXPECT_EQ(r->JSONDefault->Message, "m");
}

TEST_F(FeaturesTest, AnOperationWithoutJSONAnswersDecodesNothing) {
  server.Respond({404, "Not Found", {{"Content-Type", "application/json"}}, "{not json"});
  auto r = client->HeadThingWithResponse(ctx, 1, {.Path = "p"});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->StatusCode(), 404);
  EXPECT_EQ(server.Requests().at(0).method, "HEAD");
}

TEST_F(FeaturesTest, RawBodyOnlyOperation) {
  server.Respond({201, "Created", {{"Content-Type", "application/json"}},
                  R"([{"storage_class":null,"size":3,"when":"2024-05-01T12:00:00+02:00"},{"storage_class":"COLD"}])"});
  auto r = client->UploadThingWithBodyWithResponse(ctx, 7, {.XMode = "m"}, "application/octet-stream",
                                                   apiruntime::BytesBody("abc"));
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_TRUE(r->JSON201);
  ASSERT_EQ(r->JSON201->size(), 2u);
  EXPECT_FALSE((*r->JSON201)[0].StorageClass);
  EXPECT_EQ((*r->JSON201)[0].When, apiruntime::ParseDateTime("2024-05-01T10:00:00Z").value());
  EXPECT_EQ((*r->JSON201)[1].StorageClass, "COLD");
  const auto got = server.Requests().at(0);
  EXPECT_EQ(got.Header("X-Mode"), "m");
  EXPECT_EQ(got.Header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(got.body, "abc");
}

TEST_F(FeaturesTest, NullableDateTimeAliasAndNestedMaps) {
  server.Respond({200, "OK", {{"Content-Type", "application/json"}},
                  R"({"action":["fs:Read"],"condition":{"IpAddress":{"SourceIp":["10.0.0.0/8"]}}})"});
  Thing thing{.Size = 2, .Ratio = 0.5, .When = apiruntime::ParseDateTime("2024-05-01T10:00:00.5Z").value(),
              .Color = "red"};
  auto r = client->PutThingWithResponse(ctx, 7, thing);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(server.Requests().at(0).body,
            R"({"storage_class":null,"size":2,"ratio":0.5,"when":"2024-05-01T10:00:00.5Z","color":"red"})");
  ASSERT_TRUE(r->JSON200);
  auto [condition, found] = r->JSON200->Condition->Get("IpAddress");
  ASSERT_TRUE(found);
  EXPECT_EQ(condition.Get("SourceIp").first, std::vector<std::string>{"10.0.0.0/8"});

  Thing decoded;
  EXPECT_TRUE(apiruntime::DecodeJSON(R"({"size":2147483648})", decoded)) << "an int32 field refuses larger values";
  EXPECT_TRUE(apiruntime::DecodeJSON(R"({"when":"May 1st"})", decoded));
}

}  // namespace
}  // namespace vexmor::apigen_features
