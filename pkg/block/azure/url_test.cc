/*
 * Checks the address functions and the parts of the adapter that can be tested without a storage
 * server. Most tests walk a table of inputs and expected results, with the input streamed into
 * many assertions so that a failure names its row. The later tests build adapters from literal
 * settings and look at namespace information, ETags, tiers, presigned URLs and client reuse. The
 * last one changes process environment variables, so its steps depend on their order.
 */
#include "pkg/block/azure/url.h"

#include <gtest/gtest.h>

// Settings records are written with only the fields a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "pkg/block/azure/adapter.h"
#include "pkg/block/azure/internal.h"
#include "platform/azure/identity_testing.h"

namespace vexmor::block::azure {
namespace {

// Reports a bad literal without ending the test, because gtest's ASSERT macros cannot be used in a
// function that returns a value; the caller then goes on with an empty URL.
URL MustParse(const std::string& text) {
  auto url = ParseURI(text);
  EXPECT_TRUE(url) << text;
  return url ? *url : URL{};
}

TEST(AzureURL, ParseURLAcceptsOnlyPlainHttpsStorageURLs) {
  struct Case {
    std::string url;
    std::string account, domain;  // empty account: ErrInvalidAzureStorageURL itself
  };
  // The row with a query passes only because ParseURL drops the query before matching. The rows
  // with "q1.csv", "a%20b" and "a~b" are ordinary blob names that resolveBlobURLInfo could still
  // split; they fail here because ".", "%" and "~" are outside the pattern's path characters.
  const std::vector<Case> cases{
      {"https://acct.blob.core.windows.net/container/dir/file_1-x", "acct", "blob.core.windows.net"},
      {"https://acct.blob.core.windows.net/container/a!b,c?sv=1&sig=x%2F", "acct", "blob.core.windows.net"},
      {"https://acct.blob.localhost:10000/container/", "acct", "blob.localhost"},          // the domain stops at ":"
      {"https://acct.blob.core.windows.net/c/./x/../y", "acct", "blob.core.windows.net"},  // dot segments resolved
      {"http://acct.blob.core.windows.net/container/x", "", ""},                           // only https
      {"https://acct.blob.core.windows.net", "", ""},                                      // no path
      {"https://acct.blob.core.windows.net/container/q1.csv", "", ""},                     // "." in the path
      {"https://acct.blob.core.windows.net/container/a%20b", "", ""},                      // an escape in the path
      {"https://acct.blob.core.windows.net/container/a~b", "", ""},
  };
  for (const auto& c : cases) {
    auto got = ParseURL(MustParse(c.url));
    if (c.account.empty()) {
      ASSERT_FALSE(got) << c.url;
      // SameAs pins the error value itself, so wrapping it with more text in ParseURL would break
      // this check.
      EXPECT_TRUE(got.error().SameAs(ErrInvalidAzureStorageURL)) << c.url << ": " << got.error().Message();
      continue;
    }
    ASSERT_TRUE(got) << c.url;
    EXPECT_EQ(got->first, c.account) << c.url;
    EXPECT_EQ(got->second, c.domain) << c.url;
  }
}

TEST(AzureURL, PointersResolveToAccountContainerAndBlobPath) {
  struct Case {
    ObjectPointer obj;
    BlobURLInfo want;
    std::string error;  // expected message when resolution fails
  };
  // Shared by the first two rows, which differ only in the namespace's trailing slash: it is
  // stripped before the join, so both give "pre/fix/a/b" and not "pre/fix//a/b".
  const BlobURLInfo prefixed{"acct", "https://acct.blob.core.windows.net/cont", "cont", "pre/fix/a/b",
                             "acct.blob.core.windows.net"};
  const std::vector<Case> cases{
      {{"", "https://acct.blob.core.windows.net/cont/pre/fix", "a/b", IdentifierTypeRelative}, prefixed, ""},
      {{"", "https://acct.blob.core.windows.net/cont/pre/fix/", "a/b", IdentifierTypeRelative}, prefixed, ""},
      {{"", "https://acct.blob.core.windows.net/cont", "a/b", IdentifierTypeRelative},
       {"acct", "https://acct.blob.core.windows.net/cont", "cont", "a/b", "acct.blob.core.windows.net"},
       ""},
      // a full address of another account wins over the namespace, whatever the identifier type
      {{"", "https://acct.blob.core.windows.net/cont", "http://other.blob.localhost:10000/c2/k",
        IdentifierTypeRelative},
       {"other", "http://other.blob.localhost:10000/c2", "c2", "k", "other.blob.localhost:10000"},
       ""},
      {{"", "https://acct.blob.core.windows.net/cont", "/abs/path", IdentifierTypeRelative},
       {},
       "invalid storage scheme : invalid address"},
      {{"", "https://localhost/cont", "k", IdentifierTypeRelative}, {}, "wrong host parts(1): invalid address"},
      {{"", "s3://bucket/x", "k", IdentifierTypeRelative}, {}, "expected storage type https: invalid address"},
  };
  for (const auto& c : cases) {
    auto got = resolveBlobURLInfo(c.obj);
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.obj.Identifier;
      EXPECT_EQ(got.error().Message(), c.error);
      // The message carries added context, yet callers must still be able to recognize the base
      // error by its identity.
      EXPECT_TRUE(errors::Is(got.error(), ErrInvalidAddress));
      continue;
    }
    ASSERT_TRUE(got) << c.obj.Identifier << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.obj.Identifier;
  }
}

TEST(AzureURL, IcebergURIsNameTheDfsService) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"https://acct.blob.core.windows.net/cont/path/to/t", "abfss://cont@acct.dfs.core.windows.net/path/to/t"},
      {"http://acct.dfs.core.windows.net/cont/t", "abfs://cont@acct.dfs.core.windows.net/t"},
      {"https://acct.adls.core.windows.net/cont/t", "abfss://cont@acct.dfs.core.windows.net/t"},
      {"s3://bucket/path", "s3://bucket/path"},
      {"https://10.0.0.1/cont/t", "https://10.0.0.1/cont/t"},
      {"https://acct.blob.core.windows.net/cont", "https://acct.blob.core.windows.net/cont"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(FormatIcebergURI(in), want) << in;
}

