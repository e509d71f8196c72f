/*
 * Exercises a Delta log end to end on real directories: opening, replaying changes, time lookups,
 * commits, conflicts and checkpoints. A test names a fresh directory with TableDir, fills it
 * through WriteLog or transactions, opens it with ForTableWithMux and checks the snapshot or the
 * version logs from Changes. Versions reduces such a walk to numbers, where a checkpoint shows up
 * as its negated version. Several tests delete commit files between two handles, so the later
 * handle can succeed only by reading the checkpoint.
 */
#include "deltorn/log.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "deltorn/blob/mux.h"
#include "deltorn/errno/errno.h"
#include "deltorn/logtest/log_dir.h"
#include "deltorn/logtest/servers.h"

namespace deltorn::log_test {
namespace {

namespace errors = vexmor::errors;

// Pads the version to 20 digits, so that for versions from 0 up the order of names is the order of
// numbers: 5 gives "00000000000000000005.json", which sorts before the name for 10.
std::string Commit(int64_t v) { return fmt::format("{:020d}.json", v); }

// Clears what an earlier run left and returns the path without creating it. The process id keeps
// parallel test processes apart, but within one process the same name gives the same path, so two
// tests must not use one name at the same time.
std::string TableDir(const std::string& name) {
  auto dir = std::filesystem::temp_directory_path() / fmt::format("{}-{}", name, ::getpid());
  std::filesystem::remove_all(dir);
  return dir.string();
}

const char* kProtocol = R"({"protocol":{"minReaderVersion":1,"minWriterVersion":2}})";
const char* kMetadata =
    R"({"metaData":{"id":"t","format":{"provider":"parquet","options":null},"schemaString":"{\"type\":\"struct\",\"fields\":[{\"name\":\"v\",\"type\":\"long\",\"nullable\":true,\"metadata\":{}}]}","partitionColumns":null,"configuration":null,"createdTime":1}})";

// Writes straight through a log store with overwriting on, bypassing transactions, so a test can
// lay out gaps and foreign content that a commit would not produce. Write returns an error that is
// true on failure, hence ASSERT_FALSE; a failed assertion leaves only this helper, not the calling
// test.
void WriteLog(const std::string& dir, const std::vector<std::pair<std::string, std::vector<std::string>>>& files) {
  auto s = *store::New("file://" + dir + "/_delta_log/", nullptr);
  for (const auto& [name, lines] : files) ASSERT_FALSE(s->Write(name, iter::NewSliceIter(lines), true));
}

// An empty result can mean a refused call or a log with nothing to show; pass failure to tell them
// apart, since it is set only when Changes itself returns an error. Otherwise the walk runs until
// Next holds no value.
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
  // Both spellings name one directory, and Path must give back the one it was opened with. The
  // second pass opens the directory the first has already set up.
  for (const std::string& path : {"file://" + dir, "file://" + dir + "/"}) {
    auto log = ForTableWithMux(path, "file", NewSystemClock(), nullptr);
    ASSERT_TRUE(log) << log.error().Message();
    EXPECT_EQ((*log)->Path(), path);
    EXPECT_FALSE((*log)->TableExists());
    // A log without commits reports version -1, and both time lookups answer -1 instead of
    // failing.
    EXPECT_EQ((*log)->Snapshot()->Version(), -1);
    EXPECT_EQ(*(*log)->VersionAtOrAfterTimestamp(5), -1);
    EXPECT_EQ(*(*log)->VersionBeforeOrAtTimestamp(5), -1);
  }
  // TableDir only names the directory, so its existence here shows that opening creates the log
  // directory even though there is no table yet.
  EXPECT_TRUE(std::filesystem::is_directory(dir + "/_delta_log"));
  std::filesystem::remove_all(dir);
}

