#include "deltorn/log.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>

#include "deltorn/errno/errno.h"
#include "deltorn/logtest/log_dir.h"
#include "deltorn/logtest/servers.h"

namespace deltorn {
namespace {

namespace errors = vexmor::errors;

std::string Commit(int64_t v) { return fmt::format("{:020d}.json", v); }

// Checkpoints as JSON lines, read through a store of the log directory.
CheckpointIO JsonCheckpoints() {
  return {[](const std::string& log_path, blob::URLMux* mux) -> Result<CheckpointReaderPtr> {
            auto store = store::New(log_path, mux);
            if (!store) return vexmor::Fail(store.error());
            return CheckpointReaderPtr(std::make_shared<logtest::JsonCheckpointReader>(*store));
          },
          nullptr};
}

std::string TableDir(const std::string& name) {
  auto dir = std::filesystem::temp_directory_path() / fmt::format("{}-{}", name, ::getpid());
  std::filesystem::remove_all(dir);
  return dir.string();
}

const char* kProtocol = R"({"protocol":{"minReaderVersion":1,"minWriterVersion":2}})";
const char* kMetadata = R"({"metaData":{"id":"t","format":{"provider":"parquet","options":null},"schemaString":"{\"type\":\"struct\",\"fields\":[{\"name\":\"v\",\"type\":\"long\",\"nullable\":true,\"metadata\":{}}]}","partitionColumns":null,"configuration":null,"createdTime":1}})";

void WriteLog(const std::string& dir, const std::vector<std::pair<std::string, std::vector<std::string>>>& files) {
  auto s = *store::New("file://" + dir + "/_delta_log/", nullptr);
  for (const auto& [name, lines] : files) ASSERT_FALSE(s->Write(name, iter::NewSliceIter(lines), true));
}

std::vector<int64_t> Versions(Log& log, int64_t start, bool fail_on_data_loss, std::string* failure = nullptr) {
  auto changes = log.Changes(start, fail_on_data_loss);
  if (!changes) {
    if (failure) *failure = changes.error().Message();
    return {};
  }
  std::vector<int64_t> out;
  for (auto v = (*changes)->Next(); v; v = (*changes)->Next()) out.push_back((*v)->Version());
  return out;
}

TEST(LogTest, OpeningAnEmptyDirectory) {
  const std::string dir = TableDir("log-empty");
  for (const std::string& path : {"file://" + dir, "file://" + dir + "/"}) {
    auto log = ForTableWithMux(path, "file", NewSystemClock(), nullptr, JsonCheckpoints());
    ASSERT_TRUE(log) << log.error().Message();
    EXPECT_EQ((*log)->Path(), path);
    EXPECT_FALSE((*log)->TableExists());
    EXPECT_EQ((*log)->Snapshot()->Version(), -1);
    EXPECT_EQ(*(*log)->VersionAtOrAfterTimestamp(5), -1);
    EXPECT_EQ(*(*log)->VersionBeforeOrAtTimestamp(5), -1);
  }
  EXPECT_TRUE(std::filesystem::is_directory(dir + "/_delta_log"));
  std::filesystem::remove_all(dir);
}

TEST(LogTest, Changes) {
  const std::string dir = TableDir("log-changes");
  WriteLog(dir, {{Commit(0), {kProtocol, kMetadata}},
                 {Commit(5), {R"({"add":{"path":"a","dataChange":true,"partitionValues":{},"size":1,"modificationTime":1}})"}},
                 {fmt::format("{:020d}.checkpoint.parquet", 5), {kProtocol, kMetadata}},
                 {Commit(6), {}},
                 {Commit(8), {}}});
  auto log = *ForTableWithMux("file://" + dir, "file", NewSystemClock(), nullptr, JsonCheckpoints());
  EXPECT_EQ(Versions(*log, 5, false), (std::vector<int64_t>{-5, 5, 6, 8}));
  std::string failure;
  EXPECT_TRUE(Versions(*log, 5, true, &failure).empty());
  EXPECT_EQ(failure, "fail on data loss: illegal state");
  EXPECT_TRUE(Versions(*log, -1, false, &failure).empty());
  EXPECT_EQ(failure, "invalid startVersion: illegal argument");

  auto changes = *log->Changes(5, false);
  auto checkpoint = *changes->Next();
  auto actions = checkpoint->Actions();
  ASSERT_TRUE(actions) << actions.error().Message();
  ASSERT_EQ(actions->size(), 2u);
  const std::string metadata = *action::Json((*actions)[1]);
  EXPECT_NE(metadata.find(R"("configuration":{})"), std::string::npos) << metadata;
  EXPECT_NE(metadata.find(R"("partitionColumns":[])"), std::string::npos) << metadata;
  auto commit5 = *changes->Next();
  EXPECT_EQ(commit5->Actions()->size(), 1u);
  std::filesystem::remove_all(dir);
}

