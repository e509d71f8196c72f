#include "pkg/actions/lua/vexmor/catalogexport/deltaexport/checkpoint_parquet.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/actions/lua/vexmor/catalogexport/deltaexport/errors.h"
#include "pkg/actions/lua/vexmor/catalogexport/deltaexport/parquet_json.h"
#include "pkg/actions/lua/vexmor/catalogexport/deltaexport/path_resolution.h"
#include "pkg/actions/lua/vexmor/catalogexport/deltaexport/stat_test_util.h"
#include "platform/parquet/reader.h"
#include "platform/parquet/testing.h"
#include "platform/parquet/writer.h"

namespace vexmor::actions::lua::vexmor::catalogexport::deltaexport::checkpoint_parquet_test {
namespace {

using parquet::Field;
using parquet::Group;
using parquet::List;
using parquet::Value;

// rel is appended without a separator, so the root macro must supply it. A file that cannot be
// opened gives an empty string, which then fails as invalid Parquet in the test.
std::string ReadFixture(const std::string& rel) {
  std::ifstream in(std::string(VEXMOR_SOURCE_ROOT) + rel, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string WriteParquet(std::string_view schema_text, const std::vector<parquet::Row>& rows,
                         parquet::Codec codec = parquet::Codec::kUncompressed) {
  auto schema = parquet::ParseSchemaDefinition(schema_text);
  EXPECT_TRUE(schema) << schema.error().Message();
  parquet::StringSink sink;
  parquet::WriterOptions options;
  options.codec = codec;
  // Splitting the input makes the single row group of the output a real result of the rewrite
  // rather than something copied from the source.
  options.row_group_entries = 2;  // several row groups
  auto writer = parquet::FileWriter::Open(&sink, std::move(*schema), options);
  for (const auto& row : rows) EXPECT_FALSE((*writer)->Write(row));
  EXPECT_FALSE((*writer)->Close());
  return sink.Data();
}

// The reader stays alive with the rows because the checks also need its schema and its file
// metadata.
struct ReadBack {
  std::unique_ptr<parquet::FileReader> reader;
  std::vector<parquet::Row> rows;
};

ReadBack Read(const std::string& bytes) {
  ReadBack out;
  auto reader = parquet::FileReader::Open(std::make_unique<parquet::MemorySource>(bytes));
  EXPECT_TRUE(reader) << reader.error().Message();
  out.reader = std::move(*reader);
  // Stops at the first Next without a row, be it the end or an error, so callers compare row
  // counts or whole row lists to notice a short read.
  for (auto row = out.reader->Next(); row; row = out.reader->Next()) out.rows.push_back(std::move(*row));
  return out;
}

// Written files: Snappy for every column, one row group, the source's root name.
void ExpectWrittenForm(const ReadBack& got, const ReadBack& source) {
  const auto& meta = got.reader->Metadata();
  // At most one rather than exactly one, since a file without rows may have no row group at all.
  EXPECT_LE(meta.row_groups.size(), 1u);
  for (const auto& rg : meta.row_groups) {
    for (const auto& chunk : rg.columns) EXPECT_EQ(chunk.meta->codec, parquet::Codec::kSnappy);
  }
  EXPECT_EQ(got.reader->GetSchema().Root().name, source.reader->GetSchema().Root().name);
  // The text form compares the whole column tree, which the root name alone would not.
  EXPECT_EQ(got.reader->GetSchema().ToText(), source.reader->GetSchema().ToText());
}

TEST(CheckpointParquetTest, AForeignCheckpointIsRewrittenAndTheRestKept) {
  const std::string bytes = ReadFixture("deltorn/checkpoint/testdata/other_writer.checkpoint.parquet");
  // The deletion vector of an "add" is a file of its own below the table, so its name is derived
  // here and given to the fake stat along with the data files.
  const std::string dv_file = "/t/" + *deletionVectorUUIDFileName("ab^-aqEH.-t@S}K{vb[*k^");
  // The file of the checkpoint's "remove" is left out on purpose; the rewrite has to accept that
  // it is missing.
  test_util::FakeStat stat{{"/t/p=a/part-0.parquet", "/t/p=b/part-1.parquet", dv_file}};
  auto got = rewriteParquet(bytes, "t", stat.Func(), {}, {});
  ASSERT_TRUE(got) << got.error().Message();

  const ReadBack source = Read(bytes);
  const ReadBack out = Read(got->bytes);
  ExpectWrittenForm(out, source);
  ASSERT_EQ(out.rows.size(), source.rows.size());
  int adds = 0;
  for (size_t r = 0; r < source.rows.size(); ++r) {
    const Value* add = parquet::FindField(source.rows[r], "add");
    if (add == nullptr) {
      // Every other action, the missing file's "remove" included, comes back equal.
      EXPECT_EQ(out.rows[r], source.rows[r]) << parquet::DebugString(Value{out.rows[r]});
      continue;
    }
    ++adds;
    // The expected value starts as a copy of the source, so statistics, partition values and the
    // other fields are compared as well.
    Group want = *add->As<Group>();
    auto* path = parquet::FindField(want, "path")->As<std::string>();
    *path = "s3://b/t/" + *path;
    // A resolved deletion vector changes in two fields together: the storage type becomes "p" and
    // the path becomes the full address. Changing just one would describe a different file.
    if (auto* dv = parquet::FindField(want, "deletionVector")) {
      Group& g = *dv->As<Group>();
      *parquet::FindField(g, "storageType") = Value{std::string("p")};
      *parquet::FindField(g, "pathOrInlineDv") = Value{"s3://b" + dv_file};
    }
    EXPECT_EQ(*parquet::FindField(out.rows[r], "add"), Value{want})
        << parquet::DebugString(*parquet::FindField(out.rows[r], "add"));
  }
  // Guards the loop above, which would pass without checking an "add" if the fixture held none.
  EXPECT_EQ(adds, 2);

  // An outside reader sees the rewritten file as we do.
  if (parquet::testing::HyparquetInstalled()) {
    const std::string file = "deltaexport_rewritten_checkpoint.parquet";
    std::ofstream(file, std::ios::binary) << got->bytes;
    nlohmann::json want = nlohmann::json::array();
    for (const auto& row : out.rows)
      want.push_back(parquet::testing::ToJson(Value{row}, out.reader->GetSchema().Root(), true));
    EXPECT_EQ(parquet::testing::ReadWithHyparquet(file), want);
    std::filesystem::remove(file);
  }

  // The metadata is returned as JSON text: the map "configuration" appears as an object, the list
  // "partitionColumns" as an array, and the absent "description" as an explicit null.
  auto metadata = nlohmann::json::parse(got->metadata);
  EXPECT_EQ(metadata["id"], "table-1");
  EXPECT_EQ(metadata["configuration"], (nlohmann::json{{"delta.enableDeletionVectors", "true"}}));
  EXPECT_EQ(metadata["partitionColumns"], nlohmann::json::array({"p"}));
  EXPECT_TRUE(metadata["description"].is_null());
}

TEST(CheckpointParquetTest, AnnotatedTypesKeepTheirAnnotations) {
  // Parsed stats with a date, a timestamp, a decimal and an 8-bit integer, written by parquetjs.
  const std::string bytes =
      ReadFixture("pkg/actions/lua/vexmor/catalogexport/deltaexport/testdata/annotated_stats.checkpoint.parquet");
  test_util::FakeStat stat{{"/t/a.parquet", "/t/b.parquet"}};
  auto got = rewriteParquet(bytes, "t", stat.Func(), {}, {});
  ASSERT_TRUE(got) << got.error().Message();
  const ReadBack source = Read(bytes);
  const ReadBack out = Read(got->bytes);
  const auto& want = source.reader->Metadata().schema;
  const auto& have = out.reader->Metadata().schema;
  ASSERT_EQ(have.size(), want.size());
  int annotated = 0;
  // Schema elements are compared one by one with their scale, precision and logical type, because
  // a lost annotation would leave the stored values equal but change what they mean to a reader.
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(have[i].name, want[i].name);
    EXPECT_EQ(have[i].type, want[i].type) << want[i].name;
    EXPECT_EQ(have[i].converted, want[i].converted) << want[i].name;
    EXPECT_EQ(have[i].kept.converted_type, want[i].kept.converted_type) << want[i].name;
    EXPECT_EQ(have[i].kept.scale, want[i].kept.scale) << want[i].name;
    EXPECT_EQ(have[i].kept.precision, want[i].kept.precision) << want[i].name;
    EXPECT_EQ(have[i].kept.logical_type, want[i].kept.logical_type) << want[i].name;
    // Counted in the source, so the test cannot pass on a fixture that has no annotations to lose.
    annotated += want[i].kept.converted_type ? 1 : 0;
  }
  EXPECT_EQ(annotated, 4);  // DATE, TIMESTAMP_MICROS, DECIMAL, INT_8
  ASSERT_EQ(out.rows.size(), 3u);
  EXPECT_EQ(out.rows[1], source.rows[1]);
  // Only the path is edited in the copy, so the comparison also proves that the parsed statistics
  // came through the JSON round trip of the rewritten "add" intact.
  Group add = *parquet::FindField(source.rows[0], "add")->As<Group>();
  *parquet::FindField(add, "path") = Value{std::string("s3://b/t/a.parquet")};
  EXPECT_EQ(*parquet::FindField(out.rows[0], "add"), Value{add});
}

// Column order matters to the test: "add" is 0, "cdc" 1, "sidecar" 2 and "metaData" 3, which is
// where the index 2 used below comes from.
constexpr std::string_view kSidecarSchema = R"(message spark_schema {
  optional group add { required binary path (STRING); required int64 size; }
  optional group cdc { required binary path (STRING); }
  optional group sidecar { required binary path (STRING); required int64 sizeInBytes; optional int64 modificationTime; }
  optional group metaData { optional binary id (STRING); }
})";

Value Struct(Group g) { return Value{std::move(g)}; }
Value Str(std::string s) { return Value{std::move(s)}; }

TEST(CheckpointParquetTest, SidecarSizesNullsAndMetadata) {
  // The seven rows cover each case of the rewrite: two metadata values, a sidecar with and one
  // without a new size, a column that is not looked at, a row null in every column, and an "add"
  // to resolve.
  const std::vector<parquet::Row> rows = {
      {{"metaData", Struct({{"id", Str("first")}})}},
      {{"sidecar", Struct({{"path", Str("s1.parquet")}, {"sizeInBytes", Value{int64_t{1}}}})}},
      {{"cdc", Struct({{"path", Str("gone.parquet")}})}},
      {{"sidecar", Struct({{"path", Str("s2.parquet")}, {"sizeInBytes", Value{int64_t{2}}}})}},
      {},
      {{"add", Struct({{"path", Str("a.parquet")}, {"size", Value{int64_t{5}}}})}},
      {{"metaData", Struct({{"id", Str("last")}})}},
  };
  const std::string bytes = WriteParquet(kSidecarSchema, rows, parquet::Codec::kGzip);
  // gone.parquet from the "cdc" row is not known here. The rewrite still succeeds, because that
  // column is never resolved.
  test_util::FakeStat stat{{"/t/a.parquet"}};
  auto file = openCheckpointParquet(bytes);
  ASSERT_TRUE(file) << file.error().Message();
  EXPECT_EQ((*file)->numRows(), rows.size());
  // The folded lookup finds "sidecar" at position 2, while the exact one finds nothing.
  EXPECT_EQ((*file)->column("SIDECAR", true), 2u);
  EXPECT_EQ((*file)->column("SIDECAR", false), std::nullopt);
  // The optional field that the row lacks still gets a key, with null as its value.
  EXPECT_EQ((*file)->chunkedValueJSON(2, 1), R"({"path":"s1.parquet","sizeInBytes":1,"modificationTime":null})");
  EXPECT_EQ((*file)->chunkedValueJSON(2, 0), "null");
  // A row past the end reads as null, so a caller may scan without checking the row count first.
  EXPECT_EQ((*file)->chunkedValueJSON(2, 99), "null");

  // Sizes are given for s2.parquet only, so s1.parquet has to keep its recorded size of 1.
  auto got = (*file)->rewrite("t", stat.Func(), {}, {{"s2.parquet", 777}});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->metadata, R"({"id":"last"})");
  const ReadBack out = Read(got->bytes);
  ExpectWrittenForm(out, Read(bytes));
  // Just two edits are expected: the size in row 3 and the path in row 5. The other five rows, the
  // empty one included, must come back equal.
  std::vector<parquet::Row> want = rows;
  *parquet::FindField(*parquet::FindField(want[3], "sidecar")->As<Group>(), "sizeInBytes") = Value{int64_t{777}};
  *parquet::FindField(*parquet::FindField(want[5], "add")->As<Group>(), "path") = Str("s3://b/t/a.parquet");
  EXPECT_EQ(out.rows, want);

