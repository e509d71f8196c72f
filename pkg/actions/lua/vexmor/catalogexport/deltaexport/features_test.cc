/*
 * Tests the feature checks at two levels. The first test feeds protocol actions, a JSON log and
 * name lists directly to the functions and compares names, order and error messages. The second
 * scans a fetched Parquet checkpoint together with log files in an in-memory repository, and uses
 * the number of recorded requests to show where a scan stops.
 */
#include "pkg/actions/lua/vexmor/catalogexport/deltaexport/features.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "pkg/actions/lua/vexmor/catalogexport/deltaexport/checkpoint_export.h"
#include "pkg/actions/lua/vexmor/catalogexport/deltaexport/errors.h"
#include "pkg/actions/lua/vexmor/catalogexport/deltaexport/fake_repo_test_util.h"

namespace vexmor::actions::lua::vexmor::catalogexport::deltaexport::features_test {
namespace {

using Names = std::vector<std::string>;

TEST(FeaturesTest, ProtocolActions) {
  // When refused is set, the call must fail with exactly that message and unknown is not looked
  // at.
  const struct {
    const char* protocol;
    Names unknown;
    const char* refused;  // the error's message, or null
  } cases[] = {
      {R"({"readerFeatures":["deletionVectors"],"writerFeatures":["deletionVectors","appendOnly"]})", {}, nullptr},
      {R"({"minReaderVersion":1,"minWriterVersion":2})", {}, nullptr},
      {R"({"ReaderFeatures":null,"writerFeatures":["futureThing","DeletionVectors","futureThing"]})",
       {"futureThing", "DeletionVectors", "futureThing"},
       nullptr},
      {"null", {}, nullptr},
      {R"({"readerFeatures":["icebergCompatV2","catalogManaged","x"],"writerFeatures":["icebergCompatV2"]})",
       {},
       "unsupported table feature: [catalogManaged icebergCompatV2]"},
  };
  for (const auto& c : cases) {
    auto got = checkFeaturesFromProtocolAction(c.protocol);
    if (c.refused != nullptr) {
      ASSERT_FALSE(got) << c.protocol;
      EXPECT_TRUE(errors::Is(got.error(), ErrUnsupportedTableFeature));
      // The unknown name "x" from the same action does not appear in the message, and
      // "icebergCompatV2", declared in both lists, appears once.
      EXPECT_EQ(got.error().Message(), c.refused);
    } else {
      ASSERT_TRUE(got) << c.protocol << ": " << got.error().Message();
      // Repeats and order are kept at this level. "DeletionVectors" counts as unknown because
      // names are compared with their case, while the key "ReaderFeatures" is found in spite of
      // its case.
      EXPECT_EQ(*got, c.unknown) << c.protocol;
    }
  }
  EXPECT_TRUE(errors::Is(checkFeaturesFromProtocolAction(R"({"readerFeatures":"x"})").error(), ErrJSONType));
  // Covers an empty line between actions, a final newline and a "Protocol" key in another case.
  EXPECT_EQ(*unknownFeaturesFromJSONLog("{\"add\":{}}\n\n{\"Protocol\":{\"writerFeatures\":[\"a\"]}}\n"), Names{"a"});
  EXPECT_EQ(dedupeSortedFeatures({"b", "a", "b", "B"}), (Names{"B", "a", "b"}));
  EXPECT_TRUE(dedupeSortedFeatures({}).empty());
}

TEST(FeaturesTest, ScanCoversTheCheckpointAndEveryListedFile) {
  test_util::FakeRepo repo;
  auto put = [&](const std::string& name, std::string content) {
    repo.Put("t/_delta_log/" + name, std::move(content));
  };
  // Opened as binary so that the Parquet bytes arrive unchanged on each platform.
  std::ifstream in(std::string(VEXMOR_SOURCE_ROOT) + "deltorn/checkpoint/testdata/other_writer.checkpoint.parquet",
                   std::ios::binary);
  std::stringstream fixture;
  fixture << in.rdbuf();
  put("9.checkpoint.parquet", fixture.str());
  put("10.json", R"({"protocol":{"writerFeatures":["newThing"]}})");
  put("11.json", R"({"commitInfo":{}})");
  put("12.json", R"({"protocol":{"writerFeatures":["icebergCompatV1"]}})");
  put("13.json", R"({"protocol":{"writerFeatures":[]}})");
  put("10.12.compacted.json", R"({"protocol":{"readerFeatures":["otherThing"]}})");
  const auto client = repo.Client();

  auto checkpoint = fetchCheckpoint(context::Background(), client, "r", "c", "t",
                                    checkpointFile{9, {"9.checkpoint.parquet"}, checkpointKind::Classic, "{}"});
  // Two layers are tested: the fetch must succeed, and it must also have found a checkpoint.
  ASSERT_TRUE(checkpoint && *checkpoint) << checkpoint.error().Message();
  // Each scan goes over the same fetched checkpoint again, so only the lists differ between calls.
  auto scan = [&](const std::vector<Names>& lists) {
    return scanTableFeatures(context::Background(), client, "r", "c", "t", &**checkpoint, lists);
  };
  auto got = scan({{"10.json", "11.json"}, {"10.12.compacted.json"}});
  ASSERT_TRUE(got) << got.error().Message();
  // The names follow the order of the lists, and the checkpoint, though scanned first, adds none.
  EXPECT_EQ(*got, (Names{"newThing", "otherThing"}));

  // A refused feature in any commit refuses the table, even when a later commit drops it; the
  // scan stops there.
  const size_t asked = repo.targets.size();
  auto refused = scan({{"12.json", "13.json"}});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(errors::Is(refused.error(), ErrUnsupportedTableFeature));
  // One request more, for 12.json: the checkpoint is already in memory, and 13.json is not fetched
  // after the refusal.
  EXPECT_EQ(repo.targets.size(), asked + 1);

  // The repository answers 404 for this name, and the scan reports that as an error instead of
  // passing over the file.
  auto missing = scan({{"99.json"}});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(errors::Is(missing.error(), ErrUnexpectedStatus));
}

}  // namespace
}  // namespace vexmor::actions::lua::vexmor::catalogexport::deltaexport::features_test