TEST(LogTest, Changes) {
  const std::string dir = TableDir("log-changes");
  // Version 7 is left out between 6 and 8, which is the gap that the data loss check must find.
  // The jump from 0 to 5 lies before the start version used below.
  WriteLog(dir, {{Commit(0), {kProtocol, kMetadata}},
                 {Commit(5),
                  {R"({"add":{"path":"a","dataChange":true,"partitionValues":{},"size":1,"modificationTime":1}})"}},
                 {Commit(6), {}},
                 {Commit(8), {}}});
  logtest::WriteCheckpoint("file://" + dir + "/_delta_log/", fmt::format("{:020d}.checkpoint.parquet", 5),
                           {**action::FromJson(kProtocol), **action::FromJson(kMetadata)});
  auto log = *ForTableWithMux("file://" + dir, "file", NewSystemClock(), nullptr);
  // The checkpoint at the start comes first as -5, then commit 5 itself, and without the data loss
  // check the walk steps from 6 to 8. With the check on, the same start is refused by Changes,
  // before a single version is handed out.
  EXPECT_EQ(Versions(*log, 5, false), (std::vector<int64_t>{-5, 5, 6, 8}));
  std::string failure;
  EXPECT_TRUE(Versions(*log, 5, true, &failure).empty());
  EXPECT_EQ(failure, "fail on data loss: illegal state");
  EXPECT_TRUE(Versions(*log, -1, false, &failure).empty());
  EXPECT_EQ(failure, "invalid startVersion: illegal argument");

  // Next must be called in this order: the checkpoint of version 5 comes before the commit of
  // version 5.
  auto changes = *log->Changes(5, false);
  auto checkpoint = *changes->Next();
  auto actions = checkpoint->Actions();
  ASSERT_TRUE(actions) << actions.error().Message();
  ASSERT_EQ(actions->size(), 2u);
  // Index 1 is the metadata because the checkpoint was written as protocol, then metadata.
  // kMetadata holds null for both configuration and partitionColumns; after the trip through
  // Parquet they must read as an empty map and an empty list.
  const std::string metadata = *action::Json((*actions)[1]);
  EXPECT_NE(metadata.find(R"("configuration":{})"), std::string::npos) << metadata;
  EXPECT_NE(metadata.find(R"("partitionColumns":[])"), std::string::npos) << metadata;
  auto commit5 = *changes->Next();
  EXPECT_EQ(commit5->Actions()->size(), 1u);
  std::filesystem::remove_all(dir);
}

