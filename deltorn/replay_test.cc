// A table's files as the full replay (AllFiles) and the streaming scan see them: both key a file by
// its path and its deletion vector, and a checkpoint keeps everything a commit-only replay sees.

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "deltorn/log.h"
#include "deltorn/scan.h"

namespace deltorn::replay_test {
namespace {

namespace fs = std::filesystem;

std::string Commit(int64_t v) { return fmt::format("{:020d}.json", v); }
std::string Line(const action::Action& a) { return *action::Json(a); }

// A table directory under the temporary directory, removed by the destructor.
struct TableDir {
  explicit TableDir(const std::string& name)
      : dir((fs::temp_directory_path() / fmt::format("{}-{}", name, ::getpid())).string()) {
    fs::remove_all(dir);
    fs::create_directories(LogDir());
  }
  ~TableDir() { fs::remove_all(dir); }
  std::string LogDir() const { return dir + "/_delta_log/"; }
  std::string Url() const { return "file://" + dir; }
  void Put(int64_t version, const std::vector<action::Action>& actions) const {
    auto s = store::New("file://" + LogDir(), nullptr);
    ASSERT_TRUE(s);
    std::vector<std::string> lines;
    for (const auto& a : actions) lines.push_back(Line(a));
    ASSERT_FALSE((*s)->Write(Commit(version), iter::NewSliceIter(lines), true));
  }
  std::shared_ptr<Log> Open() const {
    auto log = ForTableWithMux(Url(), "file", NewSystemClock(), nullptr);
    EXPECT_TRUE(log) << log.error().Message();
    return log ? *log : nullptr;
  }
  std::string dir;
};

action::DeletionVector Dv(std::string id, int64_t cardinality) {
  return action::DeletionVector{"u", std::move(id), 1, 36, cardinality};
}

action::AddFile Add(std::string path, std::optional<action::DeletionVector> dv = std::nullopt,
                    action::PartitionMap partition = {{"p", "1"}}) {
  action::AddFile a;
  a.Path = std::move(path);
  a.DataChange = true;
  a.PartitionValues = std::move(partition);
  a.Size = 10;
  a.ModificationTime = 1;
  a.DeletionVector = std::move(dv);
  return a;
}

action::RemoveFile Remove(std::string path, std::optional<action::DeletionVector> dv = std::nullopt) {
  action::RemoveFile r;
  r.Path = std::move(path);
  r.DataChange = true;
  r.DeletionTimestamp = 5;
  r.DeletionVector = std::move(dv);
  return r;
}

// A table partitioned by p whose schema has data_columns long columns besides p.
action::Metadata Meta(int data_columns, std::optional<int> checkpoint_interval = std::nullopt) {
  std::string fields = R"({"name":"p","type":"string","nullable":true,"metadata":{}})";
  for (int i = 0; i < data_columns; ++i) {
    fields += fmt::format(R"(,{{"name":"column_{:05}","type":"long","nullable":true,"metadata":{{}}}})", i);
  }
  action::Metadata m;
  m.ID = "table";
  m.Format.Proviver = "parquet";
  m.SchemaString = R"({"type":"struct","fields":[)" + fields + "]}";
  m.PartitionColumns = std::vector<std::string>{"p"};
  if (checkpoint_interval)
    m.Configuration = action::StringMap{{"checkpointInterval", std::to_string(*checkpoint_interval)}};
  m.CreatedTime = 1;
  return m;
}

const action::Protocol kDeletionVectors{3, 7, std::vector<std::string>{"deletionVectors"},
                                        std::vector<std::string>{"deletionVectors"}};

// The files as sorted log lines, so that every field is compared.
std::vector<std::string> Lines(const std::vector<action::AddFile>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(Line(f));
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> ScanLines(Snapshot& s) {
  auto scan = s.Scan(nullptr);
  EXPECT_TRUE(scan);
  auto files = (*scan)->Files();
  EXPECT_TRUE(files);
  std::vector<action::AddFile> out;
  for (auto f = (*files)->Next(); f; f = (*files)->Next()) out.push_back(*f);
  return Lines(out);
}

std::vector<std::string> AllFileLines(Snapshot& s) {
  auto files = s.AllFiles();
  EXPECT_TRUE(files) << files.error().Message();
  return files ? Lines(*files) : std::vector<std::string>{};
}

// What both replays must give: the file as its last add wrote it, read back without data change.
std::string Active(action::AddFile a) { return Line(a.Copy(false, a.Path)); }

// A remove and an add of one path in one commit are about different files when their deletion
// vectors differ (a vector written for the first time, or replaced in place), in either order;
// the full replay and the scan agree on each.
TEST(FileKeyTest, FilesAreKeyedByPathAndDeletionVector) {
  struct Case {
    const char* why;
    std::vector<action::Action> before, commit;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"first vector, remove first",
       {Add("a")},
       {Remove("a"), Add("a", Dv("one", 2))},
       {Active(Add("a", Dv("one", 2)))}},
      {"first vector, add first", {Add("a")}, {Add("a", Dv("one", 2)), Remove("a")}, {Active(Add("a", Dv("one", 2)))}},
      {"vector replaced, remove first",
       {Add("a", Dv("one", 2))},
       {Remove("a", Dv("one", 2)), Add("a", Dv("two", 3))},
       {Active(Add("a", Dv("two", 3)))}},
      {"vector replaced, add first",
       {Add("a", Dv("one", 2))},
       {Add("a", Dv("two", 3)), Remove("a", Dv("one", 2))},
       {Active(Add("a", Dv("two", 3)))}},
      {"file with a vector removed",
       {Add("a", Dv("one", 2)), Add("b")},
       {Remove("a", Dv("one", 2))},
       {Active(Add("b"))}},
  };
  for (const auto& c : cases) {
    TableDir t("replay-keys");
    std::vector<action::Action> first = {kDeletionVectors, Meta(1)};
    first.insert(first.end(), c.before.begin(), c.before.end());
    t.Put(0, first);
    t.Put(1, c.commit);
    auto log = t.Open();
    ASSERT_TRUE(log);
    auto snapshot = log->Snapshot();
    EXPECT_EQ(AllFileLines(*snapshot), c.want) << c.why;
    EXPECT_EQ(ScanLines(*snapshot), c.want) << c.why;
  }
}

// A table with deletion vectors (updated in place), null and empty partition values and a large
// metadata line is checkpointed by a commit; opened from that checkpoint, with the commits before
// it gone, it gives exactly the state that the commit files alone give, at and after the
// checkpoint, and that state is the one the commits wrote.
TEST(FileKeyTest, CheckpointKeepsTheCommitOnlyState) {
  TableDir table("replay-checkpoint");
  TableDir commits_only("replay-commits-only");
  // A metaData line longer than 64 KiB, which a reader with a fixed line buffer of that size refuses.
  const action::Metadata meta = Meta(900, 3);
  ASSERT_GT(Line(meta).size(), size_t{65536});

  const action::PartitionMap null_p{{"p", std::nullopt}}, empty_p{{"p", ""}};
  const std::vector<std::vector<action::Action>> commits = {
      {kDeletionVectors, meta, Add("a"), Add("b", Dv("b1", 1), null_p), Add("c", std::nullopt, empty_p)},
      {Remove("a"), Add("a", Dv("a1", 4))},                                    // a's first vector
      {Add("b", Dv("b2", 2), null_p), Remove("b", Dv("b1", 1)), Remove("c")},  // b's replaced, add first
  };
  for (int64_t v = 0; v < static_cast<int64_t>(commits.size()); ++v) {
    table.Put(v, commits[v]);
    commits_only.Put(v, commits[v]);
  }
  // Version 3 is committed through a transaction, which writes the checkpoint at the interval.
  const std::vector<action::Action> third = {Add("d", Dv("d1", 7), null_p)};
  {
    auto log = table.Open();
    ASSERT_TRUE(log);
    const op::Operation write{*op::ParseName("WRITE"), {}, std::nullopt, std::nullopt};
    auto committed = (*log->StartTransaction())->Commit(iter::NewSliceIter(third), write, "");
    ASSERT_TRUE(committed) << committed.error().Message();
    ASSERT_TRUE(fs::exists(table.LogDir() + "00000000000000000003.checkpoint.parquet"));
  }
  auto third_line = fs::path(table.LogDir()) / Commit(3);
  fs::copy_file(third_line, fs::path(commits_only.LogDir()) / Commit(3));
  // Only the checkpoint is left to read versions 0 to 2 from (time travel to 3 needs its commit).
  for (int v = 0; v < 3; ++v) fs::remove(fs::path(table.LogDir()) / Commit(v));
  // And a vector replaced after the checkpoint, in the other order.
  const std::vector<action::Action> fourth = {Remove("a", Dv("a1", 4)), Add("a", Dv("a2", 5))};
  table.Put(4, fourth);
  commits_only.Put(4, fourth);

  const std::vector<std::string> at3 = {Active(Add("a", Dv("a1", 4))), Active(Add("b", Dv("b2", 2), null_p)),
                                        Active(Add("d", Dv("d1", 7), null_p))};
  const std::vector<std::string> at4 = {Active(Add("a", Dv("a2", 5))), Active(Add("b", Dv("b2", 2), null_p)),
                                        Active(Add("d", Dv("d1", 7), null_p))};
  auto from_checkpoint = table.Open(), from_commits = commits_only.Open();
  ASSERT_TRUE(from_checkpoint && from_commits);
  for (auto [version, want] : {std::pair{int64_t{3}, at3}, std::pair{int64_t{4}, at4}}) {
    auto got = from_checkpoint->SnapshotForVersionAsOf(version);
    auto base = from_commits->SnapshotForVersionAsOf(version);
    ASSERT_TRUE(got) << got.error().Message();
    ASSERT_TRUE(base) << base.error().Message();
    EXPECT_EQ(AllFileLines(**base), want) << version;
    EXPECT_EQ(ScanLines(**base), want) << version;
    EXPECT_EQ(AllFileLines(**got), AllFileLines(**base)) << version;
    EXPECT_EQ(ScanLines(**got), ScanLines(**base)) << version;
    EXPECT_EQ(Line(*(*got)->Metadata()), Line(*(*base)->Metadata())) << version;
    EXPECT_TRUE((*got)->Protocol()->Equals(&kDeletionVectors)) << version;
  }
  EXPECT_EQ(from_checkpoint->Snapshot()->Version(), 4);
  EXPECT_EQ(*from_checkpoint->Snapshot()->EarliestVersion(), 3);
}

}  // namespace
}  // namespace deltorn::replay_test
