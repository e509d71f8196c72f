/*
 * Pins down the behaviour of the log's action records: table metadata, protocol versions and file
 * entries. Each test builds a record in memory, calls one or two of its methods and compares the
 * result with exact text or values, so the serialized field order and the error wording are part
 * of what is checked. The tests share only the constant schema text and can run in any order.
 * Where a call returns an Error, EXPECT_FALSE means success, because an Error converts to true
 * when it holds a failure.
 */
#include <gtest/gtest.h>

#include "deltorn/action/action.h"
#include "deltorn/errno/errno.h"

namespace deltorn::action {
namespace {

// The two adjacent raw literals join into one JSON text. The columns stand in the order a, b, c,
// which the partition test below relies on to tell schema order from partition order.
const char kSchema[] = R"({"type":"struct","fields":[{"name":"a","type":"long","nullable":true},)"
                       R"({"name":"b","type":"string","nullable":true},{"name":"c","type":"date","nullable":false}]})";

TEST(MetadataRecord, DefaultMetadataIsWrittenAsANewTableExpects) {
  const Metadata m = DefaultMetadata();
  EXPECT_EQ(m.ID.size(), 36u);
  // In the 36-character text form of a UUID, index 14 is the first digit of the third group, which
  // holds the version. A 4 there marks a random UUID, and the next check confirms that a second
  // call yields a different one.
  EXPECT_EQ(m.ID[14], '4');
  EXPECT_NE(m.ID, DefaultMetadata().ID);
  ASSERT_TRUE(m.CreatedTime.has_value());
  // The whole line is compared as text, so a renamed, reordered or dropped field fails here.
  // Doubled braces are fmt's escape for a literal brace; only the id and the creation time are
  // filled in.
  EXPECT_EQ(Json(m).value(),
            fmt::format(R"({{"metaData":{{"id":"{}","format":{{"provider":"parquet","options":{{}}}},)"
                        R"("schemaString":"","partitionColumns":null,"configuration":{{}},"createdTime":{}}}}})",
                        m.ID, *m.CreatedTime));
  EXPECT_EQ(m.Schema().value()->Length(), 0u);
}

TEST(MetadataRecord, PartitionAndDataSchemas) {
  Metadata m;
  m.SchemaString = kSchema;
  m.PartitionColumns = std::vector<std::string>{"b", "a"};
  // The partition schema follows PartitionColumns, not the table schema: the columns are declared
  // a, b but come back as b, a. The data schema is what remains, here just c.
  EXPECT_EQ(m.PartitionSchema().value()->FieldNames(), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(m.DataSchema().value()->FieldNames(), (std::vector<std::string>{"c"}));

  m.PartitionColumns = std::vector<std::string>{"z"};
  auto missing = m.PartitionSchema();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "Field z does not exist.: illegal argument");

  // Valid JSON that names a primitive type still fails, since a table schema must be a struct. The
  // lone brace further down covers JSON that does not parse at all.
  m.SchemaString = R"("long")";
  EXPECT_FALSE(m.Schema().has_value()) << "a schema that is not a struct";
  EXPECT_FALSE(m.DataSchema().has_value());
  m.SchemaString = "{";
  EXPECT_FALSE(m.PartitionSchema().has_value());
}

TEST(MetadataRecord, ProtocolVersionsAreNotTableProperties) {
  Metadata m;
  EXPECT_FALSE(CheckMetadataProtocolProperties(m));
  m.Configuration = StringMap{{"delta.minWriterVersion", "2"}};
  auto writer = CheckMetadataProtocolProperties(m);
  EXPECT_EQ(writer.Message(),
            "should not have the protocol version MinWriterVersion as part of the table properties: assertion failed");
  // With both properties set the reader version is the one reported, although the writer entry was
  // added first, so the message does not depend on insertion order.
  m.Configuration->emplace("delta.minReaderVersion", "1");
  auto both = CheckMetadataProtocolProperties(m);
  EXPECT_EQ(both.Message(),
            "should not have the protocol version MinReaderVersion as part of the table properties: assertion failed");
  EXPECT_TRUE(vexmor::errors::Is(both, err::ErrAssertionFailed));
}

TEST(ProtocolRecord, EqualsComparesFeatureListsInOrder) {
  const Protocol p{3, 7, std::vector<std::string>{"a", "b"}, std::nullopt};
  Protocol q = p;
  EXPECT_TRUE(p.Equals(&q));
  q.WriterFeatures = std::vector<std::string>{};
  EXPECT_TRUE(p.Equals(&q)) << "absent equals empty";
  // The same two names in another order count as a difference: the lists are compared position by
  // position, not as sets.
  q.ReaderFeatures = std::vector<std::string>{"b", "a"};
  EXPECT_FALSE(p.Equals(&q));
  EXPECT_FALSE(p.Equals(nullptr));
}

TEST(ProtocolRecord, ReadableProtocols) {
  struct Case {
    std::optional<Protocol> protocol;
    std::string error;  // empty: readable
  };
  const Case cases[] = {
      {std::nullopt, ""},
      {Protocol{1, 7, std::vector<std::string>{"anything"}, {}}, ""},
      {Protocol{3, 7, std::vector<std::string>{"deletionVectors"}, {}}, ""},
      {Protocol{3, 7, std::nullopt, {}}, ""},
      {Protocol{3, 7, std::vector<std::string>{"deletionVectors", "columnMapping"}, {}},
       "unsupported reader feature: columnMapping"},
      {Protocol{2, 5, std::nullopt, {}}, "invalid protocol version"},
      {Protocol{0, 0, std::nullopt, {}}, "invalid protocol version"},
  };
  for (const auto& c : cases) {
    // An absent protocol is passed as a null pointer, which the first case expects to be readable.
    const Error e = assertProtocolRead(c.protocol ? &*c.protocol : nullptr);
    EXPECT_EQ(vexmor::errors::Text(e), c.error.empty() ? "<nil>" : c.error);
  }
}

TEST(FileActions, CopiesAndTombstones) {
  AddFile add;
  add.Path = "a";
  add.Size = 5;
  add.Tags = StringMap{{"t", "v"}};
  const AddFile moved = add.Copy(true, "b");
  EXPECT_EQ(moved.Path, "b");
  EXPECT_TRUE(moved.DataChange);
  EXPECT_EQ(moved.Tags, add.Tags);

  // The add file has size 5 and a tag, yet the tombstone carries neither; it takes only the
  // timestamp and the data-change flag from the arguments.
  const RemoveFile rm = add.RemoveWithTimestamp(42, false);
  EXPECT_EQ(rm.DelTimestamp(), 42);
  EXPECT_FALSE(rm.DataChange);
  EXPECT_FALSE(rm.Size.has_value());
  EXPECT_FALSE(rm.Tags.has_value());
  EXPECT_EQ(RemoveFile{}.DelTimestamp(), 0);

  CommitInfo ci;
  ci.Timestamp = 1;
  // Copy and WithTimestamp return changed copies. The last check shows that the original keeps
  // timestamp 1 after WithTimestamp(7).
  EXPECT_EQ(ci.Copy(9).GetVersion(), 9);
  EXPECT_EQ(ci.WithTimestamp(7).GetTimestamp(), 7);
  EXPECT_EQ(ci.GetTimestamp(), 1);
}

TEST(FileActions, PathAsUri) {
  AddFile add;
  // The escape %3D must survive as written. Decoding it to "=" would change the path text that the
  // record refers to.
  add.Path = "year%3D2024/part-0.parquet";
  auto rel = add.PathAsUri();
  ASSERT_TRUE(rel);
  EXPECT_EQ(rel->scheme, "");
  EXPECT_EQ(rel->escaped_path, "year%3D2024/part-0.parquet");
  RemoveFile rm;
  rm.Path = "s3://bucket/t/part-1.parquet";
  auto abs = rm.PathAsUri();
  ASSERT_TRUE(abs);
  EXPECT_EQ(abs->scheme, "s3");
  EXPECT_EQ(abs->host, "bucket");
  AddCDCFile cdc;
  // "zz" is not a pair of hex digits, so the escape is malformed and no URI comes back.
  cdc.Path = "bad%zzescape";
  EXPECT_FALSE(cdc.PathAsUri());
}

}  // namespace
}  // namespace deltorn::action