// The checkpoint Changes starts from: the start version's own, all its parts in part order, or
// else the oldest complete one after the start; an incomplete one at the start is an error.
TEST(LogTest, ChangesTakeEveryPartOfACheckpoint) {
  // Names part p of n, counted from 1: part(5, 1, 3) ends in
  // ".checkpoint.0000000001.0000000003.parquet".
  const auto part = [](int64_t v, int p, int n) {
    return fmt::format("{:020d}.checkpoint.{:010d}.{:010d}.parquet", v, p, n);
  };
  const auto add = [](const std::string& path) {
    return **action::FromJson(fmt::format(
        R"({{"add":{{"path":"{}","dataChange":true,"partitionValues":{{}},"size":1,"modificationTime":1}}}})", path));
  };
  const auto protocol = **action::FromJson(kProtocol);
  const auto metadata = **action::FromJson(kMetadata);
  // One layout of checkpoint files over the same eight commits, together with the walk from
  // version 5 that it must give.
  struct Case {
    std::string why;
    std::vector<std::pair<std::string, std::vector<action::Action>>> checkpoints;
    std::string want;  // version:actions of each version log, or the failure
  };
  // In the last case version 6 has one part of two and is passed over, while version 7 has both.
  // Its checkpoint therefore appears as -7 after commit 6 and just before commit 7, with commits 5
  // and 6 still reported on their own.
  const std::vector<Case> cases = {
      {"three parts at the start, read whole and in part order",
       {{part(5, 1, 3), {protocol, metadata}}, {part(5, 2, 3), {add("a")}}, {part(5, 3, 3), {add("b"), add("c")}}},
       "-5:protocol,metaData,a,b,c 5:1 6:0 7:0"},
      {"a part missing at the start",
       {{part(5, 1, 3), {protocol, metadata}}, {part(5, 3, 3), {add("b")}}},
       "Couldn't find all part files of the checkpoint version: 5: illegal state"},
      {"none at the start: the oldest complete later one, where its version falls, unfinished ones passed over",
       {{part(6, 1, 2), {protocol}}, {part(7, 1, 2), {protocol, metadata}}, {part(7, 2, 2), {add("a")}}},
       "5:1 6:0 -7:protocol,metaData,a 7:0"},
  };
  for (const auto& c : cases) {
    const std::string dir = TableDir("log-parts");
    std::vector<std::pair<std::string, std::vector<std::string>>> commits = {{Commit(0), {kProtocol, kMetadata}}};
    for (int v = 1; v <= 7; ++v) commits.push_back({Commit(v), {}});
    // The index equals the version because commit 0 was put in first and the loop appended 1 to 7
    // in order. Commit 5 is the only later one with an action, which is why the expected text has
    // 5:1 but 6:0 and 7:0.
    commits[5].second = {
        R"({"add":{"path":"a","dataChange":true,"partitionValues":{},"size":1,"modificationTime":1}})"};
    WriteLog(dir, commits);
    for (const auto& [name, actions] : c.checkpoints)
      logtest::WriteCheckpoint("file://" + dir + "/_delta_log/", name, actions);
    auto log = ForTableWithMux("file://" + dir, "file", NewSystemClock(), nullptr);
    ASSERT_TRUE(log) << log.error().Message();
    std::string got;
    auto changes = (*log)->Changes(5, false);
    if (!changes) {
      got = changes.error().Message();
    } else {
      for (auto v = (*changes)->Next(); v; v = (*changes)->Next()) {
        auto actions = (*v)->Actions();
        ASSERT_TRUE(actions) << actions.error().Message();
        std::vector<std::string> kinds;
        for (const auto& a : *actions) {
          const std::string line = *action::Json(a);
          // An action's JSON is an object with its kind as first key, so the kind starts at index
          // 2, after the brace and the quote. For {"add":... the next quote is at 5, giving a
          // length of 3 and "add".
          const std::string kind = line.substr(2, line.find('"', 2) - 2);
          // An added file is shown by its path, not its kind, so that parts read in the wrong
          // order would change the text.
          kinds.push_back(kind == "add" ? std::get<action::AddFile>(a).Path : kind);
        }
        // Commits are shown by their number of actions, checkpoints, whose version is negative, by
        // their content.
        if ((*v)->Version() >= 0) {
          got += fmt::format("{}:{} ", (*v)->Version(), kinds.size());
        } else {
          got += fmt::format("{}:{} ", (*v)->Version(), fmt::join(kinds, ","));
        }
      }
      // Drops the space after the last entry. The check matters because pop_back on an empty
      // string is undefined.
      if (!got.empty()) got.pop_back();
    }
    EXPECT_EQ(got, c.want) << c.why;
    std::filesystem::remove_all(dir);
  }
}

