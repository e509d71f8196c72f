/*
 * Tests the adapter in two ways: the shared adapter suite runs over three encryption
 * configurations, and the tests below pin behaviour particular to this adapter. The address and
 * capability tests use a client with default options and compare tables of expected answers. The
 * GSTest cases work through the fixture's client and its adapter without a customer key, reading
 * back objects they have stored or asking for ones never written. Error counts are compared before
 * and after an operation, because the histograms live for the whole process.
 */
#include "pkg/block/gs/adapter.h"

#include <unistd.h>

#include <gtest/gtest.h>

// Option records are written with only the fields a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <atomic>

#include <fmt/format.h>

#include "pkg/block/blocktest/adapter_suite.h"
#include "pkg/block/gs/test_support.h"

namespace vexmor::block::gs {
namespace {

using testsupport::FreshNamespace;
using testsupport::MakeClient;

// Customer-supplied keys in Cloud Storage are AES-256 keys, so the string must be exactly 32 bytes
// long.
const std::string kCustomerKey(32, '\x5a');

// FreshNamespace runs while this list is built, not inside the factories, so repeated adapters
// from one harness work with the same namespace, while each gets a client of its own.
std::vector<blocktest::AdapterHarness> Harnesses() {
  return {
      blocktest::AdapterHarness{"GS", [](const std::string&) -> AdapterPtr { return NewAdapter(MakeClient()); },
                                FreshNamespace()},
      // Every object written with a customer key: reads, copies and compositions must carry it.
      blocktest::AdapterHarness{"GSCustomerKey",
                                [](const std::string&) -> AdapterPtr {
                                  return NewAdapter(MakeClient(),
                                                    {WithServerSideEncryptionCustomerSupplied(kCustomerKey)});
                                },
                                FreshNamespace()},
      blocktest::AdapterHarness{
          "GSKmsKey",
          [](const std::string&) -> AdapterPtr {
            // The KMS key name travels only in the write options; reads send no key, since
            // withReadHandle returns nothing but a customer key.
            return NewAdapter(MakeClient(),
                              {WithServerSideEncryptionKmsKeyID("projects/p/locations/l/keyRings/r/cryptoKeys/k")});
          },
          FreshNamespace()},
  };
}

}  // namespace
}  // namespace vexmor::block::gs

namespace vexmor::block::blocktest {
// The macro pastes the suite's name into identifiers, so it cannot be qualified and the suite's
// own namespace is reopened here.
INSTANTIATE_TEST_SUITE_P(GS, AdapterSuite, ::testing::ValuesIn(vexmor::block::gs::Harnesses()), AdapterHarnessName);
}  // namespace vexmor::block::blocktest

