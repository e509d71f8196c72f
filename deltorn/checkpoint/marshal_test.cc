/*
 * Checks the conversion between actions and Parquet rows in both directions, without a bucket or a
 * snapshot. Actions are marshalled to rows, passed through a real Parquet file held in memory, and
 * unmarshalled again, which shows what the format does not preserve. Rows built by hand cover
 * shapes that come from other writers or that must be refused. The helpers carry their own success
 * checks, so tests of failing reads call UnmarshalParquet directly.
 */
#include <gtest/gtest.h>

#include "deltorn/checkpoint/action_marshaller.h"
#include "deltorn/internal/util/parquet/parquet.h"
#include "platform/parquet/reader.h"
#include "platform/parquet/writer.h"

namespace deltorn::checkpoint {
namespace {

using vexmor::parquet::DebugString;
using vexmor::parquet::Group;
using vexmor::parquet::List;
using vexmor::parquet::Row;
using vexmor::parquet::Value;

// Expects success even for an action whose row lacks a required column, because that is checked
// only when the row is written to a file. RowsMissingRequiredColumnsAreRefusedByTheWriter builds
// its bad rows this way.
Row Marshal(const action::Action& a) {
  Row row;
  EXPECT_FALSE(MarshalParquet(action::Wrap(a), &row));
  return row;
}

// Writes the rows into a checkpoint-schema file and reads them back, as a checkpoint would.
std::vector<Row> ThroughFile(const std::vector<Row>& rows) {
  auto schema = vexmor::parquet::ParseSchemaDefinition(kSingleActionSchema);
  EXPECT_TRUE(schema) << schema.error().Message();
  vexmor::parquet::StringSink sink;
  auto writer = vexmor::parquet::FileWriter::Open(&sink, std::move(*schema));
  for (const auto& row : rows) EXPECT_FALSE((*writer)->Write(row)) << DebugString(Value{row});
  // Must come before the sink's data is read: Close writes the footer, and without it the bytes
  // cannot be opened as a Parquet file.
  EXPECT_FALSE((*writer)->Close());
  auto reader = vexmor::parquet::FileReader::Open(std::make_unique<vexmor::parquet::MemorySource>(sink.Data()));
  EXPECT_TRUE(reader);
  std::vector<Row> out;
  // The loop stops at any error, not only at the end of the file, so a failed read shows up as too
  // few rows. Callers should compare the number of rows before indexing.
  for (auto row = (*reader)->Next(); row; row = (*reader)->Next()) out.push_back(std::move(*row));
  return out;
}

// Reads the row both from a row the caller keeps and from one handed over, whose strings move
// into the action: the two must agree.
action::SingleAction Unmarshal(const Row& row) {
  action::SingleAction a, moved;
  Error err = UnmarshalParquet(&a, row);
  EXPECT_FALSE(err) << err.Message();
  // Row(row) makes a copy for this read to consume, so the caller's row stays whole.
  Error moved_err = UnmarshalParquet(&moved, Row(row));
  EXPECT_FALSE(moved_err) << moved_err.Message();
  auto kept = a.Unwrap(), handed = std::move(moved).Unwrap();
  // Both results may be empty, as for a row with no known group, so presence is compared before
  // the texts.
  EXPECT_EQ(kept.has_value(), handed.has_value());
  if (kept && handed) {
    EXPECT_EQ(action::Json(*kept).value(), action::Json(*handed).value());
  }
  return a;
}

// Unset optional fields give no field in the row, while plain strings and numbers are written even
// when empty or zero, as with the id "" in metaData and the modificationTime 0 of the second add.
// The transaction differs: an empty app id and version -1 leave just an empty txn group.
TEST(MarshalTest, WrittenFieldsFollowPresenceRules) {
  action::AddFile add{.Path = "a.parquet", .PartitionValues = action::PartitionMap{}, .Size = 5, .ModificationTime = 7};
  action::Protocol empty_features{
      .MinReaderVersion = 3, .MinWriterVersion = 7, .ReaderFeatures = std::vector<std::string>{}};
  action::Protocol no_features{.MinReaderVersion = 1, .MinWriterVersion = 2};
  action::Metadata meta;
  // Present but empty on purpose: unlike the empty feature list above, which keeps its group,
  // empty partition columns must leave no group in the row.
  meta.PartitionColumns = std::vector<std::string>{};
  struct Case {
    const char* why;
    action::Action action;
    std::string row;
  };
  const Case cases[] = {
      {"an existing empty map is an empty group; no stats, no tags", add,
       R"({add: {path: "a.parquet", dataChange: false, size: 5, modificationTime: 7, partitionValues: {}}})"},
      {"features present but empty give an empty LIST group", empty_features,
       R"({protocol: {minReaderVersion: 3, minWriterVersion: 7, readerFeatures: {}}})"},
      {"absent features give no group", no_features, R"({protocol: {minReaderVersion: 1, minWriterVersion: 2}})"},
      {"empty partition columns give no group", meta,
       R"({metaData: {id: "", name: "", description: "", format: {provider: ""}, schemaString: ""}})"},
      {"an add without partition values (as read back from a checkpoint) still has the required group",
       action::AddFile{.Path = "b.parquet", .Size = 1},
       R"({add: {path: "b.parquet", dataChange: false, size: 1, modificationTime: 0, partitionValues: {}}})"},
      {"a negative txn version is left out", action::SetTransaction{.AppId = "", .Version = -1}, R"({txn: {}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(DebugString(Value{Marshal(c.action)}), c.row) << c.why;
}

TEST(MarshalTest, ActionsRoundTripThroughAFile) {
  action::CommitInfo info;
  info.Timestamp = 10;
  info.Operation = "WRITE";
  // One parameter each of number, boolean, string and fraction, since each has its own text form
  // in the file.
  info.OperationParameters = action::JsonMap{{"n", 3}, {"b", true}, {"s", "x"}, {"f", 2.5}};
  info.Job = action::JobInfo{"j", "name", "run", "owner", "cron"};
  info.Notebook = action::NotebookInfo{"nb"};
  info.IsBlindAppend = true;
  action::Metadata meta;
  meta.ID = "id";
  meta.Format = {"parquet", action::StringMap{{"k", "v"}}};
  meta.SchemaString = R"({"type":"struct","fields":[]})";
  meta.PartitionColumns = std::vector<std::string>{"p", "q"};
  // Set but empty, to show below that this state does not survive the file.
  meta.Configuration = action::StringMap{};
  meta.CreatedTime = 99;
  // The positions are used again below: 0 is the metadata, 4 the remove and 6 the commit info, so
  // an action inserted before one of them shifts those indexes. The row id and commit version of 0
  // in the remove check that a zero is read back as a value and not as absent.
  const std::vector<action::Action> actions = {
      meta,
      action::Protocol{3, 7, std::vector<std::string>{"deletionVectors"}, std::vector<std::string>{"a", "b"}},
      action::SetTransaction{"app", 4, 1234},
      action::AddFile{.Path = "p=1/a.parquet",
                      .DataChange = true,
                      .PartitionValues = action::PartitionMap{{"p", "1"}, {"q", std::nullopt}},
                      .Size = 10,
                      .ModificationTime = 20,
                      .Stats = R"({"numRecords":1})",
                      .Tags = action::StringMap{{"t", "v"}},
                      .DeletionVector = action::DeletionVector{"u", "ab^-aqEH.-t@S}K{vb[*k^", 1, 36, 2},
                      .BaseRowId = 100,
                      .DefaultRowCommitVersion = 3},
      action::RemoveFile{
          .Path = "old.parquet",
          .DataChange = true,
          .DeletionTimestamp = 30,
          .ExtendedFileMetadata = true,
          .PartitionValues = action::PartitionMap{},
          .Size = 40,
          .DeletionVector =
              action::DeletionVector{"i", "wi5b=000010000siXQKl0rr91000f55c8Xg0@@D72lkbi5=-{L", {}, 40, 6},
          .BaseRowId = 0,
          .DefaultRowCommitVersion = 0},
      action::AddCDCFile{.Path = "cdc.parquet", .PartitionValues = action::PartitionMap{{"p", "2"}}, .Size = 3},
      info,
  };
  // All the rows go into one file, so each is stored with the columns of the other action kinds
  // null, as in a real checkpoint.
  std::vector<Row> rows;
  for (const auto& a : actions) rows.push_back(Marshal(a));
  auto back = ThroughFile(rows);
  ASSERT_EQ(back.size(), actions.size());

  // Starts as a copy of the input, and each accepted loss is then written out by hand; another
  // difference in the compared values fails the test.
  auto want = actions;
  // An empty map reads back as absent, and operation parameters as their texts.
  std::get<action::Metadata>(want[0]).Configuration.reset();
  std::get<action::RemoveFile>(want[4]).PartitionValues.reset();
  // The JSON type is lost: the number 3 and the boolean true come back as the strings "3" and
  // "true", while "x" is unchanged.
  std::get<action::CommitInfo>(want[6]).OperationParameters =
      action::JsonMap{{"n", "3"}, {"b", "true"}, {"s", "x"}, {"f", "2.5"}};
  for (size_t i = 0; i < actions.size(); ++i) {
    auto got = Unmarshal(back[i]).Unwrap();
    ASSERT_TRUE(got) << i;
    if (auto* p = std::get_if<action::Protocol>(&*got)) {
      EXPECT_TRUE(p->Equals(&std::get<action::Protocol>(want[i])));
    } else {
      EXPECT_EQ(action::Json(*got).value(), action::Json(want[i]).value());
    }
  }
}

TEST(MarshalTest, RowsWithoutKnownGroupsOrWithDomainMetadata) {
  // A group the reader does not know is skipped without an error. The result holds no action,
  // which is the case where ActionIterator yields none for a row.
  action::SingleAction none = Unmarshal(Row{{"other", Value{Group{}}}});
  EXPECT_FALSE(none.Unwrap());
  // Built by hand from plain groups, so this tests the reading side alone, independent of how the
  // marshaller would lay out such a row.
  Row dm{{"domainMetadata", Value{Group{{"domain", Value{std::string("d")}},
                                        {"configuration", Value{std::string("{}")}},
                                        {"removed", Value{true}}}}}};
  auto a = Unmarshal(dm);
  ASSERT_TRUE(a.DomainMetadata);
  EXPECT_EQ(*a.DomainMetadata, (action::DomainMetadata{"d", "{}", true}));
}

TEST(MarshalTest, UnreadableRowsFail) {
  auto str = [](const char* s) { return Value{std::string(s)}; };
  // A map entry with a key and no "value" field, which is how a null map value looks in a row.
  // Used for tags, it must fail, because tags allow no null values.
  List null_value{Value{Group{{"key", str("t")}}}};
  struct Case {
    const char* why;
    Row row;
    std::string error;
  };
  const Case cases[] = {
      {"a tag whose value is null",
       {{"add", Value{Group{{"path", str("a")}, {"tags", Value{Group{{"key_value", Value{null_value}}}}}}}}},
       "field tags is not a map without null keys or values"},
      {"a field of another type",
       {{"add", Value{Group{{"path", Value{int64_t{1}}}}}}},
       "field path is not a byte array"},
      {"a metaData group without format",
       {{"metaData", Value{Group{{"id", str("x")}}}}},
       "field format is missing from metaData"},
      {"a map field that is not a group", {{"add", Value{Group{{"tags", str("x")}}}}}, "field tags is not a group"},
  };
  // Each row is read twice, once kept and once handed over as a copy, since both ways of reading
  // must fail with the same message.
  for (const auto& c : cases) {
    action::SingleAction a, moved;
    Error err = UnmarshalParquet(&a, c.row);
    ASSERT_TRUE(err) << c.why;
    EXPECT_EQ(err.Message(), c.error) << c.why;
    // The failures share one error to test for, although their messages do not contain its text.
    EXPECT_TRUE(vexmor::errors::Is(err, internal::util::parquet::ErrFieldType)) << c.why;
    Error moved_err = UnmarshalParquet(&moved, Row(c.row));
    EXPECT_EQ(moved_err.Message(), c.error) << c.why;
  }
}

// Another writer's null partition value is a null map value: it reads as null, not as a failure.
TEST(MarshalTest, NullPartitionValueOfAnotherWriterReadsAsNull) {
  // The entry for "p" has no value field and must read as null, while "q" has an empty string and
  // must stay an empty string. Mixing the two up would change the file's partition. The same
  // missing value in tags is an error.
  List entries{Value{Group{{"key", Value{std::string("p")}}}},
               Value{Group{{"key", Value{std::string("q")}}, {"value", Value{std::string("")}}}}};
  Row row{{"remove", Value{Group{{"path", Value{std::string("a")}},
                                 {"partitionValues", Value{Group{{"key_value", Value{std::move(entries)}}}}}}}}};
  auto a = Unmarshal(row);
  ASSERT_TRUE(a.Remove);
  EXPECT_EQ(a.Remove->PartitionValues, (action::PartitionMap{{"p", std::nullopt}, {"q", ""}}));
}

// Rows that the schema requires values for fail when the checkpoint writer adds them.
TEST(MarshalTest, RowsMissingRequiredColumnsAreRefusedByTheWriter) {
  auto schema = vexmor::parquet::ParseSchemaDefinition(kSingleActionSchema);
  ASSERT_TRUE(schema);
  vexmor::parquet::StringSink sink;
  auto writer = vexmor::parquet::FileWriter::Open(&sink, std::move(*schema));
  ASSERT_TRUE(writer);
  // A negative version is left out by the marshaller, so the second row reaches the writer without
  // its version, just as the first lacks its timestamp.
  const action::Action bad[] = {
      action::RemoveFile{.Path = "r"},  // no deletionTimestamp
      action::SetTransaction{.AppId = "a", .Version = -1},
  };
  // Both rows go to the same writer, so the second must again be refused as a schema error after
  // the first refusal. The writer is not closed, because only the result of Write matters here.
  for (const auto& a : bad) {
    Error err = (*writer)->Write(Marshal(a));
    EXPECT_TRUE(vexmor::errors::Is(err, vexmor::parquet::ErrRowSchema)) << err.Message();
  }
}

}  // namespace
}  // namespace deltorn::checkpoint
