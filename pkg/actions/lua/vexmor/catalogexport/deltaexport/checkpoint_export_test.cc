/*
 * Runs a checkpoint through fetchCheckpoint and then exportCheckpoint against an in-memory
 * repository, and checks what reaches a recording writer and in what order. Each test first puts
 * Parquet or JSON-lines content under tables/t/_delta_log, fetches it by a hand-made
 * checkpointFile and exports the result. Expected sizes are taken from the bytes the writer
 * recorded, so the tests hold whatever the encoder's output length is. Failure cases separate what
 * the fetch rejects from what shows only once writing has begun.
 */
#include "pkg/actions/lua/vexmor/catalogexport/deltaexport/checkpoint_export.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/actions/lua/vexmor/catalogexport/deltaexport/errors.h"
#include "pkg/actions/lua/vexmor/catalogexport/deltaexport/fake_repo_test_util.h"
#include "pkg/actions/lua/vexmor/catalogexport/deltaexport/writer.h"
#include "platform/parquet/reader.h"
#include "platform/parquet/writer.h"

namespace vexmor::actions::lua::vexmor::catalogexport::deltaexport::checkpoint_export_test {
namespace {

using parquet::Group;
using parquet::Value;

using test_util::RecordingWriter;

// One schema serves parts and sidecar files alike. Each action column is optional, so a row sets
// just the one it carries.
constexpr std::string_view kSchema = R"(message spark_schema {
  optional group add { required binary path (STRING); required int64 size; }
  optional group sidecar { required binary path (STRING); required int64 sizeInBytes; }
  optional group metaData { optional binary id (STRING); }
  optional group protocol { required int32 minReaderVersion; }
})";

Value Struct(Group g) { return Value{std::move(g)}; }
Value Str(std::string s) { return Value{std::move(s)}; }
// The size is a fixed 1 whatever the path, so two such rows are equal exactly when their paths
// are. Tests use this to build the expected rewritten row as well as the source row.
parquet::Row Add(const std::string& path) {
  return {{"add", Struct({{"path", Str(path)}, {"size", Value{int64_t{1}}}})}};
}
// The recorded size of 1 is a placeholder that no real sidecar file matches, so a part that still
// shows 1 after the export was not patched.
parquet::Row Sidecar(const std::string& name) {
  return {{"sidecar", Struct({{"path", Str(name)}, {"sizeInBytes", Value{int64_t{1}}}})}};
}

// Write and Close return an error that converts to false on success, hence EXPECT_FALSE. The
// sink's data is taken after Close, because a Parquet file ends with its footer.
std::string Parquet(const std::vector<parquet::Row>& rows) {
  auto schema = parquet::ParseSchemaDefinition(kSchema);
  parquet::StringSink sink;
  auto writer = parquet::FileWriter::Open(&sink, std::move(*schema));
  for (const auto& row : rows) EXPECT_FALSE((*writer)->Write(row));
  EXPECT_FALSE((*writer)->Close());
  return sink.Data();
}

// The loop ends at the first Next that gives no row, whether at end of file or on a read error. A
// damaged file therefore shows up as missing rows in the caller's comparison.
std::vector<parquet::Row> Rows(const std::string& bytes) {
  auto reader = parquet::FileReader::Open(std::make_unique<parquet::MemorySource>(bytes));
  EXPECT_TRUE(reader);
  std::vector<parquet::Row> rows;
  for (auto row = (*reader)->Next(); row; row = (*reader)->Next()) rows.push_back(std::move(*row));
  return rows;
}

class CheckpointExportTest : public ::testing::Test {
 protected:
  CheckpointExportTest() {
    // The data files need only exist for their paths to be resolved to physical addresses, so
    // their content is empty.
    for (const char* f : {"a.parquet", "b.parquet", "c.parquet"}) repo_.Put(std::string("tables/t/") + f, "");
  }

  Result<std::optional<fetchedCheckpoint>> Fetch(const checkpointFile& file) {
    return fetchCheckpoint(context::Background(), client_, "r", "c", "tables/t", file);
  }
  Result<std::string> Export(const fetchedCheckpoint& fetched) {
    return exportCheckpoint(context::Background(), client_, "r", "c", "tables/t", {}, writer_, stat_, fetched);
  }
  void PutLog(const std::string& name, std::string content) {
    repo_.Put("tables/t/_delta_log/" + name, std::move(content));
  }