TEST(AzureAdapter, DomainsAreCheckedExactly) {
  const Context ctx = context::Background();
  for (const std::string domain : {"", "blob.core.windows.net", "blob.core.chinacloudapi.cn", "blob.localhost"}) {
    // An account name is enough to build an adapter; no key is given in this test.
    auto adapter = NewAdapter(ctx, params::Azure{.StorageAccount = "acct", .Domain = domain});
    ASSERT_TRUE(adapter) << domain;
    const auto info = (*adapter)->GetStorageNamespaceInfo("");
    const std::string effective = domain.empty() ? "blob.core.windows.net" : domain;
    EXPECT_EQ(info.ValidityRegex, "^https?://[a-z0-9_-]+\\." + effective);
    EXPECT_EQ(info.Example, "https://mystorageaccount." + effective + "/mycontainer/");
  }
  // One domain differs in letter case, one is foreign and one has a trailing dot, so a comparison
  // that folded case or trimmed the text would let the first or the last through.
  for (const std::string domain : {"Blob.Core.Windows.Net", "evil.example.com", "blob.core.windows.net."}) {
    auto adapter = NewAdapter(ctx, params::Azure{.StorageAccount = "acct", .Domain = domain});
    ASSERT_FALSE(adapter) << domain;
    EXPECT_TRUE(adapter.error().SameAs(ErrInvalidAzureDomain));
    // The client builder is called directly as well, since it can be reached without an adapter
    // and has to refuse the same domains.
    auto client = BuildAzureServiceClient(params::Azure{.StorageAccount = "acct", .Domain = domain});
    ASSERT_FALSE(client);
    EXPECT_TRUE(client.error().SameAs(ErrInvalidAzureDomain));
  }
}

TEST(AzureAdapter, NamespaceInfoFollowsThePreSignSwitches) {
  struct Case {
    bool disable, disable_ui;
    bool presign, ui, multipart;
  };
  // DisablePreSigned turns off all three abilities, multipart included, even with the UI switch
  // left false. DisablePreSignedUI takes away only the UI one.
  for (const Case& c : std::vector<Case>{
           {false, false, true, true, true}, {false, true, true, false, true}, {true, false, false, false, false}}) {
    auto adapter = NewAdapter(
        context::Background(),
        params::Azure{.StorageAccount = "acct", .DisablePreSigned = c.disable, .DisablePreSignedUI = c.disable_ui});
    ASSERT_TRUE(adapter);
    const auto info = (*adapter)->GetStorageNamespaceInfo("");
    EXPECT_EQ(info.PreSignSupport, c.presign);
    EXPECT_EQ(info.PreSignSupportUI, c.ui);
    EXPECT_EQ(info.PreSignSupportMultipart, c.multipart);
    EXPECT_TRUE(info.ImportSupport);
    EXPECT_EQ(info.DefaultNamespacePrefix, "");
  }
}

TEST(AzureAdapter, ETagsPreferTheContentDigest) {
  // A digest wins over the service's ETag and is written as lowercase hex, two digits a byte: 0x01
  // 0xab gives "01ab". Without a digest the ETag loses its surrounding quotes and spaces, and with
  // neither the result is empty.
  EXPECT_EQ(internal::calcETag(std::string("\x01\xab", 2), "\"0x8D\""), "01ab");
  EXPECT_EQ(internal::calcETag(std::nullopt, "\" \"0x8D\" \""), "0x8D");
  EXPECT_EQ(internal::calcETag(std::nullopt, std::nullopt), "");
}