// Other writers' commit files: blank lines hold no action, and a metaData line of a wide table
// runs far past 64 KiB.
TEST(LogTest, BlankLinesAndWideMetadata) {
  const std::string dir = TableDir("log-wide");
  std::string fields;
  // The quotes carry backslashes because the schema is itself a JSON string inside the metaData
  // object. Each field takes 78 characters plus a comma, so 3000 of them come to about 237,000,
  // well past the 131,072 asserted below.
  for (int i = 0; i < 3000; ++i) {
    fields += fmt::format(R"({}{{\"name\":\"column_{:04d}\",\"type\":\"long\",\"nullable\":true,\"metadata\":{{}}}})",
                          i ? "," : "", i);
  }
  const std::string wide = fmt::format(
      R"({{"metaData":{{"id":"wide","format":{{"provider":"parquet","options":{{}}}},"schemaString":"{{\"type\":\"struct\",\"fields\":[{}]}}","partitionColumns":[],"configuration":{{}},"createdTime":1}}}})",
      fields);
  ASSERT_GT(wide.size(), size_t{128} << 10);
  // Commit 0 has four lines, of which one is empty and one holds only a space and a tab, so
  // exactly two actions must come out of it.
  WriteLog(
      dir,
      {{Commit(0), {kProtocol, "", wide, "  \t"}},
       {Commit(1),
        {"", R"({"add":{"path":"a","dataChange":true,"partitionValues":{},"size":1,"modificationTime":1}})", ""}}});
  auto log = ForTableWithMux("file://" + dir, "file", NewSystemClock(), nullptr);
  ASSERT_TRUE(log) << log.error().Message();
  EXPECT_EQ((*log)->Snapshot()->Version(), 1);
  EXPECT_EQ((*log)->Snapshot()->Metadata()->ID, "wide");
  auto files = (*log)->Snapshot()->AllFiles();
  ASSERT_TRUE(files) << files.error().Message();
  EXPECT_EQ(files->size(), 1u);
  EXPECT_EQ(Versions(**log, 0, true), (std::vector<int64_t>{0, 1}));
  auto commit0 = *(*(*log)->Changes(0, true))->Next();
  EXPECT_EQ(commit0->Actions()->size(), 2u);
  // Commit 1 has no commitInfo line, yet the lookup must still report the version it was asked
  // for.
  EXPECT_EQ((*log)->CommitInfoAt(1)->Version, 1);
  std::filesystem::remove_all(dir);
}

TEST(LogTest, TimestampLookups) {
  const std::string dir = TableDir("log-times");
  auto log = *ForTableWithMux("file://" + dir, "file", NewSystemClock(), nullptr);
  for (int v = 0; v <= 4; ++v) {
    auto txn = log->StartTransaction();
    ASSERT_TRUE(txn) << txn.error().Message();
    std::vector<action::Action> actions;
    // Only the first commit brings metadata, which makes the directory a table; the later ones
    // carry no actions and serve just to add versions 1 to 4.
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
  // Replaces the real file times with fixed ones, one million milliseconds apart: commit 0 is at
  // 1,000,000 and commit 4 at 5,000,000. The lookups below then don't depend on how fast the
  // commits ran.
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
  // The newest commit is at 5,000,000, so nothing lies at or after 9,000,000 and the lookup fails
  // instead of falling back to version 4.
  EXPECT_TRUE(errors::Is(log->VersionAtOrAfterTimestamp(9'000'000).error(), err::ErrIllegalArgument));
  // 2,500,000 lies between commit 1 at 2,000,000 and commit 2 at 3,000,000, so the earlier one is
  // taken.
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
  // Without the S3 endpoint variable the test still runs, on the local store alone. The settings
  // go into the environment before the first table is opened.
  if (logtest::HaveS3()) {
    setenv("AWS_ACCESS_KEY_ID", "S3RVER", 1);
    setenv("AWS_SECRET_ACCESS_KEY", "S3RVER", 1);
    setenv("AWS_ENDPOINT_URL", logtest::Env("VEXMOR_TEST_S3_ENDPOINT").c_str(), 1);
    setenv("AWS_S3_FORCE_PATH_STYLE", "true", 1);
    // Process id and clock reading make the table name new on each run, so the first commit below
    // doesn't meet a log that an earlier run left in the bucket.
    tables.push_back(fmt::format("s3://{}/log-{}-{}", logtest::Env("VEXMOR_TEST_S3_BUCKET"), ::getpid(),
                                 std::chrono::steady_clock::now().time_since_epoch().count()));
  }
  const op::Operation write{*op::ParseName("WRITE"), {}, std::nullopt, std::nullopt};
  for (const auto& table : tables) {
    SCOPED_TRACE(table);
    auto a = ForTableWithMux(table, table.starts_with("s3") ? "s3" : "file", NewSystemClock(), nullptr);
    ASSERT_TRUE(a) << a.error().Message();
    action::Metadata m;
    m.ID = "t";
    m.SchemaString = R"({"type":"struct","fields":[{"name":"v","type":"long","nullable":true,"metadata":{}}]})";
    action::AddFile f;
    f.Path = "part-0.parquet";
    f.DataChange = true;
    f.PartitionValues = action::PartitionMap{};
    ASSERT_TRUE((*(*a)->StartTransaction())->Commit(iter::NewSliceIter<action::Action>({m, f}), write, ""));

    auto b = *ForTableWithMux(table, "file", NewSystemClock(), nullptr);
    // Both transactions must start before either commits, so that both work from version 0. Each
    // reads the whole table and removes the same file; the first takes version 1, and the second
    // then has to be refused.
    auto first = *(*a)->StartTransaction();
    auto second = *b->StartTransaction();
    first->ReadWholeTable();
    second->ReadWholeTable();
    ASSERT_TRUE(first->Commit(iter::NewSliceIter<action::Action>({f.Remove()}), write, ""));
    auto lost = second->Commit(iter::NewSliceIter<action::Action>({f.Remove()}), write, "");
    ASSERT_FALSE(lost);
    EXPECT_TRUE(errors::Is(lost.error(), err::ErrConcurrentModification)) << lost.error().Message();
    // Still version 1: the refused commit must not have left a version of its own behind.
    EXPECT_EQ((*(*a)->Update())->Version(), 1);
  }
  if (tables[0].starts_with("file://")) std::filesystem::remove_all(tables[0].substr(7));
  // The environment belongs to the whole process, so the endpoint settings are cleared for tests
  // that run afterwards.
  unsetenv("AWS_ENDPOINT_URL");
  unsetenv("AWS_S3_FORCE_PATH_STYLE");
}

// Gives "" for a file that cannot be opened, so a missing file fails a comparison with expected
// content.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Sorted, so that the comparisons don't rely on the order in which a snapshot returns its files.
std::vector<std::string> Paths(const std::vector<action::AddFile>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.Path);
  std::sort(out.begin(), out.end());
  return out;
}