TEST(LogTest, TimestampLookups) {
  const std::string dir = TableDir("log-times");
  auto log = *ForTableWithMux("file://" + dir, "file", NewSystemClock(), nullptr, JsonCheckpoints());
  for (int v = 0; v <= 4; ++v) {
    auto txn = log->StartTransaction();
    ASSERT_TRUE(txn) << txn.error().Message();
    std::vector<action::Action> actions;
    if (v == 0) {
      action::Metadata m;
      m.ID = "t";
      m.SchemaString = R"({"type":"struct","fields":[{"name":"v","type":"long","nullable":true,"metadata":{}}]})";
      actions.push_back(m);
    }
    auto r = (*txn)->Commit(iter::NewSliceIter(actions), {*op::ParseName("WRITE"), {}, std::nullopt, std::nullopt}, "");
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Version, v);
  }
  for (int v = 0; v <= 4; ++v) {
    std::filesystem::last_write_time(dir + "/_delta_log/" + Commit(v),
                                     std::chrono::file_clock::from_sys(std::chrono::system_clock::time_point(
                                         std::chrono::milliseconds(1'000'000 * (v + 1)))));
  }
  ASSERT_TRUE(log->Update());
  EXPECT_TRUE(log->TableExists());
  EXPECT_EQ(*log->VersionAtOrAfterTimestamp(3'500'000), 3);  // between commits 2 and 3
  EXPECT_EQ(*log->VersionAtOrAfterTimestamp(3'000'000), 2);  // exactly at commit 2
  EXPECT_EQ(*log->VersionBeforeOrAtTimestamp(3'500'000), 2);
  EXPECT_TRUE(errors::Is(log->VersionAtOrAfterTimestamp(9'000'000).error(), err::ErrIllegalArgument));
  EXPECT_EQ((*log->SnapshotForTimestampAsOf(2'500'000))->Version(), 1);
  EXPECT_EQ((*log->SnapshotForVersionAsOf(3))->Version(), 3);
  EXPECT_EQ(log->SnapshotForVersionAsOf(7).error().Message(), err::VersionNotExist(7, 0, 4).Message());
  EXPECT_EQ(log->CommitInfoAt(2)->Operation, "WRITE");
  EXPECT_EQ(*log->CommitInfoAt(2)->Version, 2);
  std::filesystem::remove_all(dir);
}

// A transaction commits through the local and the S3 stores, and a conflicting concurrent commit
// through another handle is refused.
TEST(LogTest, CommitsThroughEachStore) {
  std::vector<std::string> tables = {"file://" + TableDir("log-stores")};
  if (logtest::HaveS3()) {
    setenv("AWS_ACCESS_KEY_ID", "S3RVER", 1);
    setenv("AWS_SECRET_ACCESS_KEY", "S3RVER", 1);
    setenv("AWS_ENDPOINT_URL", logtest::Env("VEXMOR_TEST_S3_ENDPOINT").c_str(), 1);
    setenv("AWS_S3_FORCE_PATH_STYLE", "true", 1);
    tables.push_back(fmt::format("s3://{}/log-{}-{}", logtest::Env("VEXMOR_TEST_S3_BUCKET"), ::getpid(),
                                 std::chrono::steady_clock::now().time_since_epoch().count()));
  }
  const op::Operation write{*op::ParseName("WRITE"), {}, std::nullopt, std::nullopt};
  for (const auto& table : tables) {
    SCOPED_TRACE(table);
    auto a = ForTableWithMux(table, table.starts_with("s3") ? "s3" : "file", NewSystemClock(), nullptr, JsonCheckpoints());
    ASSERT_TRUE(a) << a.error().Message();
    action::Metadata m;
    m.ID = "t";
    m.SchemaString = R"({"type":"struct","fields":[{"name":"v","type":"long","nullable":true,"metadata":{}}]})";
    action::AddFile f;
    f.Path = "part-0.parquet";
    f.DataChange = true;
    f.PartitionValues = action::StringMap{};
    ASSERT_TRUE((*(*a)->StartTransaction())->Commit(iter::NewSliceIter<action::Action>({m, f}), write, ""));

    auto b = *ForTableWithMux(table, "file", NewSystemClock(), nullptr, JsonCheckpoints());
    auto first = *(*a)->StartTransaction();
    auto second = *b->StartTransaction();
    first->ReadWholeTable();
    second->ReadWholeTable();
    ASSERT_TRUE(first->Commit(iter::NewSliceIter<action::Action>({f.Remove()}), write, ""));
    auto lost = second->Commit(iter::NewSliceIter<action::Action>({f.Remove()}), write, "");
    ASSERT_FALSE(lost);
    EXPECT_TRUE(errors::Is(lost.error(), err::ErrConcurrentModification)) << lost.error().Message();
    EXPECT_EQ((*(*a)->Update())->Version(), 1);
  }
  if (tables[0].starts_with("file://")) std::filesystem::remove_all(tables[0].substr(7));
  unsetenv("AWS_ENDPOINT_URL");
  unsetenv("AWS_S3_FORCE_PATH_STYLE");
}

}  // namespace
}  // namespace deltorn