  // Declaration order matters: client_ is initialized from repo_, and stat_ from client_. Files
  // put into repo_ later, as the tests do, are still found.
  test_util::FakeRepo repo_;
  vexmorClient client_ = repo_.Client();
  statPhysicalAddress stat_ = newStatPhysicalAddress(client_, "r", "c");
  RecordingWriter writer_;
};

// Covers the whole order of writing and both size passes: sidecar sizes go into the parts, then
// the parts' sizes go into "_last_checkpoint".
TEST_F(CheckpointExportTest, MultiPartWithSidecars) {
  const std::vector<std::string> parts = {"10.checkpoint.0000000001.0000000003.parquet",
                                          "10.checkpoint.0000000002.0000000003.parquet",
                                          "10.checkpoint.0000000003.0000000003.parquet"};
  PutLog(parts[0], Parquet({{{"metaData", Struct({{"id", Str("m1")}})}}, Sidecar("s1.parquet")}));
  // The second row is empty, that is, null in every column, and must not disturb the sidecar next
  // to it.
  PutLog(parts[1], Parquet({Sidecar("s2.parquet"), {}}));
  PutLog(parts[2], Parquet({{{"metaData", Struct({{"id", Str("m3")}})}},
                            {{"protocol", Struct({{"minReaderVersion", Value{int32_t{1}}}})}}}));
  PutLog("_sidecars/s1.parquet", Parquet({Add("a.parquet"), Add("b.parquet")}));
  PutLog("_sidecars/s2.parquet", Parquet({Add("c.parquet")}));
  const std::string last =
      R"({"version":10,"size":5,"parts":3,"sizeInBytes":1,"checksum":"abc","v2Checkpoint":{"sizeInBytes":7}})";

  auto fetched = Fetch({10, parts, checkpointKind::MultiPart, last});
  ASSERT_TRUE(fetched) << fetched.error().Message();
  ASSERT_TRUE(*fetched);
  EXPECT_EQ((*fetched)->sidecars, (std::vector<std::string>{"s1.parquet", "s2.parquet"}));
  auto metadata = Export(**fetched);
  ASSERT_TRUE(metadata) << metadata.error().Message();
  // The first part gives m1, the second gives no metadata and the third gives m3. The last
  // non-empty value wins, and a part without one does not clear it.
  EXPECT_EQ(*metadata, R"({"id":"m3"})");

  EXPECT_EQ(writer_.Paths(),
            (std::vector<std::string>{"_delta_log/_sidecars/s1.parquet", "_delta_log/_sidecars/s2.parquet",
                                      "_delta_log/" + parts[0], "_delta_log/" + parts[1], "_delta_log/" + parts[2],
                                      "_delta_log/_last_checkpoint"}));
  // The sidecars' adds name physical addresses, and the parts give the sidecars' new sizes.
  EXPECT_EQ(Rows(writer_.files[1].second), (std::vector<parquet::Row>{Add("s3://bucket/data/tables/t/c.parquet")}));
  auto sidecar_row = [](const std::string& name, size_t size) {
    return parquet::Row{{"sidecar", Struct({{"path", Str(name)}, {"sizeInBytes", Value{static_cast<int64_t>(size)}}})}};
  };
  // Row 1, because row 0 of the first part is its "metaData". The size must be that of the
  // rewritten sidecar, which differs from the fetched one once its paths have grown into full
  // addresses.
  EXPECT_EQ(Rows(writer_.files[2].second)[1], sidecar_row("s1.parquet", writer_.files[0].second.size()));
  EXPECT_EQ(Rows(writer_.files[3].second)[0], sidecar_row("s2.parquet", writer_.files[1].second.size()));
  // Files 2 to 4 are the three parts. Files 0 and 1 are sidecars and do not count towards the
  // total.
  const size_t total = writer_.files[2].second.size() + writer_.files[3].second.size() + writer_.files[4].second.size();
  // Only the top-level "sizeInBytes" changes; the 7 inside "v2Checkpoint" stays. "checksum" is
  // gone, and the keys come out sorted because nlohmann::json orders object keys.
  EXPECT_EQ(
      writer_.files[5].second,
      fmt::format(R"({{"parts":3,"size":5,"sizeInBytes":{},"v2Checkpoint":{{"sizeInBytes":7}},"version":10}})", total));
}