// Builds only the log entry; no data file of that path is created, as these tests check the log
// and not the table's data.
action::AddFile File(const std::string& path) {
  action::AddFile f;
  f.Path = path;
  f.DataChange = true;
  f.PartitionValues = action::PartitionMap{};
  f.Size = 10;
  return f;
}

// Commits that reach the checkpoint interval write a Parquet checkpoint and "_last_checkpoint";
// a handle opened later replays from it, without the commit files it covers.
TEST(LogTest, CheckpointsWrittenAtTheIntervalAreReplayed) {
  const std::string dir = TableDir("log-checkpoint");
  const std::string log_dir = dir + "/_delta_log/";
  const op::Operation write{*op::ParseName("WRITE"), {}, std::nullopt, std::nullopt};
  auto log = *ForTableWithMux("file://" + dir, "file", NewSystemClock(), nullptr);
  action::Metadata m = std::get<action::Metadata>(**action::FromJson(kMetadata));
  // With an interval of 2, versions 2, 4 and 6 each call for a checkpoint in this test.
  m.Configuration = action::StringMap{{"checkpointInterval", "2"}};
  const std::vector<std::vector<action::Action>> commits = {
      {m, File("a"), File("b"), action::SetTransaction{"app", 7, std::nullopt}},
      {File("a").Remove(), File("c")},
      {File("d")},
      {File("e")},
  };
  for (const auto& actions : commits) {
    auto r = (*log->StartTransaction())->Commit(iter::NewSliceIter(actions), write, "");
    ASSERT_TRUE(r) << r.error().Message();
  }
  EXPECT_EQ(Slurp(log_dir + "_last_checkpoint"),
            "{\"version\":2,\"size\":7}\n");  // meta, protocol, txn, b c d, a removed
  // With commits 0 and 1 gone, the files b and c, the metadata and the transaction of "app" can
  // come only from the checkpoint at 2. Only commit 3, which adds e, is replayed on top.
  for (int v : {0, 1}) std::filesystem::remove(log_dir + Commit(v));

  auto reopened = ForTableWithMux("file://" + dir, "file", NewSystemClock(), nullptr);
  ASSERT_TRUE(reopened) << reopened.error().Message();
  auto snapshot = (*reopened)->Snapshot();
  EXPECT_EQ(snapshot->Version(), 3);
  EXPECT_EQ(*snapshot->EarliestVersion(), 2);
  EXPECT_EQ(Paths(*snapshot->AllFiles()), (std::vector<std::string>{"b", "c", "d", "e"}));
  EXPECT_EQ((*snapshot->Metadata()).Configuration, m.Configuration);
  EXPECT_EQ((*(*reopened)->StartTransaction())->TxnVersion("app"), 7);
  EXPECT_EQ(Versions(**reopened, 2, false), (std::vector<int64_t>{-2, 2, 3}));

  // The next checkpoint is written from the files read back from this one.
  const auto commit = [&](const std::string& path) {
    return (*(*reopened)->StartTransaction())->Commit(iter::NewSliceIter<action::Action>({File(path)}), write, "");
  };
  // This is version 4, so it reaches the interval. Compared with the checkpoint at 2 it gains e
  // and f, taking the size from 7 to 9.
  ASSERT_TRUE(commit("f"));
  const std::string fourth = "{\"version\":4,\"size\":9}\n";  // the files b to f, the tombstone of a
  EXPECT_EQ(Slurp(log_dir + "_last_checkpoint"), fourth);

  // A checkpoint that cannot be stored (a directory holds its name) fails the commit, which stays
  // in the log.
  std::filesystem::create_directory(log_dir + fmt::format("{:020d}.checkpoint.parquet", 6));
  // Version 5 is off the interval and must succeed although the blocked name already exists; h
  // becomes version 6 and runs into it.
  ASSERT_TRUE(commit("g"));
  auto r = commit("h");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("parquet blob writer close error: ")) << r.error().Message();
  EXPECT_EQ((*(*reopened)->Update())->Version(), 6);
  // The pointer must still name version 4, so that a new handle isn't sent to a checkpoint that
  // was never stored.
  EXPECT_EQ(Slurp(log_dir + "_last_checkpoint"), fourth);
  std::filesystem::remove_all(dir);
}