namespace vexmor::block::gs {
namespace {

using testsupport::FailingReader;
using testsupport::GSTest;

TEST(GSAddressing, PointersResolveToBucketAndObjectName) {
  auto adapter = NewAdapter(std::make_shared<gcs::Client>(gcs::ClientOptions{}));
  struct Case {
    ObjectPointer obj;
    std::string bucket, object;  // empty bucket: refused with ErrInvalidAddress
    std::string error_text;
  };
  // The two prefix rows differ only in a trailing slash and must give the same name, without a
  // doubled slash. Full identifiers override the namespace, even its bucket, and drop the query
  // string; an unknown type holding a full address resolves the same way.
  const std::vector<Case> cases{
      {{"", "gs://bucket", "a/b", IdentifierTypeRelative}, "bucket", "a/b", ""},
      {{"", "gs://bucket/prefix/", "a/b", IdentifierTypeRelative}, "bucket", "prefix/a/b", ""},
      {{"", "gs://bucket/prefix", "a/b", IdentifierTypeRelative}, "bucket", "prefix/a/b", ""},
      {{"", "gs://other/ns", "gs://bucket/x/y", IdentifierTypeFull}, "bucket", "x/y", ""},
      {{"", "gs://bucket/ns", "gs://bucket/x/y?generation=7", IdentifierTypeFull}, "bucket", "x/y", ""},
      {{"", "gs://bucket/ns", "gs://bucket/x/y", IdentifierTypeUnknown}, "bucket", "x/y", ""},
      {{"", "s3://bucket/ns", "a", IdentifierTypeRelative}, "", "", "expected storage type gs: invalid address"},
      {{"", "gs://bucket/ns", "s3://bucket/a", IdentifierTypeFull},
       "",
       "",
       "expected storage type gs: invalid address"},
      // Unknown schemes fail inside the namespace rules, before the type check.
      {{"", "ftp://bucket/ns", "a", IdentifierTypeRelative}, "", "", "invalid storage scheme ftp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.obj.StorageNamespace + " + " + c.obj.Identifier);
    auto params = adapter->extractParamsFromObj(c.obj);
    if (c.bucket.empty()) {
      ASSERT_FALSE(params);
      // Both checks are needed: the cause is shared by all refusals, while the text tells the
      // adapter's type check from the namespace rules.
      EXPECT_TRUE(errors::Is(params.error(), ErrInvalidAddress)) << params.error().Message();
      EXPECT_NE(params.error().Message().find(c.error_text), std::string::npos) << params.error().Message();
      continue;
    }
    ASSERT_TRUE(params) << params.error().Message();
    EXPECT_EQ(params->first, c.bucket);
    EXPECT_EQ(params->second, c.object);
  }
}

TEST(GSAnswers, NamespaceInfoFollowsThePreSignSwitches) {
  struct Case {
    bool disable, disable_ui;
    bool presign, presign_ui, presign_multipart;
  };
  // Columns are the two switches, then the expected general, UI and multipart support. The second
  // row shows that the UI switch leaves multipart alone; the third, that disabling pre-signing
  // removes all three whatever the UI switch says.
  for (const Case& c : std::vector<Case>{{false, false, true, true, true},
                                         {false, true, true, false, true},
                                         {true, false, false, false, false},
                                         {true, true, false, false, false}}) {
    SCOPED_TRACE(::testing::Message() << c.disable << c.disable_ui);
    auto adapter = NewAdapter(std::make_shared<gcs::Client>(gcs::ClientOptions{}),
                              {WithDisablePreSigned(c.disable), WithDisablePreSignedUI(c.disable_ui)});
    const StorageNamespaceInfo info = adapter->GetStorageNamespaceInfo("");
    EXPECT_EQ(info.PreSignSupport, c.presign);
    EXPECT_EQ(info.PreSignSupportUI, c.presign_ui);
    EXPECT_EQ(info.PreSignSupportMultipart, c.presign_multipart);
    EXPECT_EQ(info.Example, "gs://example-bucket/");
    EXPECT_TRUE(info.ImportSupport);
  }
  auto adapter = NewAdapter(std::make_shared<gcs::Client>(gcs::ClientOptions{}));
  EXPECT_EQ(adapter->BlockstoreType(), "gs");
  EXPECT_TRUE(adapter->BlockstoreMetadata(context::Background())->IsProductionSafe);
  EXPECT_EQ(adapter->ResolveIcebergURI("", "s3://x/y").value_or(""), "s3://x/y");
  EXPECT_FALSE(adapter->RuntimeStats());
  const Context ctx = context::Background();
  // The adapter does not override these three operations, so the answers come from the base class.
  EXPECT_TRUE(errors::Is(adapter->GetRegion(ctx, "", "gs://b").error(), ErrOperationNotSupported));
  EXPECT_TRUE(errors::Is(adapter->GetStorageCredentials(ctx, {}, AccessModeRead).error(), ErrOperationNotSupported));
  EXPECT_TRUE(errors::Is(adapter->ListMultipartUploads(ctx, {}, {}).error(), ErrOperationNotSupported));
}

TEST_F(GSTest, MissingObjectsAreNotFoundAndCountedAsErrors) {
  const auto before_exists = Count("Exists", "true"), before_get = Count("Get", "true"),
             before_props = Count("GetProperties", "true");
  auto exists = adapter_->Exists(ctx_, Obj("missing"));
  ASSERT_TRUE(exists) << exists.error().Message();
  // The lookup succeeds with false, yet the counts below expect it under error "true".
  EXPECT_FALSE(*exists);
  EXPECT_TRUE(errors::Is(adapter_->Get(ctx_, Obj("missing")).error(), ErrDataNotFound));
  EXPECT_TRUE(errors::Is(adapter_->GetProperties(ctx_, Obj("missing")).error(), ErrDataNotFound));
  EXPECT_EQ(Count("Exists", "true"), before_exists + 1);
  EXPECT_EQ(Count("Get", "true"), before_get + 1);
  EXPECT_EQ(Count("GetProperties", "true"), before_props + 1);

  const auto before_put = Count("Put", "false");
  PutString(Obj("present"), "12345");
  EXPECT_EQ(Count("Put", "false"), before_put + 1);
  EXPECT_EQ(SizeSum("Put"), 5);
}

TEST_F(GSTest, RangesCountFromStartToEndAndNegativeCountsReadToTheEnd) {
  PutString(Obj("digits"), "0123456789");
  struct Case {
    int64_t start, end;
    std::string want;
  };
  // The count is end - start + 1: {3, 5} gives 3 bytes and {4, 3} gives 0. {4, 2} gives -1 and {7,
  // -100} gives -106, and both read on to the last digit.
  for (const Case& c : std::vector<Case>{{0, 0, "0"}, {3, 5, "345"}, {4, 3, ""}, {4, 2, "456789"}, {7, -100, "789"}}) {
    SCOPED_TRACE(::testing::Message() << c.start << ".." << c.end);
    auto got = Slurp(adapter_->GetRange(ctx_, Obj("digits"), c.start, c.end));
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST_F(GSTest, APutWhoseReaderFailsStoresNothing) {
  // Fails after more than one upload chunk, so a resumable session is already open.
  FailingReader reader(600 * 1024);
  // The declared size of 1 MiB exceeds the 600 KiB the reader delivers, but the failure must come
  // from the reader, as the message below confirms.
  auto put = adapter_->Put(ctx_, Obj("broken"), 1 << 20, reader, {});
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().Message(), "io.Copy: disk on fire");
  // Defaulting to true makes a failed lookup fail the test too, instead of passing for an absent
  // object.
  EXPECT_FALSE(adapter_->Exists(ctx_, Obj("broken")).value_or(true));
}

TEST_F(GSTest, CustomerKeyObjectsAreReadWithTheKeyAndOthersWithout) {
  // Both adapters share one client and namespace, so they see the same objects and differ only in
  // the key.
  auto keyed = NewAdapter(client_, {WithServerSideEncryptionCustomerSupplied(kCustomerKey)});
  StringReader secret("secret");
  ASSERT_TRUE(keyed->Put(ctx_, Obj("secret"), 6, secret, {}));
  PutString(Obj("plain"), "plain");  // written without a key
  // Without the key the encrypted object cannot be read; with it both objects can.
  EXPECT_FALSE(adapter_->Get(ctx_, Obj("secret")));
  EXPECT_EQ(Slurp(keyed->Get(ctx_, Obj("secret"))).value_or("?"), "secret");
  // This object has no key hash, so the keyed adapter must leave its key out of the request.
  EXPECT_EQ(Slurp(keyed->Get(ctx_, Obj("plain"))).value_or("?"), "plain");
  EXPECT_EQ(Slurp(keyed->GetRange(ctx_, Obj("secret"), 1, 2)).value_or("?"), "ec");
  // A copy of the encrypted object is encrypted with the same key.
  ASSERT_FALSE(keyed->Copy(ctx_, Obj("secret"), Obj("secret-copy")));
  EXPECT_EQ(Slurp(keyed->Get(ctx_, Obj("secret-copy"))).value_or("?"), "secret");
  // If this read succeeded, the copy would have been stored without the customer key.
  EXPECT_FALSE(adapter_->Get(ctx_, Obj("secret-copy")));
}

TEST_F(GSTest, CopyReportsMissingSourcesAndWrapsResolution) {
  auto missing = adapter_->Copy(ctx_, Obj("nothing"), Obj("dst"));
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing.Message().starts_with("copy: ")) << missing.Message();
  // Unlike Get, Copy passes the client's own not-found error on under its prefix.
  EXPECT_FALSE(errors::Is(missing, ErrDataNotFound));
  // The source is missing here as well, but addresses are resolved before any request, so the
  // destination's error comes first.
  auto bad_dst = adapter_->Copy(ctx_, Obj("nothing"), ObjectPointer{"", "s3://b", "k", IdentifierTypeRelative});
  EXPECT_TRUE(bad_dst.Message().starts_with("resolve destination: ")) << bad_dst.Message();
  auto bad_src = adapter_->Copy(ctx_, ObjectPointer{"", "s3://b", "k", IdentifierTypeRelative}, Obj("dst"));
  EXPECT_TRUE(bad_src.Message().starts_with("resolve source: ")) << bad_src.Message();
}

}  // namespace
}  // namespace vexmor::block::gs
