/*
 * Checks address resolution, path joining, the storage type mappings and the URI parser beneath
 * them. The two large tests walk tables of inputs and expected parts, tracing each row so that a
 * failure names its input. Error texts are compared in full, so rewording a message or changing
 * its wrapping order in the resolver breaks these tests. Values outside the enums are checked with
 * death tests, because they abort the process.
 */
#include "pkg/block/namespace.h"

#include <gtest/gtest.h>

#include "pkg/block/errors.h"

namespace vexmor::block {
namespace {

// One row of the resolution table. A row that expects an error leaves the other expectations
// empty, and they are not looked at.
struct ResolveCase {
  std::string storage_namespace;
  std::string identifier;
  IdentifierType type;
  // Expected result, or the expected error text when `error` is not empty.
  StorageType storage_type = StorageTypeMem;
  std::string want_namespace;
  // The key after decoding: "a%20b" is expected as "a b", but "a%2Fb" keeps its escape, since
  // decoding it would add a path separator.
  std::string want_key;
  std::string want_query;
  std::string want_format;
  std::string error;
};

// Covers the three identifier types, scheme aliases, escapes, a "#" kept within the key, and
// failures of both parsing and scheme lookup. For the unknown type, one row falls back to the
// namespace and another resolves as a full URI of a different storage type.
TEST(DefaultResolveNamespace, AddressingExamples) {
  const std::vector<ResolveCase> cases = {
      {"s3://bucket/prefix/", "a/b", IdentifierTypeRelative, StorageTypeS3, "bucket/prefix", "a/b", "",
       "s3://bucket/prefix/a/b", ""},
      {"", "s3://other/x/y?versionId=v", IdentifierTypeFull, StorageTypeS3, "other", "x/y", "versionId=v",
       "s3://other/x/y?versionId=v", ""},
      {"s3://bucket/prefix/", "a/b", IdentifierTypeUnknown, StorageTypeS3, "bucket/prefix", "a/b", "",
       "s3://bucket/prefix/a/b", ""},
      {"s3://bucket/prefix/", "mem://other/k", IdentifierTypeUnknown, StorageTypeMem, "other", "k", "", "mem://other/k",
       ""},
      {"local://data/", "/a", IdentifierTypeRelative, StorageTypeLocal, "data", "/a", "", "local://data//a", ""},
      {"MEM://Bucket", "k", IdentifierTypeRelative, StorageTypeMem, "Bucket", "k", "", "mem://Bucket/k", ""},
      {"memory://b", "k", IdentifierTypeRelative, StorageTypeMem, "b", "k", "", "mem://b/k", ""},
      {"http://acct.example/c/", "k", IdentifierTypeRelative, StorageTypeAzure, "acct.example/c", "k", "",
       "https://acct.example/c/k", ""},
      {"", "s3://b/a%20b", IdentifierTypeFull, StorageTypeS3, "b", "a b", "", "s3://b/a b", ""},
      {"", "s3://b/a%2Fb", IdentifierTypeFull, StorageTypeS3, "b", "a%2Fb", "", "s3://b/a%2Fb", ""},
      {"", "s3://b/k#frag?q=1", IdentifierTypeFull, StorageTypeS3, "b", "k#frag", "q=1", "s3://b/k#frag?q=1", ""},
      {"rel/path", "k", IdentifierTypeRelative, {}, "", "", "", "", "default namespace rel/path: invalid address"},
      {"/abs/path",
       "k",
       IdentifierTypeRelative,
       {},
       "",
       "",
       "",
       "",
       "no storage type for /abs/path: invalid storage scheme : invalid address"},
      {"file:///x",
       "k",
       IdentifierTypeRelative,
       {},
       "",
       "",
       "",
       "",
       "no storage type for file:///x: invalid storage scheme file: invalid address"},
      {"",
       "a/b",
       IdentifierTypeFull,
       {},
       "",
       "",
       "",
       "",
       "could not parse URI: parse \"a/b\": invalid URI for request"},
      {"", "ftp://h/k", IdentifierTypeFull, {}, "", "", "", "", "invalid storage scheme ftp: invalid address"},
      {"s3://b/%zz", "k", IdentifierTypeRelative, {}, "", "", "", "", "default namespace s3://b/%zz: invalid address"},
  };
  for (const auto& c : cases) {
    // Both inputs are traced because either may be empty or repeated in other rows.
    SCOPED_TRACE(c.storage_namespace + " | " + c.identifier);
    auto key = DefaultResolveNamespace(c.storage_namespace, c.identifier, c.type);
    if (!c.error.empty()) {
      // Must hold before error() is read below; a failed ASSERT leaves the whole test, so later
      // rows are not run.
      ASSERT_FALSE(key);
      EXPECT_EQ(key.error().Message(), c.error);
      // Relative failures must carry ErrInvalidAddress. Full identifiers are exempt because a
      // parse failure there wraps the parser's own error, as in the "a/b" row.
      EXPECT_TRUE(errors::Is(key.error(), ErrInvalidAddress) || c.type == IdentifierTypeFull);
      continue;
    }
    ASSERT_TRUE(key) << key.error().Message();
    EXPECT_EQ(key->GetStorageType(), c.storage_type);
    EXPECT_EQ(key->GetStorageNamespace(), c.want_namespace);
    EXPECT_EQ(key->GetKey(), c.want_key);
    EXPECT_EQ(key->RawQuery, c.want_query);
    EXPECT_EQ(key->Format(), c.want_format);
  }
}

// Resolving, formatting and resolving again must reach a stable text, with the query surviving
// both passes.
TEST(DefaultResolveNamespace, FullFormatsBackToItsIdentifier) {
  auto key = DefaultResolveNamespace("", "s3://other/x/y?versionId=v", IdentifierTypeFull);
  ASSERT_TRUE(key);
  auto again = DefaultResolveNamespace("", key->Format(), IdentifierTypeFull);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Format(), key->Format());
}

// Slashes around the namespace are stripped, but those of the key stay: "/ns/" and "/x/" join as
// "ns//x/". Only an empty namespace costs the key one leading slash.
TEST(FormatPathWithNamespace, JoinsWithoutTrimmingTheKey) {
  EXPECT_EQ(FormatPathWithNamespace("bucket/prefix/", "a/b"), "bucket/prefix/a/b");
  EXPECT_EQ(FormatPathWithNamespace("//", "/x"), "x");
  EXPECT_EQ(FormatPathWithNamespace("", ""), "");
  EXPECT_EQ(FormatPathWithNamespace("/ns/", "/x/"), "ns//x/");
  CommonQualifiedKey key;
  key.StorageType = StorageTypeS3;
  key.Key = "/x";
  EXPECT_EQ(key.Format(), "s3://x");
}

TEST(StorageType, NamesSchemesAndValidation) {
  EXPECT_EQ(BlockstoreType(StorageTypeAzure), "azure");
  EXPECT_EQ(Scheme(StorageTypeAzure), "https");
  EXPECT_EQ(Scheme(StorageTypeLocal), "local");
  auto s3 = ParseURI("s3://bucket/x");
  ASSERT_TRUE(s3);
  // The message names the expected scheme, not the type name, hence "https" for Azure.
  Error err = ValidateStorageType(*s3, StorageTypeAzure);
  EXPECT_EQ(err.Message(), "expected storage type https: invalid address");
  EXPECT_TRUE(errors::Is(err, ErrInvalidAddress));
  // An Error converts to true when it is set, so false means the types match.
  EXPECT_FALSE(ValidateStorageType(*s3, StorageTypeS3));
  auto file = ParseURI("file:///x");
  ASSERT_TRUE(file);
  // An unknown scheme is reported before the expected type is compared, so the message does not
  // mention S3.
  EXPECT_EQ(ValidateStorageType(*file, StorageTypeS3).Message(), "invalid storage scheme file: invalid address");
}

// The values 5 and -1 lie just outside the storage types 0 to 4 on either side. Each statement
// runs in a child process, whose stderr must match the given text.
TEST(StorageTypeDeathTest, UnknownValuesAbort) {
  EXPECT_DEATH(BlockstoreType(static_cast<StorageType>(5)), "unknown storage type");
  EXPECT_DEATH(Scheme(static_cast<StorageType>(-1)), "unknown storage type");
  EXPECT_DEATH((void)DefaultResolveNamespace("mem://b", "k", static_cast<IdentifierType>(7)),
               "unknown identifier type: 7");
}

// Accepts URIs with a scheme and paths starting with "/". Relative text, an empty scheme, a
// cut-off escape and a control character are refused.
TEST(ParseURI, AbsoluteURIsAndPathsOnly) {
  struct Case {
    std::string text;
    // raw_path is expected only where decoding loses information: "/a%2Fb" decodes to "/a/b", so
    // the original spelling is kept beside it. User information such as "u:p@" does not show up in
    // the host.
    std::string scheme, host, path, raw_path, query, opaque;
    bool ok = true;
  };
  const std::vector<Case> cases = {
      {"S3://Bucket/a/b?x=1", "s3", "Bucket", "/a/b", "", "x=1", "", true},
      {"/abs/p", "", "", "/abs/p", "", "", "", true},
      {"local://", "local", "", "", "", "", "", true},
      {"local:///data/root", "local", "", "/data/root", "", "", "", true},
      {"mem:opaque", "mem", "", "", "", "", "opaque"},
      {"s3://u:p@h/k", "s3", "h", "/k", "", "", "", true},
      {"s3://h/a%2Fb", "s3", "h", "/a/b", "/a%2Fb", "", "", true},
      {"relative/p", "", "", "", "", "", "", false},
      {":x", "", "", "", "", "", "", false},
      {"s3://h/a%", "", "", "", "", "", "", false},
      {"s3://h/a\nb", "", "", "", "", "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = ParseURI(c.text);
    ASSERT_EQ(static_cast<bool>(url), c.ok);
    // A refused text has no URL to inspect, so the field checks must be skipped.
    if (!c.ok) continue;
    EXPECT_EQ(url->scheme, c.scheme);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->path, c.path);
    EXPECT_EQ(url->raw_path, c.raw_path);
    EXPECT_EQ(url->raw_query, c.query);
    EXPECT_EQ(url->opaque, c.opaque);
  }
}

}  // namespace
}  // namespace vexmor::block