// Another Delta writer's checkpoint (deletion vectors, row ids, domain metadata, reader version 3)
// named by "_last_checkpoint", with a later commit replayed on top.
TEST(LogTest, OpensATableFromAnotherWritersCheckpoint) {
  const std::string dir = TableDir("log-other-writer");
  const std::string log_dir = dir + "/_delta_log/";
  // copy_file doesn't create parent directories, and TableDir has only named the path.
  std::filesystem::create_directories(log_dir);
  std::filesystem::copy_file(
      std::string(VEXMOR_SOURCE_ROOT) + "deltorn/checkpoint/testdata/other_writer.checkpoint.parquet",
      log_dir + fmt::format("{:020d}.checkpoint.parquet", 9));
  // The log starts at version 9, with nothing before it. Commit 10 removes part-1 and adds part-2,
  // so the live files must be part-0 from the checkpoint and part-2 from the commit.
  WriteLog(
      dir,
      {{"_last_checkpoint", {R"({"version":9,"size":8})"}},
       {Commit(9), {R"({"commitInfo":{"timestamp":1700000004000,"operation":"WRITE"}})"}},
       {Commit(10),
        {R"({"remove":{"path":"p=b/part-1.parquet","deletionTimestamp":1700000005000,"dataChange":true}})",
         R"({"add":{"path":"p=c/part-2.parquet","partitionValues":{"p":"c"},"size":3,"modificationTime":1,"dataChange":true}})"}}});
  auto log = ForTableWithMux("file://" + dir, "file", NewSystemClock(), nullptr);
  ASSERT_TRUE(log) << log.error().Message();
  auto snapshot = (*log)->Snapshot();
  EXPECT_EQ(snapshot->Version(), 10);
  EXPECT_EQ(*snapshot->EarliestVersion(), 9);
  EXPECT_EQ(snapshot->Protocol()->MinReaderVersion, 3);
  EXPECT_EQ(snapshot->Metadata()->ID, "table-1");
  auto files = snapshot->AllFiles();
  ASSERT_TRUE(files) << files.error().Message();
  EXPECT_EQ(Paths(*files), (std::vector<std::string>{"p=a/part-0.parquet", "p=c/part-2.parquet"}));
  for (const auto& f : *files) EXPECT_EQ(f.DeletionVector.has_value(), f.Path == "p=a/part-0.parquet");
  // Neither JSON commit mentions "app", so the 4 can come only from the checkpoint.
  EXPECT_EQ((*(*log)->StartTransaction())->TxnVersion("app"), 4);

  auto changes = *(*log)->Changes(9, false);
  auto checkpoint = *changes->Next();
  EXPECT_EQ(checkpoint->Version(), -9);
  EXPECT_EQ(checkpoint->Actions()->size(), 8u);
  std::filesystem::remove_all(dir);
}

