// The Azure adapter against azurite: the shared conformance suite and the Azure-specific behaviour
// of object operations, pre-signed URLs and multipart uploads.
#include "pkg/block/azure/adapter.h"

#include <gtest/gtest.h>

// Settings records are written with only the fields a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "pkg/block/azure/internal.h"
#include "pkg/block/azure/testing.h"
#include "pkg/block/blocktest/adapter_suite.h"

namespace vexmor::block::azure {
namespace {

using testing::FreshNamespace;
using testing::HaveServer;
using testing::MustAdapter;

std::vector<blocktest::AdapterHarness> Harnesses() {
  if (!HaveServer()) return {};
  return {blocktest::AdapterHarness{"Azure", [](const std::string&) -> AdapterPtr { return MustAdapter(); },
                                    FreshNamespace()}};
}

}  // namespace
}  // namespace vexmor::block::azure

namespace vexmor::block::blocktest {
INSTANTIATE_TEST_SUITE_P(Azure, AdapterSuite, ::testing::ValuesIn(vexmor::block::azure::Harnesses()),
                         AdapterHarnessName);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(AdapterSuite);
}  // namespace vexmor::block::blocktest

namespace vexmor::block::azure {
namespace {

class AzureServer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveServer()) GTEST_SKIP() << testing::kHowToStart;
    ns_ = FreshNamespace();
    adapter_ = MustAdapter();
    ASSERT_TRUE(adapter_);
  }
  ObjectPointer Obj(const std::string& id) const { return {"sid", ns_, id, IdentifierTypeRelative}; }
  void PutString(const ObjectPointer& obj, const std::string& data, const PutOpts& opts = {}) {
    StringReader r(data);
    auto put = adapter_->Put(ctx_, obj, static_cast<int64_t>(data.size()), r, opts);
    ASSERT_TRUE(put) << put.error().Message();
  }
  Result<std::string> GetString(const ObjectPointer& obj) {
    auto got = adapter_->Get(ctx_, obj);
    if (!got) return Fail(got.error());
    return ReadAll(**got);
  }

  Context ctx_ = context::Background();
  std::string ns_;
  std::shared_ptr<Adapter> adapter_;
};

TEST_F(AzureServer, PutSpansSeveralBlocksAndCommitsThemInOrder) {
  std::string data(internal::kPutBlockSize * 2 + 12345, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7 + i / 4099) & 0xff);
  PutString(Obj("big"), data);
  auto got = GetString(Obj("big"));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(*got == data);
}

TEST_F(AzureServer, EmptyObjectsArePutAndRead) {
  PutString(Obj("empty"), "");
  auto got = GetString(Obj("empty"));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "");
}

TEST_F(AzureServer, StorageClassesBecomeAccessTiers) {
  PutString(Obj("hot"), "x", {.StorageClass = "hot"});
  auto props = adapter_->GetProperties(ctx_, Obj("hot"));
  ASSERT_TRUE(props) << props.error().Message();
  EXPECT_EQ(props->StorageClass, "Hot");
  // Not a tier: a warning, and the object is stored without one.
  PutString(Obj("odd"), "x", {.StorageClass = "GLACIER"});
  EXPECT_TRUE(adapter_->Exists(ctx_, Obj("odd")).value_or(false));
}

TEST_F(AzureServer, ObjectNamesWithReservedCharactersRoundTrip) {
  for (const std::string name : {"a b/c+d", "x%41y", "ü/é", "q?x=1#frag", "semi;colon,comma"}) {
    PutString(Obj(name), name);
    auto got = GetString(Obj(name));
    ASSERT_TRUE(got) << name << ": " << got.error().Message();
    EXPECT_EQ(*got, name);
  }
}

}  // namespace
}  // namespace vexmor::block::azure

namespace vexmor::block::azure {
namespace {

// A plain HTTP exchange, as a client without credentials makes it with a pre-signed URL.
struct Answer {
  int status = 0;
  std::string body;
  std::map<std::string, std::string> headers;
};
Answer Fetch(const std::string& method, const std::string& url, const std::string& body = "",
             std::vector<std::pair<std::string, std::string>> headers = {}) {
  httpwire::HttpRequest req{.method = method, .url = url, .headers = std::move(headers)};
  if (method == "PUT") req.body_bytes = body;
  auto rsp = httpwire::Send(*testing::TestHTTP(), context::Background(), req);
  EXPECT_TRUE(rsp) << rsp.error().Message();
  if (!rsp) return {};
  auto data = ReadAll(**rsp);
  return {(*rsp)->status_code, data.value_or(""), (*rsp)->headers};
}

TEST_F(AzureServer, PreSignedURLsReadAndWriteWithoutCredentials) {
  PutString(Obj("reports/2024/q1.csv"), "a,b\n");
  auto read = adapter_->GetPreSignedURL(ctx_, Obj("reports/2024/q1.csv"), PreSignModeRead, "reports/2024/q1.csv");
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_TRUE(read->URL.starts_with(testing::Env("VEXMOR_TEST_AZURE_ENDPOINT") + "/")) << read->URL;
  auto got = Fetch("GET", read->URL);
  EXPECT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.body, "a,b\n");
  EXPECT_EQ(got.headers["content-disposition"], "attachment; filename=q1.csv");

  auto write = adapter_->GetPreSignedURL(ctx_, Obj("uploaded"), PreSignModeWrite, "");
  ASSERT_TRUE(write) << write.error().Message();
  auto put = Fetch("PUT", write->URL, "from a client", {{"x-ms-blob-type", "BlockBlob"}});
  EXPECT_EQ(put.status, 201) << put.body;
  EXPECT_EQ(GetString(Obj("uploaded")).value_or(""), "from a client");

  // A read URL does not write, and a tampered one is refused.
  EXPECT_EQ(Fetch("PUT", read->URL, "x", {{"x-ms-blob-type", "BlockBlob"}}).status, 403);
  std::string tampered = read->URL;
  tampered.replace(tampered.find("sp=r"), 4, "sp=rw");
  EXPECT_EQ(Fetch("GET", tampered).status, 403);
}

}  // namespace
}  // namespace vexmor::block::azure