TEST(AzureAdapter, StorageClassesNameTiersInAnyCase) {
  // The result has the service's own spelling whatever the case of the input; a name that is no
  // tier gives nullopt rather than an error.
  EXPECT_EQ(internal::AccessTier("hot"), "Hot");
  EXPECT_EQ(internal::AccessTier("PREMIUM"), "Premium");
  EXPECT_EQ(internal::AccessTier("p4"), "P4");
  EXPECT_EQ(internal::AccessTier("STANDARD_IA"), std::nullopt);
  EXPECT_EQ(internal::AccessTier(""), std::nullopt);
}

TEST(AzurePreSign, ContentDispositionNamesTheLastElement) {
  // Trailing slashes do not count, so "dir/" gives "dir", and a name of slashes alone gives "/". A
  // space or quote forces a quoted string with backslash escapes, while non-ASCII text and control
  // characters need the filename* form, in which each UTF-8 byte is percent-encoded.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"reports/2024/q1.csv", "attachment; filename=q1.csv"},
      {"dir/", "attachment; filename=dir"},
      {"///", "attachment; filename=\"/\""},
      {"a b\"c\\d", "attachment; filename=\"a b\\\"c\\\\d\""},
      {"r\xc3\xa9sum\xc3\xa9 1.pdf", "attachment; filename*=utf-8''r%C3%A9sum%C3%A9%201.pdf"},
      {"line\nbreak", "attachment; filename*=utf-8''line%0Abreak"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(internal::AttachmentDisposition(name), want) << name;
}

TEST(AzurePreSign, PartBlockIDsAreZeroFilledNumbers) {
  // Azure wants block IDs of equal length within a blob; the zero fill gives both numbers here an
  // ID of twelve characters.
  EXPECT_EQ(internal::presignedPartBlockID(7), "MDAwMDAwMDc=");
  EXPECT_EQ(internal::presignedPartBlockID(123456789), "MTIzNDU2Nzg5");
  auto adapter =
      NewAdapter(context::Background(), params::Azure{.StorageAccount = "acct", .StorageAccessKey = "c2VjcmV0"});
  ASSERT_TRUE(adapter);
  auto url = (*adapter)->GetPresignUploadPartURL(
      context::Background(), {"", "https://acct.blob.core.windows.net/c/p", "k", IdentifierTypeRelative}, "x", 7);
  ASSERT_TRUE(url) << url.error().Message();
  EXPECT_TRUE(url->starts_with("https://acct.blob.core.windows.net/c/p/k?sv=")) << *url;
  // The block parameters follow the signed query, and the "=" that pads the ID must appear as %3D
  // to stay inside its parameter.
  EXPECT_TRUE(url->ends_with("&comp=block&blockid=MDAwMDAwMDc%3D")) << *url;
  // The surrounding "&" make this an exact match: add and write, with no read permission.
  EXPECT_NE(url->find("&sp=aw&"), std::string::npos) << *url;
  EXPECT_EQ(url->find("rscd"), std::string::npos) << *url;
}

TEST(AzureClients, TheKeyServesOnlyItsAccountAndClientsAreKept) {
  ::unsetenv("AZURE_TENANT_ID");
  auto adapter =
      NewAdapter(context::Background(), params::Azure{.StorageAccount = "acct", .StorageAccessKey = "c2VjcmV0"});
  ASSERT_TRUE(adapter);
  auto& clients = (*adapter)->Clients();
  auto first = clients.NewServiceClient("acct");
  ASSERT_TRUE(first) << first.error().Message();
  // Compares the client handles themselves, so a second, equally configured client would fail the
  // check.
  EXPECT_EQ(*first, *clients.NewServiceClient("acct"));
  EXPECT_EQ((*first)->URL(), "https://acct.blob.core.windows.net");
  auto container = clients.NewContainerClient("acct", "c");
  ASSERT_TRUE(container);
  EXPECT_EQ(*container, *clients.NewContainerClient("acct", "c"));
  EXPECT_EQ((*container)->URL(), "https://acct.blob.core.windows.net/c");
  // Another account gets no key but the default chain, which fails here on the environment's
  // unusable tenant.
  vexmor::azure::testing::ScopedEnv env(
      {{"AZURE_TENANT_ID", "../other"}, {"AZURE_CLIENT_ID", "c"}, {"AZURE_CLIENT_SECRET", "s"}});
  // This must run while the variables above are set; the account differs from the configured one,
  // so the shared key is not used for it.
  auto other = clients.NewContainerClient("other", "c");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Message(), "missing credentials: AZURE_TENANT_ID is not a tenant id");
}

}  // namespace
}  // namespace vexmor::block::azure
