// Cross-checks with independent implementations: files that parquetjs and hyparquet-writer wrote
// (fixtures in testdata/, beside the rows those libraries read back) are read by us with the same
// values, and files we write are read by hyparquet with the values we wrote.

#include <filesystem>
#include <fstream>
#include <memory>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/parquet/reader.h"
#include "platform/parquet/testing.h"
#include "platform/parquet/writer.h"
#include "test/peer/peer.h"

namespace vexmor::parquet {
namespace {

using nlohmann::json;

const std::filesystem::path kRoot = VEXMOR_SOURCE_ROOT;

// A file that cannot be opened gives an empty string, so a missing .parquet fixture fails in Open
// as too small, and a missing .json one fails in json::parse.
std::string Slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(InteropTest, FilesOfOtherWritersReadWithTheirValues) {
  for (const char* name : {"parquetjs_v2_snappy", "parquetjs_v1_gzip", "hyparquet_dictionary"}) {
    auto dir = kRoot / "platform/parquet/testdata";
    auto reader = FileReader::Open(std::make_unique<MemorySource>(Slurp(dir / (std::string(name) + ".parquet"))));
    ASSERT_TRUE(reader) << name << ": " << reader.error().Message();
    json rows = json::array();
    while (true) {
      auto row = (*reader)->Next();
      if (!row) {
        // Next reports the end of the rows as an error too, so only ErrEndOfFile may end the loop;
        // another error fails the test here.
        ASSERT_TRUE(errors::Is(row.error(), ErrEndOfFile)) << name << ": " << row.error().Message();
        break;
      }
      rows.push_back(testing::ToJson(Value{std::move(*row)}, (*reader)->GetSchema().Root(), false));
    }
    EXPECT_EQ(rows, json::parse(Slurp(dir / (std::string(name) + ".json")))) << name;
  }
}

constexpr std::string_view kSchema = R"(
message t {
  required int64 id;
  optional binary name (STRING);
  optional group tags (MAP) {
    repeated group key_value {
      required binary key (STRING);
      optional binary value (STRING);
    }
  }
  optional group features (LIST) {
    repeated group list {
      optional binary element (STRING);
    }
  }
  optional group nested {
    required boolean flag;
    optional double ratio;
    repeated group points {
      required int32 x;
    }
  }
})";

// Which fields a row has depends on remainders of i by 2, 3, 4, 5 and 8, so the pattern repeats
// after 120 rows and 400 rows hold every combination. Row 0 has id, features and nested with one
// point, but no name or tags. Fields are added in schema order.
Row SampleRow(int i) {
  Row r{{"id", Value{int64_t{i} * 1000003}}};
  if (i % 3) r.push_back({"name", Value{"file-" + std::to_string(i)}});
  // The map is present but has no entries, unlike rows with i % 4 of 0 or 3, where tags is absent.
  if (i % 4 == 1) r.push_back({"tags", Value{Group{}}});
  if (i % 4 == 2) {
    // Key b has no value field, which stands for a null map value.
    List kv{Value{Group{{"key", Value{std::string("a")}}, {"value", Value{std::to_string(i)}}}},
            Value{Group{{"key", Value{std::string("b")}}}}};
    r.push_back({"tags", Value{Group{{"key_value", Value{std::move(kv)}}}}});
  }
  if (i % 5 == 0) {
    // The second entry is an empty group: the list has two elements and the second is null.
    List l{Value{Group{{"element", Value{std::string("x")}}}}, Value{Group{}}};
    r.push_back({"features", Value{Group{{"list", Value{std::move(l)}}}}});
  }
  if (i % 2 == 0) {
    Group n{{"flag", Value{i % 4 == 0}}, {"ratio", Value{i + 0.5}}};
    // Rows such as 2, 4 and 6 have nested without points, an empty repeated field inside a present
    // group.
    if (i % 8 == 0) {
      Group point{{"x", Value{int32_t{i}}}};
      n.push_back({"points", Value{List{Value{std::move(point)}}}});
    }
    r.push_back({"nested", Value{std::move(n)}});
  }
  return r;
}

TEST(InteropTest, HyparquetReadsWhatWeWrite) {
  if (!testing::HyparquetInstalled()) {
    VEXMOR_SKIP_WITHOUT_PEER() << "hyparquet is not installed: run scripts/test, or (cd test/parquet && npm ci)";
  }
  struct Case {
    const char* name;
    WriterOptions options;
  };
  const Case cases[] = {
      {"snappy_v1", {.codec = Codec::kSnappy}},
      {"gzip_v2", {.codec = Codec::kGzip, .data_page_v2 = true}},
      {"zstd_v1_pages", {.codec = Codec::kZstd, .page_size = 200}},
      {"plain_v2_groups", {.codec = Codec::kUncompressed, .data_page_v2 = true, .row_group_entries = 500}},
  };
  for (const auto& c : cases) {
    // Parsed again for each case, because Open takes the schema by move.
    auto schema = ParseSchemaDefinition(kSchema);
    ASSERT_TRUE(schema);
    StringSink sink;
    auto writer = FileWriter::Open(&sink, std::move(*schema), c.options);
    ASSERT_TRUE(writer);
    json want = json::array();
    for (int i = 0; i < 400; ++i) {
      Row row = SampleRow(i);
      ASSERT_FALSE((*writer)->Write(row));
      // Comes after Write, since the row is moved from here.
      want.push_back(testing::ToJson(Value{std::move(row)}, (*writer)->GetSchema().Root(), true));
    }
    ASSERT_FALSE((*writer)->Close());
    std::string path = std::string("interop_") + c.name + ".parquet";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before hyparquet opens it.
    std::ofstream(path, std::ios::binary) << sink.Data();
    // EXPECT rather than ASSERT, so that a mismatch still removes the file and goes on to the next
    // case.
    EXPECT_EQ(testing::ReadWithHyparquet(path), want) << c.name;
    std::filesystem::remove(path);
  }
}

}  // namespace
}  // namespace vexmor::parquet