TEST_F(CheckpointExportTest, JSONCheckpoint) {
  const std::string name = "3.checkpoint.80a083e8-7026-4e79-81be-64bd76c43a11.json";
  PutLog(name,
         "{\"sidecar\":{\"path\":\"s.parquet\"}}\n{\"add\":{\"path\":\"a.parquet\"}}\n{\"metaData\":{\"id\":\"j\"}}\n");
  PutLog("_sidecars/s.parquet", Parquet({Add("b.parquet")}));
  // The odd spacing and the "checksum" make a rewrite visible: both survive only if the bytes are
  // passed through untouched.
  const std::string last = R"({ "version": 3, "checksum": "x" })";
  auto fetched = Fetch({3, {name}, checkpointKind::UUIDJSON, last});
  ASSERT_TRUE(fetched && *fetched);
  auto metadata = Export(**fetched);
  ASSERT_TRUE(metadata) << metadata.error().Message();
  EXPECT_EQ(*metadata, R"({"id":"j"})");
  // One sidecar, one part and "_last_checkpoint", in that order. The part's expected text has no
  // final newline, although its source ends with one.
  ASSERT_EQ(writer_.files.size(), 3u);
  // A sidecar line without a size gets one; "_last_checkpoint" without "sizeInBytes" stays as it was.
  EXPECT_EQ(
      writer_.files[1].second,
      fmt::format("{{\"sidecar\":{{\"path\":\"s.parquet\",\"sizeInBytes\":{}}}}}\n"
                  "{{\"add\":{{\"path\":\"s3://bucket/data/tables/t/a.parquet\"}}}}\n{{\"metaData\":{{\"id\":\"j\"}}}}",
                  writer_.files[0].second.size()));
  EXPECT_EQ(writer_.files[2].second, last);
}

TEST_F(CheckpointExportTest, FailuresBeforeAndWhileWriting) {
  // A sidecar action without a path, or with a path that leaves "_sidecars", fails the fetch.
  PutLog("1.checkpoint.u.json", R"({"sidecar":{"sizeInBytes":3}})");
  auto no_path = Fetch({1, {"1.checkpoint.u.json"}, checkpointKind::UUIDJSON, "{}"});
  ASSERT_FALSE(no_path);
  EXPECT_EQ(no_path.error().Message(), "invalid sidecar action: missing path");
  PutLog("2.checkpoint.parquet", Parquet({Sidecar("../../../other/x.parquet")}));
  auto climbing = Fetch({2, {"2.checkpoint.parquet"}, checkpointKind::Classic, "{}"});
  ASSERT_FALSE(climbing);
  EXPECT_TRUE(errors::Is(climbing.error(), ErrInvalidSidecarAction));

  auto missing_part = Fetch({2, {"2.checkpoint.nope.parquet"}, checkpointKind::UUIDParquet, "{}"});
  ASSERT_FALSE(missing_part);
  EXPECT_EQ(missing_part.error().Message(),
            "unexpected status: get checkpoint \"tables/t/_delta_log/2.checkpoint.nope.parquet\" status 404");
  PutLog("4.checkpoint.parquet", Parquet({}));
  // The file exists and is valid Parquet, so the kind alone causes the failure.
  auto unknown_kind = Fetch({4, {"4.checkpoint.parquet"}, checkpointKind::None, "{}"});
  ASSERT_FALSE(unknown_kind);
  EXPECT_TRUE(errors::Is(unknown_kind.error(), ErrUnsupportedCheckpointFormat));
  // No checkpoint is a success that holds an empty optional, not an error.
  EXPECT_FALSE(*fetchCheckpoint(context::Background(), client_, "r", "c", "tables/t", std::nullopt));

  // A missing sidecar: those before it are written, no part is.
  PutLog("5.checkpoint.parquet", Parquet({Sidecar("s1.parquet"), Sidecar("gone.parquet")}));
  PutLog("_sidecars/s1.parquet", Parquet({Add("a.parquet")}));
  // The fetch succeeds although gone.parquet does not exist: it collects sidecar names but does
  // not read the sidecar files, so the gap appears only during the export.
  auto fetched = Fetch({5, {"5.checkpoint.parquet"}, checkpointKind::Classic, "{}"});
  ASSERT_TRUE(fetched && *fetched);
  auto failed = Export(**fetched);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(),
            "unexpected status: get sidecar \"tables/t/_delta_log/_sidecars/gone.parquet\" status 404");
  EXPECT_EQ(writer_.Paths(), (std::vector<std::string>{"_delta_log/_sidecars/s1.parquet"}));

  // An array is valid JSON but not an object, so it fails with a type error rather than passing
  // through like an object without "sizeInBytes".
  EXPECT_TRUE(errors::Is(rewriteLastCheckpoint("[1]", 3).error(), ErrJSONType));
}

}  // namespace
}  // namespace vexmor::actions::lua::vexmor::catalogexport::deltaexport::checkpoint_export_test