// A scheme that only the caller's mux knows (as the product's scheme of the "formats" module):
// commit files, checkpoint files and "_last_checkpoint" all go through that mux.
TEST(LogTest, CheckpointsThroughTheTablesOwnMux) {
  struct DirOpener final : blob::BucketURLOpener {
    std::string root;
    Result<blob::BucketPtr> OpenBucketURL(const vexmor::Context&, const vexmor::httpclient::URL& url) override {
      return blob::OpenFileBucket(root + "/" + url.host, true);
    }
  };
  const std::string root = TableDir("log-own-mux");
  auto opener = std::make_shared<DirOpener>();
  opener->root = root;
  // Handles get this mux by address. It is declared before them and so is destroyed after them.
  blob::URLMux mux;
  ASSERT_FALSE(mux.RegisterBucket("vexmor", opener));
  const std::string table = "vexmor://repo/main/tables/t";
  const std::string log_dir = root + "/repo/main/tables/t/_delta_log/";
  const op::Operation write{*op::ParseName("WRITE"), {}, std::nullopt, std::nullopt};
  {
    // Files are added through the local path: the product's scheme has no relative data paths.
    auto local = *ForTableWithMux("file://" + root + "/repo/main/tables/t", "file", NewSystemClock(), nullptr);
    action::Metadata m = std::get<action::Metadata>(**action::FromJson(kMetadata));
    m.Configuration = action::StringMap{{"checkpointInterval", "2"}};
    ASSERT_TRUE((*local->StartTransaction())->Commit(iter::NewSliceIter<action::Action>({m, File("a")}), write, ""));
    ASSERT_TRUE((*local->StartTransaction())->Commit(iter::NewSliceIter<action::Action>({File("b")}), write, ""));
  }
  auto log = *ForTableWithMux(table, "s3", NewSystemClock(), &mux);
  EXPECT_EQ(log->Snapshot()->Version(), 1);
  // The local handle wrote versions 0 and 1, so this is version 2 and reaches the interval. The
  // size of 5 is protocol, metadata, the files a and b, and the transaction of "app".
  auto r =
      (*log->StartTransaction())
          ->Commit(iter::NewSliceIter<action::Action>({action::SetTransaction{"app", 1, std::nullopt}}), write, "");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(Slurp(log_dir + "_last_checkpoint"), "{\"version\":2,\"size\":5}\n");
  for (int v : {0, 1}) std::filesystem::remove(log_dir + Commit(v));

  // Commits 0 and 1 are deleted by now, so finding a and b requires reading the checkpoint through
  // the mux, here with a trailing slash on the table's URL.
  auto reopened = ForTableWithMux(table + "/", "s3", NewSystemClock(), &mux);
  ASSERT_TRUE(reopened) << reopened.error().Message();
  EXPECT_EQ((*reopened)->Snapshot()->Version(), 2);
  EXPECT_EQ(Paths(*(*reopened)->Snapshot()->AllFiles()), (std::vector<std::string>{"a", "b"}));
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace deltorn::log_test
