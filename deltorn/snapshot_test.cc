/*
 * Tests how a table's log directory becomes a snapshot: which commit and checkpoint files are
 * chosen for a version, what replaying them yields, and how a scan narrows the result. Each test
 * writes commit lines or checkpoint rows into its own directory through a small table fixture,
 * then opens a reader, which loads the first snapshot at once. Files written after opening are
 * noticed only by a later call on the reader or snapshot, so the order of writing and opening
 * decides what a test exercises.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "deltorn/checkpoint/action_marshaller.h"
#include "deltorn/checkpoint_meta.h"
#include "deltorn/checkpoints.h"
#include "deltorn/errno/errno.h"
#include "deltorn/logtest/log_dir.h"
#include "deltorn/snapshot_reader.h"
#include "platform/parquet/writer.h"

namespace deltorn::snapshot_test {
namespace {

namespace errors = vexmor::errors;
using logtest::LogDir;

// Versions are padded to 20 digits, so 3 gives "00000000000000000003.json" and names sort in the
// same order as their versions.
std::string Commit(int64_t v) { return fmt::format("{:020d}.json", v); }
std::string Checkpoint(int64_t v) { return fmt::format("{:020d}.checkpoint.parquet", v); }
// Part p of n, counted from 1: Part(10, 1, 3) ends in ".checkpoint.0000000001.0000000003.parquet".
std::string Part(int64_t v, int p, int n) { return fmt::format("{:020d}.checkpoint.{:010d}.{:010d}.parquet", v, p, n); }

std::string Line(const action::Action& a) { return *action::Json(a); }
// The first number matters to the tests: with 2 in its place, opening the table fails with
// "invalid protocol version".
action::Protocol Protocol() { return {1, 2, std::nullopt, std::nullopt}; }
action::Metadata Metadata(std::string description = "", std::vector<std::string> partitions = {}) {
  action::Metadata m;
  m.ID = "id";
  m.Description = std::move(description);
  m.Format.Proviver = "parquet";
  m.SchemaString = R"({"type":"struct","fields":[{"name":"p","type":"string","nullable":true,"metadata":{}}]})";
  // Without partitions the field keeps its default instead of being set to an empty list.
  if (!partitions.empty()) m.PartitionColumns = std::move(partitions);
  return m;
}
std::string ProtocolLine() { return Line(Protocol()); }
std::string MetadataLine(std::string description = "", std::vector<std::string> partitions = {}) {
  return Line(Metadata(std::move(description), std::move(partitions)));
}
std::string AddLine(const std::string& path, int64_t size = 1, action::PartitionMap partition = {}) {
  action::AddFile a;
  a.Path = path;
  a.Size = size;
  // Written as true so that the replay test can see the flag come back as false.
  a.DataChange = true;
  a.PartitionValues = std::move(partition);
  return Line(a);
}
std::string RemoveLine(const std::string& path, std::optional<int64_t> deleted) {
  action::RemoveFile r;
  r.Path = path;
  r.DeletionTimestamp = deleted;
  return Line(r);
}

// A log directory of its own plus the means to open readers on it. The directory serves as the
// store and, by its URL, as the source of checkpoints; each Open makes a new reader with its own
// history manager and mutex, so readers share nothing but the files.
struct Table {
  Table() : log(std::make_shared<LogDir>("snapshot")) {}
  Result<std::shared_ptr<SnapshotReader>> Open() {
    return newSnapshotReader("file", *newCheckpointReader(log->Url(), nullptr), log, NewSystemClock(),
                             std::make_shared<historyManager>(log), std::make_shared<std::mutex>());
  }
  // A failed open is recorded as a test failure with its message and gives null.
  std::shared_ptr<SnapshotReader> MustOpen() {
    auto r = Open();
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : nullptr;
  }
  // Commits 0..last with the protocol and metadata in version 0 and one add per version.
  void Commits(int64_t first, int64_t last) {
    // Only version 0 carries protocol and metadata. A range such as 10 to 12 holds just the adds
    // f10, f11 and f12, so a snapshot of it needs a checkpoint to supply the other two.
    for (int64_t v = first; v <= last; ++v) {
      std::vector<std::string> lines = {AddLine(fmt::format("f{}", v))};
      if (v == 0) lines.insert(lines.begin(), {ProtocolLine(), MetadataLine()});
      log->Put(Commit(v), lines);
    }
  }
  // The description "checkpoint" shows where a snapshot's metadata came from. There are no adds in
  // it, so any file a snapshot lists must come from a commit.
  void CheckpointAt(int64_t v) { log->PutCheckpoint(Checkpoint(v), {Protocol(), Metadata("checkpoint")}); }

  std::shared_ptr<LogDir> log;
};

std::vector<std::string> Names(const std::vector<store::FileMeta>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.Path());
  return out;
}

TEST(SnapshotReaderTest, TableWithoutALog) {
  Table t;
  auto r = t.MustOpen();
  auto s = r->currentSnapshot();
  EXPECT_EQ(s->Version(), -1);
  EXPECT_EQ(s->Protocol()->MinWriterVersion, 2);
  EXPECT_EQ(s->AllFiles().error().Message(), "nil iterator");
  EXPECT_TRUE(s->transactions().empty());
  // Capturing starts after the reader was opened, so the message found below was printed by the
  // refresh.
  testing::internal::CaptureStderr();
  EXPECT_EQ((*r->update())->Version(), -1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("No delta log found for the Delta table at "),
            std::string::npos);
  EXPECT_TRUE(errors::Is(r->getSnapshotAt(3).error(), err::ErrFileNotFound));
}

// Each case fills a directory, asks for one log segment and compares it as a single string: "12
// [11 12] 10" is version 12, commit files 11 and 12, and checkpoint 10.
TEST(SnapshotReaderTest, Segments) {
  struct Case {
    std::string why;
    std::function<void(Table&)> setup;
    std::optional<int64_t> start, load;
    std::string want;  // version, commit files, checkpoint version; or the error
  } cases[] = {
      {"commits only", [](Table& t) { t.Commits(0, 5); }, {}, {}, "5 [0 1 2 3 4 5] none"},
      {"checkpoint and later commits",
       [](Table& t) {
         // Commit 10 is on disk too, but the checkpoint already holds the state up to 10, so just
         // 11 and 12 remain to be replayed.
         t.Commits(10, 12);
         t.CheckpointAt(10);
       },
       {},
       {},
       "12 [11 12] 10"},
      {"version to load",
       [](Table& t) {
         // Asking for version 11 leaves out commit 12, although it exists.
         t.Commits(10, 12);
         t.CheckpointAt(10);
       },
       {},
       11,
       "11 [11] 10"},
      {"first commit after the checkpoint missing",
       [](Table& t) {
         // After checkpoint 10 the next commit has to be 11. The list starts at 12, so the state
         // cannot be built.
         t.Commits(12, 13);
         t.CheckpointAt(10);
       },
       {},
       {},
       "error: did not get the first delta to compute snapshot: illegal argument"},
      {"empty checkpoint file ignored",
       [](Table& t) {
         // Put without lines leaves a file of no bytes. With that checkpoint passed over, the
         // commits would have to start at 0, and 10, 11, 12 do not.
         t.Commits(10, 12);
         t.log->Put(Checkpoint(10));
       },
       {},
       {},
       "error: " + err::DeltaVersionNotContinuous({10, 11, 12}).Message()},
      {"part of a multi-part checkpoint missing",
       [](Table& t) {
         // Two of three parts exist, so checkpoint 10 is incomplete. Since the listing starts at
         // 10, the older commits that could replace it are not considered.
         t.Commits(0, 12);
         t.log->PutCheckpoint(Part(10, 1, 3), {Protocol()});
         t.log->PutCheckpoint(Part(10, 2, 3), {Metadata()});
       },
       10,
       {},
       "error: " + err::MissingPartFile(10).Message()},
      {"same, listed from version 0",
       [](Table& t) {
         // The same files, but listing from 0 finds all 13 commits, which give the state without
         // the incomplete checkpoint.
         t.Commits(0, 12);
         t.log->PutCheckpoint(Part(10, 1, 3), {Protocol()});
         t.log->PutCheckpoint(Part(10, 2, 3), {Metadata()});
       },
       {},
       {},
       "12 [0 1 2 3 4 5 6 7 8 9 10 11 12] none"},
      {"oldest commits removed, no checkpoint",
       [](Table& t) { t.Commits(3, 9); },
       {},
       {},
       "error: " + err::DeltaVersionNotContinuous({3, 4, 5, 6, 7, 8, 9}).Message()},
  };
  for (auto& c : cases) {
    Table t;
    auto reader = t.MustOpen();  // over the empty directory: a broken log would fail the first load
    c.setup(t);
    auto seg = reader->getLogSegmentForVersion(c.start, c.load);
    std::string got;
    if (!seg) {
      got = "error: " + seg.error().Message();
    } else {
      std::vector<std::string> versions;
      // The first 20 characters are the padded version, and the round trip through a number drops
      // the zeros: "00000000000000000011.json" becomes "11".
      for (const auto& d : seg->Deltas) versions.push_back(std::to_string(std::stoll(d.Path().substr(0, 20))));
      got = fmt::format("{} [{}] {}", seg->Version, fmt::join(versions, " "),
                        seg->CheckpointVersion ? std::to_string(*seg->CheckpointVersion) : "none");
    }
    EXPECT_EQ(got, c.want) << c.why;
  }
}

TEST(SnapshotReaderTest, CheckpointSegmentTakesTheNewestCommitTime) {
  Table t;
  t.Commits(10, 12);
  t.CheckpointAt(10);
  // Commit 12 gets a fixed time, so the snapshot's timestamp can be told apart from the times of
  // the checkpoint and the other commits.
  t.log->SetTime(Commit(12), 1'700'000'123'000);
  auto r = t.MustOpen();
  auto s = r->currentSnapshot();
  EXPECT_EQ(s->Version(), 12);
  EXPECT_EQ(Names(s->logSegment().Checkpoints), std::vector<std::string>{Checkpoint(10)});
  EXPECT_EQ(s->timestamp(), 1'700'000'123'000);
  EXPECT_EQ(s->Metadata()->Description, "checkpoint");
  auto files = s->AllFiles();
  ASSERT_TRUE(files) << files.error().Message();
  EXPECT_EQ(files->size(), 2u);  // f11 and f12: commit file 10 is covered by the checkpoint, which has no adds
}

TEST(SnapshotReaderTest, RefreshKeepsAnUnchangedSnapshotAndPicksUpNewCommits) {
  Table t;
  t.Commits(0, 2);
  auto r = t.MustOpen();
  auto first = r->currentSnapshot();
  // Comparing the shared pointers compares addresses, so an equal but rebuilt snapshot would fail
  // here.
  EXPECT_EQ(*r->update(), first);  // the identical object
  t.Commits(3, 3);
  auto next = r->update();
  ASSERT_TRUE(next);
  EXPECT_EQ((*next)->Version(), 3);
  EXPECT_EQ(r->currentSnapshot(), *next);
  // Version 1 covers commits 0 and 1, hence the two files f0 and f1. The last check shows that
  // loading it did not replace the current snapshot.
  auto old = r->getSnapshotAt(1);
  ASSERT_TRUE(old) << old.error().Message();
  EXPECT_EQ((*old)->Version(), 1);
  EXPECT_EQ((*old)->AllFiles()->size(), 2u);
  EXPECT_EQ(r->currentSnapshot()->Version(), 3);
}

// Commit times are compared in whole seconds: 5,100 and 5,900 ms both fall in second 5, while
// 6,000 ms is second 6.
TEST(SnapshotReaderTest, SegmentEquality) {
  LogSegment a;
  a.LogPath = "";
  a.Version = 3;
  a.LastCommitTimestamp = std::chrono::system_clock::time_point(std::chrono::milliseconds(5'100));
  LogSegment b = a;
  b.LastCommitTimestamp = std::chrono::system_clock::time_point(std::chrono::milliseconds(5'900));
  EXPECT_TRUE(a.equal(&b));  // same second
  b.LastCommitTimestamp = std::chrono::system_clock::time_point(std::chrono::milliseconds(6'000));
  EXPECT_FALSE(a.equal(&b));
  EXPECT_FALSE(a.equal(nullptr));
  b = a;
  b.CheckpointVersion = 0;
  EXPECT_TRUE(a.equal(&b));  // an absent checkpoint version compares as 0
}

// Follows five paths through three commits. Path a is removed just now, b and c are removed with
// an old or absent time, d is added twice and must be listed once, and e is removed and added
// within one commit, where the later line wins.
TEST(ReplayTest, StateOfAddsAndRemoves) {
  Table t;
  const int64_t now = NewSystemClock()->NowInMillis();
  t.log->Put(Commit(0),
             {ProtocolLine(), MetadataLine(), AddLine("a", 10), AddLine("b", 20), AddLine("c", 30), AddLine("d", 40)});
  t.log->Put(Commit(1), {RemoveLine("a", now), RemoveLine("b", 1000), RemoveLine("c", std::nullopt), AddLine("d", 5),
                         R"({"txn":{"appId":"app","version":7}})"});
  // The empty object and the unknown action hold nothing the replay knows; they must be passed
  // over without failing it.
  t.log->Put(Commit(2), {RemoveLine("e", now), AddLine("e", 1), "{}", R"({"unknown":{}})"});
  auto r = t.MustOpen();
  auto s = r->currentSnapshot();
  auto files = s->AllFiles();
  ASSERT_TRUE(files) << files.error().Message();
  std::vector<std::string> paths;
  for (const auto& f : *files) {
    paths.push_back(f.Path);
    EXPECT_FALSE(f.DataChange);
  }
  // Sorted first, so the check does not depend on the order in which the replay returns files.
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"d", "e"}));  // e was removed, then added again
  auto tombstones = s->tombstones();
  ASSERT_TRUE(tombstones);
  ASSERT_EQ(tombstones->size(), 1u);  // b (1970) and c (no time) are past the week of retention
  EXPECT_EQ((*tombstones)[0].Path, "a");
  EXPECT_TRUE(s->tombstones()->empty());  // drained
  EXPECT_EQ(s->transactions(), (std::map<std::string, int64_t>{{"app", 7}}));
}

TEST(ReplayTest, NewestProtocolAndMetadataWinAndMissingOnesFail) {
  Table t;
  t.Commits(0, 7);
  // Version 8 carries metadata but no protocol, so the snapshot has to combine this metadata with
  // the protocol from version 0.
  t.log->Put(Commit(8), {MetadataLine("v8")});
  auto s = t.MustOpen()->currentSnapshot();
  EXPECT_EQ(s->Metadata()->Description, "v8");

  Table broken;
  broken.log->Put(Commit(0), {ProtocolLine(), AddLine("a")});
  auto r = broken.Open();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "fail to get protocol and metadata when initializing snapshots: " +
                                     err::ActionNotFound("metadata", 0).Message());

  Table unreadable;
  unreadable.log->Put(Commit(0), {Line(action::Protocol{2, 2, std::nullopt, std::nullopt}), MetadataLine()});
  EXPECT_EQ(unreadable.Open().error().Message(), "invalid protocol version");

  Table cut;
  // The add line breaks off inside its JSON. Opening needs only protocol and metadata and
  // succeeds, while listing the files has to read every line and fails.
  cut.log->Put(Commit(0), {ProtocolLine(), MetadataLine(), R"({"add":{"path":"x","si)"});
  auto opened = cut.Open();
  ASSERT_TRUE(opened);  // the walk found both before the cut line
  EXPECT_TRUE(errors::Is((*opened)->currentSnapshot()->AllFiles().error(), err::ErrJsonUnmarshal));
}

// A checkpoint row that cannot be read (a null tag value) fails the state rather than leaving out
// the files after it.
TEST(ReplayTest, UnreadableCheckpointRowFailsTheState) {
  Table t;
  t.Commits(10, 11);
  vexmor::parquet::StringSink file;
  {
    auto schema = vexmor::parquet::ParseSchemaDefinition(checkpoint::kSingleActionSchema);
    auto writer = vexmor::parquet::FileWriter::Open(&file, *std::move(schema));
    ASSERT_TRUE(writer);
    const auto add = [](std::string path) {
      action::AddFile a;
      a.Path = std::move(path);
      a.PartitionValues = action::PartitionMap{{"p", "1"}};
      a.Tags = action::StringMap{{"t", "1"}};
      return a;
    };
    std::vector<action::Action> rows = {Metadata(), Protocol(), add("x"), add("y")};
    for (size_t i = 0; i < rows.size(); ++i) {
      vexmor::parquet::Row row;
      ASSERT_FALSE(checkpoint::MarshalParquet(action::Wrap(rows[i]), &row));
      // Index 3 is the add for y. Its tags field wraps a key_value list whose entries hold a key
      // and then a value, so taking the last field off the first entry leaves the key "t" alone.
      if (i == 3) {  // drop the value of y's tag
        auto* values = vexmor::parquet::FindField(*FindField(row, "add")->As<vexmor::parquet::Group>(), "tags");
        auto& entry = (*FindField(*values->As<vexmor::parquet::Group>(), "key_value")->As<vexmor::parquet::List>())[0];
        entry.As<vexmor::parquet::Group>()->pop_back();
      }
      ASSERT_FALSE((*writer)->Write(row));
    }
    // Parquet keeps its schema and row group index in a footer written at the end, so the bytes
    // are complete only after closing.
    ASSERT_FALSE((*writer)->Close());
  }
  // The finished bytes are stored directly, because PutCheckpoint takes actions and none of them
  // could express the damaged row.
  auto bucket = (*CheckpointBucketOpener(nullptr)(t.log->Url()));
  auto out = *bucket->NewWriter(Checkpoint(10));
  ASSERT_FALSE(out->Write(file.Data()));
  ASSERT_FALSE(out->Close());

  auto s = t.MustOpen()->currentSnapshot();
  EXPECT_EQ(s->Metadata()->ID, "id");
  auto files = s->AllFiles();
  ASSERT_FALSE(files);
  EXPECT_TRUE(files.error().Message().starts_with("failed to read value: ")) << files.error().Message();
}

TEST(ReplayTest, EarliestVersionIsTheRecordedCheckpoint) {
  Table t;
  t.Commits(0, 1);
  auto s = t.MustOpen()->currentSnapshot();
  EXPECT_EQ(*s->EarliestVersion(), 0);
  // The directory has no checkpoint 20 and its commits end at 1, so 20 can only come from this
  // record. The same snapshot answers differently, which means the record is looked up on each of
  // these calls.
  t.log->Put("_last_checkpoint", {R"({"version":20,"size":3})"});
  EXPECT_EQ(*s->EarliestVersion(), 20);
}

// Path a is added, removed and added again with size 2, so only its newest action counts. Results
// run from the newest commit to the oldest: a from 2, c from 1, b from 0.
TEST(ScanTest, NewestActionPerPathAndPartitionFilter) {
  Table t;
  t.log->Put(Commit(0),
             {ProtocolLine(), MetadataLine("", {"p"}), AddLine("a", 1, {{"p", "x"}}), AddLine("b", 1, {{"p", "y"}})});
  t.log->Put(Commit(1), {RemoveLine("a", 5), AddLine("c", 1, {{"p", "x"}})});
  t.log->Put(Commit(2), {AddLine("a", 2, {{"p", "x"}})});
  auto s = t.MustOpen()->currentSnapshot();

  auto collect = [](deltorn::Scan& scan) {
    std::vector<std::string> out;
    auto files = scan.Files();
    EXPECT_TRUE(files);
    for (auto f = (*files)->Next(); f; f = (*files)->Next()) out.push_back(f->Path + ":" + std::to_string(f->Size));
    return out;
  };
  auto all = s->Scan(nullptr);
  ASSERT_TRUE(all);
  EXPECT_EQ(collect(**all), (std::vector<std::string>{"a:2", "c:1", "b:1"}));

  // A predicate that refers only to the partition column p, so it can be decided from an add's
  // partition values without opening the data file.
  struct PIsX final : types::Expression {
    std::vector<types::ExpressionPtr> Children() const override { return {}; }
    types::DataTypePtr DataType() const override { return types::PrimitiveByName("boolean"); }
    Result<types::Value> Eval(const types::RowRecord& row) const override {
      auto v = row.GetString("p");
      if (!v) return vexmor::Fail(v.error());
      return types::Value(*v == "x");
    }
    std::vector<std::string> References() const override { return {"p"}; }
    std::string String() const override { return "p = x"; }
  };
  // Column v is no partition column, so the log cannot decide it. The conjunction is split: "p =
  // x" is pushed down and drops b, and v is left as the residual for the caller.
  auto data = *types::NewColumn("v", types::PrimitiveByName("boolean"));
  auto filtered = s->Scan(types::NewAnd(std::make_shared<PIsX>(), data));
  ASSERT_TRUE(filtered);
  EXPECT_EQ(collect(**filtered), (std::vector<std::string>{"a:2", "c:1"}));
  EXPECT_EQ((*filtered)->PushedPredicate()->String(), "p = x");
  EXPECT_EQ((*filtered)->ResidualPredicate()->String(), "Column(v)");
}

}  // namespace
}  // namespace deltorn::snapshot_test