  // A part without "metaData" values gives none; with no rows, none are written.
  const std::string empty = WriteParquet(kSidecarSchema, {});
  auto none = rewriteParquet(empty, "t", stat.Func(), {}, {});
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_EQ(none->metadata, "");
  EXPECT_TRUE(Read(none->bytes).rows.empty());

  // A missing "add" file ends the rewrite.
  test_util::FakeStat nothing;
  // The fake stat knows no files, so the "add" of a.parquet cannot be resolved. Unlike a "remove",
  // that fails the whole rewrite.
  auto failed = rewriteParquet(bytes, "t", nothing.Func(), {}, {});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(errors::Is(failed.error(), ErrResolvePath));
  EXPECT_FALSE(rewriteParquet("not parquet", "t", nothing.Func(), {}, {}));
}

// Converts values to JSON text and back by their schema node and expects equality. The schema
// gathers the scalar types and the various shapes of lists, maps and repeated groups.
TEST(CheckpointParquetTest, ValuesComeBackFromTheirJSON) {
  auto schema = parquet::ParseSchemaDefinition(R"(message m {
    optional group v {
      optional float f; optional double d; optional boolean b; optional int32 i; optional int64 l;
      optional binary raw; optional fixed_len_byte_array(3) fixed; optional binary s (STRING);
      optional group names (LIST) { repeated group list { optional binary element (STRING); } }
      optional group legacy (LIST) { repeated int32 array; }
      optional group tags (MAP) { repeated group key_value { required binary key (STRING); optional binary value (STRING); } }
      optional group ids (MAP) { repeated group key_value { required int32 key; optional group value { optional int64 x; } } }
      repeated group points { required int32 x; }
    }
  })");
  ASSERT_TRUE(schema) << schema.error().Message();
  const parquet::Node& node = schema->Root().children[0];
  auto i32 = [](int32_t v) { return Value{v}; };
  auto lst = [](List l) { return Value{std::move(l)}; };
  // Two elements, the second of them null: an entry without the "element" field. In JSON this is
  // ["a", null], so the null must keep its place instead of being dropped.
  const Value names = Struct({{"list", lst({Struct({{"element", Str("a")}}), Struct({})})}});
  // The older two-level list form, where the repeated field is the element itself and has no
  // wrapping group.
  const Value legacy = Struct({{"array", lst({i32(1), i32(2)})}});
  // The key "n" has no value, which must stay apart from a missing key; the JSON object holds it
  // as null.
  const Value tags =
      Struct({{"key_value", lst({Struct({{"key", Str("k")}, {"value", Str("v")}}), Struct({{"key", Str("n")}})})}});
  // The keys are integers, which JSON object keys cannot be directly, and the values are groups,
  // so this covers maps outside the plain string case.
  const Value ids =
      Struct({{"key_value", lst({Struct({{"key", i32(3)}, {"value", Struct({{"x", Value{int64_t{4}}}})}})})}});
  // A repeated group without a LIST annotation is a bare list, with no struct around it.
  const Value points = lst({Struct({{"x", i32(1)}}), Struct({{"x", i32(2)}})});
  // Values picked for what JSON handles badly: the largest int64, which a double cannot hold
  // exactly, infinities, which have no JSON number, and bytes that include a NUL and are not valid
  // UTF-8. The explicit length 3 keeps the string from ending at that NUL.
  const Value values[] = {
      Struct({{"f", Value{0.1f}},
              {"d", Value{1e300}},
              {"b", Value{false}},
              {"i", i32(-7)},
              {"l", Value{int64_t{9223372036854775807}}},
              {"raw", Str(std::string("\0\xff<", 3))},
              {"fixed", Str("abc")},
              {"s", Str("h\xc3\xa9<")}}),
      Struct({{"f", Value{std::numeric_limits<float>::infinity()}},
              {"d", Value{-std::numeric_limits<double>::infinity()}}}),
      Struct({{"names", names}, {"legacy", legacy}, {"tags", tags}, {"ids", ids}, {"points", points}}),
      // Empty containers.
      Struct({{"names", Struct({})}, {"tags", Struct({})}}),
  };
  // Each value is parsed from its own text, so the check covers the text being valid JSON as well
  // as the value being the same.
  for (const auto& v : values) {
    std::string text;
    AppendValueJSON(text, node, v);
    auto back = ValueFromJSON(node, nlohmann::json::parse(text));
    ASSERT_TRUE(back) << text << ": " << back.error().Message();
    EXPECT_EQ(*back, v) << text;
  }
  std::string text;
  AppendValueJSON(text, node, values[2]);
  // Equality after a round trip would also hold for some private encoding, so the visible form of
  // a map and a list is fixed here.
  EXPECT_EQ(nlohmann::json::parse(text)["tags"], (nlohmann::json{{"k", "v"}, {"n", nullptr}}));
  EXPECT_EQ(nlohmann::json::parse(text)["names"], (nlohmann::json{"a", nullptr}));
  // Each input breaks a different rule: a fraction for an integer, 3000000000 above the int32
  // maximum of 2147483647, text that is not base64, a field the schema lacks, and an object where
  // a list needs an array. All must fail rather than be rounded, cut or ignored.
  for (const char* bad : {R"({"i":1.5})", R"({"i":3000000000})", R"({"raw":"%%"})", R"({"zz":1})", R"({"names":{}})"}) {
    EXPECT_FALSE(ValueFromJSON(node, nlohmann::json::parse(bad))) << bad;
  }
}

}  // namespace
}  // namespace vexmor::actions::lua::vexmor::catalogexport::deltaexport::checkpoint_parquet_test
