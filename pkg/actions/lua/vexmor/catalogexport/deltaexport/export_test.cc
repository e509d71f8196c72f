/*
 * Runs Export from start to end against an in-memory repository and checks the result, the files
 * handed to the writer, the errors and some log lines. Each test seeds log files and data files
 * through Log and Data, then calls Run, which reads them through client_ and collects the output
 * in writer_. Changing repo_ between two runs of one test takes effect at once, because requests
 * are answered from its current maps. writer_ is not reset between runs, so a test that counts
 * files after a later run has to clear it first or know that nothing was written before.
 */
#include "pkg/actions/lua/vexmor/catalogexport/deltaexport/export.h"

#include <gtest/gtest.h>

#include "pkg/actions/lua/vexmor/catalogexport/deltaexport/client.h"
#include "pkg/actions/lua/vexmor/catalogexport/deltaexport/errors.h"
#include "pkg/actions/lua/vexmor/catalogexport/deltaexport/fake_repo_test_util.h"
#include "pkg/actions/lua/vexmor/catalogexport/deltaexport/stat_test_util.h"
#include "pkg/logging/capture_test_util.h"

namespace vexmor::actions::lua::vexmor::catalogexport::deltaexport::export_test {
namespace {

using test_util::RecordingWriter;

constexpr const char* kMeta = R"({"metaData":{"id":"m0"}})";
constexpr const char* kProtocol = R"({"protocol":{"minReaderVersion":1,"minWriterVersion":2}})";

// Pads the version to 20 digits, so Commit(1) is "00000000000000000001.json". With equal lengths,
// the byte order of the names is also the order of the versions.
std::string Commit(int v) { return fmt::format("{:020d}.json", v); }

class ExportTest : public ::testing::Test {
 protected:
  // The table lives at "t", so Log("0.crc", ...) stores "t/_delta_log/0.crc". A second call with
  // the same name replaces the content.
  void Log(const std::string& name, const std::string& content) { repo_.Put("t/_delta_log/" + name, content); }
  void Data(const std::string& path) { repo_.Put("t/" + path, "data"); }

  // Passes "/t" although the repository keys have no leading slash, so every test that uses Run
  // also covers a table path given with one.
  Result<ExportResult> Run(std::string_view base = "s3://b/x/") {
    return Export(context::Background(), "repo", "c1", "/t", nullptr, client_, writer_, base);
  }

  test_util::FakeRepo repo_;
  // Must be declared after repo_: members are initialized in declaration order, and the client's
  // handler keeps a pointer to repo_.
  vexmorClient client_ = repo_.Client();
  RecordingWriter writer_;
};

TEST_F(ExportTest, CommitsWithoutCheckpoint) {
  Log(Commit(0), std::string(kProtocol) + "\n" + kMeta + "\n" + R"({"add":{"path":"a.parquet","size":1}})" + "\n");
  Log(Commit(1), R"({"metaData":{"id":"m1"}})"
                 "\n"
                 R"({"remove":{"path":"gone.parquet"}})");
  Log(Commit(2), R"({"commitInfo":{"x": 1}})");
  // Carries a metaData of its own, which would show up in result->Metadata if compacted logs were
  // taken into account there.
  Log("1.3.compacted.json", R"({"metaData":{"id":"compacted"}})");
  // This content is no Parquet, so an attempt to decode it would not go unnoticed.
  Log("0.checkpoint.parquet", "not read without _last_checkpoint");
  Data("a.parquet");

  // Two trailing slashes, and ExportPath below must have lost both.
  auto result = Run("s3://b/x//");
  ASSERT_TRUE(result) << result.error().Message();
  EXPECT_EQ(result->TablePath, "/t");
  EXPECT_EQ(result->ExportPath, "s3://b/x/_delta_log");
  EXPECT_EQ(result->CheckpointVer, -1);
  EXPECT_EQ(result->JSONVersions, 3);
  EXPECT_EQ(result->CompactedFiles, 1);
  EXPECT_EQ(result->Metadata, R"({"id":"m1"})");  // the commits', never the compacted file's
  EXPECT_TRUE(result->UnknownFeatures.empty());
  EXPECT_EQ(writer_.Paths(), (std::vector<std::string>{"_delta_log/" + Commit(0), "_delta_log/" + Commit(1),
                                                       "_delta_log/" + Commit(2), "_delta_log/1.3.compacted.json"}));
  // The stored commit ends in a newline and the written one does not: only the line breaks between
  // actions remain. The relative path has become the physical address that FakeRepo derives for
  // "t/a.parquet".
  EXPECT_EQ(writer_.files[0].second, std::string(kProtocol) + "\n" + kMeta + "\n" +
                                         R"({"add":{"path":"s3://bucket/data/t/a.parquet","size":1}})");
  // A remove whose file is gone keeps its line.
  EXPECT_EQ(writer_.files[1].second, R"({"metaData":{"id":"m1"}})"
                                     "\n"
                                     R"({"remove":{"path":"gone.parquet"}})");
}

TEST_F(ExportTest, VersionChecksums) {
  Log(Commit(0), kMeta);
  Data("a.parquet");
  // Six checksum files, one for each outcome: 0 is rewritten, 1 has no "allFiles" and passes
  // through, 2 names a file that does not exist, 3 does not decode, 4 answers 404 and 5 has a null
  // list. Files 0, 1 and 5 are written, which gives the count of 3; the others are skipped without
  // failing the export.
  Log("0.crc", R"({"tableSizeBytes": 1, "allFiles":[{"path":"a.parquet","size":1}]})");
  Log("1.crc", R"({ "tableSizeBytes" : 1 })");
  Log("2.crc", R"({"AllFiles":[{"path":"missing.parquet"}]})");
  Log("3.crc", "not json");
  Log("4.crc", "{}");
  repo_.status_overrides["t/_delta_log/4.crc"] = 404;  // removed between listing and fetch
  Log("5.crc", R"({"allFiles":null})");
  ::vexmor::logging::testutil::CapturedLines capture("info", "text");
  auto result = Run();
  ASSERT_TRUE(result) << result.error().Message();
  EXPECT_EQ(result->ChecksumFiles, 3);
  EXPECT_EQ(writer_.Paths(), (std::vector<std::string>{"_delta_log/" + Commit(0), "_delta_log/0.crc",
                                                       "_delta_log/1.crc", "_delta_log/5.crc"}));
  // Rewriting encodes the object anew: the keys come out sorted, "allFiles" before
  // "tableSizeBytes", and the spaces are gone.
  EXPECT_EQ(writer_.files[1].second,
            R"({"allFiles":[{"path":"s3://bucket/data/t/a.parquet","size":1}],"tableSizeBytes":1})");
  EXPECT_EQ(writer_.files[2].second, R"({ "tableSizeBytes" : 1 })");  // byte for byte
  EXPECT_EQ(writer_.files[3].second, R"({"allFiles":null})");
  const std::string logs = capture.Capture().Text();
  EXPECT_NE(logs.find("skipping missing version checksum"), std::string::npos) << logs;
  EXPECT_NE(logs.find("checksum=4.crc"), std::string::npos) << logs;
  EXPECT_NE(logs.find("skipping version checksum with unusable content"), std::string::npos) << logs;

  // A stat that fails otherwise than by a missing file ends the export.
  repo_.status_overrides["t/a.parquet"] = 500;
  // The stat of a.parquet is needed for 0.crc, so its status 500 now fails the run, where the
  // missing file behind 2.crc only caused a skip.
  auto failed = Run();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(errors::Is(failed.error(), ErrUnexpectedStatus)) << failed.error().Message();
  // The override has to go first, or the run would fail at 0.crc again and never reach the status
  // of 1.crc.
  repo_.status_overrides.erase("t/a.parquet");
  repo_.status_overrides["t/_delta_log/1.crc"] = 503;
  failed = Run();
  ASSERT_FALSE(failed);
  // Unlike the 404 of 4.crc, a 503 says nothing about whether the file exists, so it ends the
  // export. The message shows the table path as it was given, with its slash.
  EXPECT_EQ(failed.error().Message(), "unexpected status: get version checksum \"/t/_delta_log/1.crc\" status 503");
}

TEST_F(ExportTest, RefusedFeatureStopsBeforeAnyWrite) {
  Log(Commit(0), std::string(kProtocol) + "\n" + kMeta);
  Log(Commit(1),
      R"({"protocol":{"readerFeatures":["deletionVectors","futureThing"],"writerFeatures":["futureThing"]}})");
  // Only this commit declares a refused feature. The protocol of the next commit has no feature
  // lists, yet that does not lift the refusal.
  Log(Commit(2), R"({"protocol":{"writerFeatures":["icebergCompatV2"]}})");
  Log(Commit(3), kProtocol);
  auto refused = Run();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(errors::Is(refused.error(), ErrUnsupportedTableFeature));
  // Commits 0 and 1 could have been written on their own; the empty writer shows that the whole
  // scan comes before the first write.
  EXPECT_TRUE(writer_.files.empty());

  // Leaves versions 0, 1 and 3. The export accepts the gap, and "futureThing", declared for both
  // readers and writers, is reported once.
  repo_.objects.erase("t/_delta_log/" + Commit(2));
  auto exported = Run();
  ASSERT_TRUE(exported) << exported.error().Message();
  EXPECT_EQ(exported->UnknownFeatures, std::vector<std::string>{"futureThing"});
}

TEST_F(ExportTest, CheckpointAndCommitsFromItsVersion) {
  // The size of 999 and the checksum describe the stored checkpoint and would no longer fit once
  // its paths are rewritten.
  Log("_last_checkpoint", R"({"version":1,"size":2,"sizeInBytes":999,"checksum":"abc"})");
  Log("00000000000000000001.checkpoint.u1.json", std::string(kMeta) + "\n" + R"({"add":{"path":"a.parquet"}})" + "\n");
  // Version 0 lies below checkpoint version 1, so this commit is neither counted nor written.
  // Commit 1 has the checkpoint's own version and is still exported, which makes JSONVersions 2.
  Log(Commit(0), R"({"metaData":{"id":"old"}})");
  Log(Commit(1), R"({"commitInfo":{}})");
  Log(Commit(2), R"({"add":{"path":"a.parquet"}})");
  Data("a.parquet");
  auto result = Run();
  ASSERT_TRUE(result) << result.error().Message();
  EXPECT_EQ(result->CheckpointVer, 1);
  EXPECT_EQ(result->JSONVersions, 2);
  EXPECT_EQ(result->Metadata, R"({"id":"m0"})");  // the commits hold none: the checkpoint's
  EXPECT_EQ(writer_.Paths(), (std::vector<std::string>{"_delta_log/00000000000000000001.checkpoint.u1.json",
                                                       "_delta_log/_last_checkpoint", "_delta_log/" + Commit(1),
                                                       "_delta_log/" + Commit(2)}));
  const std::string checkpoint = writer_.files[0].second;
  // "sizeInBytes" is the length of the checkpoint as written, "checksum" is dropped, and "size"
  // and "version" keep their values.
  EXPECT_EQ(writer_.files[1].second, fmt::format(R"({{"size":2,"sizeInBytes":{},"version":1}})", checkpoint.size()));
}

TEST_F(ExportTest, FailuresEndTheExport) {
  Log(Commit(0), kMeta);
  // The feature scan looks only for "protocol" and lets this line pass. The path fails later, in
  // the rewrite, when commit 0 has already gone to the writer.
  Log(Commit(1), R"({"add":{"path":"../escape.parquet"}})");
  auto escaped = Run();
  ASSERT_FALSE(escaped);
  EXPECT_TRUE(errors::Is(escaped.error(), ErrInvalidTableRelativePath)) << escaped.error().Message();

  EXPECT_EQ(writer_.files.size(), 1u);  // the commit before the failing one
  // Drops the file from the first run, so that the empty check below speaks for the second run
  // alone.
  writer_.files.clear();
  Log(Commit(1), "[1]");
  auto not_object = Run();
  ASSERT_FALSE(not_object);
  // The feature scan reads every line before the rewrite does.
  EXPECT_TRUE(errors::Is(not_object.error(), ErrJSONType)) << not_object.error().Message();
  EXPECT_TRUE(writer_.files.empty());

  // The context is cancelled before the call, so Export must notice it by itself and return the
  // context's error.
  auto [ctx, cancel] = context::WithCancel(context::Background());
  cancel();
  auto cancelled = Export(ctx, "repo", "c1", "t", nullptr, client_, writer_, "s3://b");
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(errors::Is(cancelled.error(), context::Canceled)) << cancelled.error().Message();
}

}  // namespace
}  // namespace vexmor::actions::lua::vexmor::catalogexport::deltaexport::export_test
