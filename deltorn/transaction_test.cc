/*
 * Runs whole transactions against a log directory and checks the resulting commit files, versions
 * and errors. Table bundles the store, a lock and a reader; its Start opens a transaction on the
 * latest version, and Run commits through that or through a transaction passed in. To get a stale
 * read, a test calls Start first and lets other commits land before using the transaction.
 */
#include "deltorn/transaction.h"

#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "deltorn/checkpoints.h"
#include "deltorn/errno/errno.h"
#include "deltorn/logtest/log_dir.h"

namespace deltorn::transaction_test {
namespace {

namespace errors = vexmor::errors;
using action::Action;

// The version is padded to 20 digits: version 6 is nineteen zeros, then 6 and ".json".
std::string Commit(int64_t v) { return fmt::format("{:020d}.json", v); }

// Empty arguments leave the optional fields unset. Two calls with the same arguments give equal
// metadata, which the test of repeated metadata needs.
action::Metadata Meta(std::vector<std::string> partitions = {}, action::StringMap config = {}) {
  action::Metadata m;
  m.ID = "table";
  m.Format.Proviver = "parquet";
  m.SchemaString = R"({"type":"struct","fields":[{"name":"p","type":"string","nullable":true,"metadata":{}},)"
                   R"({"name":"v","type":"long","nullable":true,"metadata":{}}]})";
  if (!partitions.empty()) m.PartitionColumns = std::move(partitions);
  if (!config.empty()) m.Configuration = std::move(config);
  return m;
}
// The default partition map is empty, which fits only a table without partition columns.
action::AddFile Add(std::string path, bool data_change = true, action::PartitionMap partition = {}) {
  action::AddFile a;
  a.Path = std::move(path);
  a.DataChange = data_change;
  a.PartitionValues = std::move(partition);
  a.Size = 1;
  return a;
}
action::RemoveFile Remove(std::string path, bool data_change = true) {
  return Add(std::move(path)).RemoveWithTimestamp(1, data_change);
}

op::Operation Write() { return {*op::ParseName("WRITE"), {}, std::nullopt, std::nullopt}; }

// The reader and the transactions share one lock, so each Table acts like one handle on the log.
struct Table {
  Table() : log(std::make_shared<logtest::LogDir>("txn")), lock(std::make_shared<std::mutex>()) {
    reader = *newSnapshotReader("file", *newCheckpointReader(log->Url(), nullptr), log, NewSystemClock(),
                                std::make_shared<historyManager>(log), lock);
  }
  std::unique_ptr<OptimisticTransaction> Start() {
    std::shared_ptr<snapshotImp> snapshot;
    {
      // updateInternal is called with the lock held. The block releases it again before the
      // transaction is used, since commitLoop locks the same mutex and would otherwise wait for
      // itself.
      std::lock_guard l(*lock);
      snapshot = *reader->updateInternal();
    }
    // The checkpoint writer is copied here, so a test has to set it before calling Start or Run.
    return newOptimisticTransaction({snapshot, reader, NewSystemClock(), {}, lock, log, log->Url(), checkpoint});
  }
  Result<CommitResult> Run(std::vector<Action> actions, OptimisticTransaction* txn = nullptr) {
    // Keeps a fresh transaction alive until Commit returns; it stays null when the caller passed
    // its own.
    auto own = txn ? nullptr : Start();
    return (txn ? txn : own.get())->Commit(iter::NewSliceIter(std::move(actions)), Write(), "test-engine");
  }
  // One element per action, in file order. ordered_json keeps the keys as written, so a test can
  // compare their order.
  std::vector<nlohmann::ordered_json> Lines(int64_t v) {
    auto lines = log->Read(Commit(v));
    EXPECT_TRUE(lines);
    std::vector<nlohmann::ordered_json> out;
    auto all = iter::ToSlice(*std::move(lines));
    for (auto& l : *all) out.push_back(nlohmann::ordered_json::parse(l));
    return out;
  }
  void Create(std::vector<std::string> partitions = {}, action::StringMap config = {}) {
    auto r = Run({Meta(partitions, config)});
    // A failed ASSERT leaves only this helper, and the calling test goes on.
    ASSERT_TRUE(r) << r.error().Message();
  }

  std::shared_ptr<logtest::LogDir> log;
  std::shared_ptr<std::mutex> lock;
  std::shared_ptr<SnapshotReader> reader;
  CheckpointWriter checkpoint;
};

// Five lines are expected: commit info, protocol, metadata and two adds. No action supplies the
// protocol, so it comes from the snapshot. The flag changes the isolation level and nothing else
// checked here.
TEST(TransactionTest, FirstCommitWritesProtocolMetadataAndFiles) {
  for (bool data_change : {false, true}) {
    Table t;
    std::vector<int64_t> checkpoints;
    t.checkpoint = [&](const std::string&, store::Store&, snapshotImp& s) {
      checkpoints.push_back(s.Version());
      return Error();
    };
    auto r = t.Run({Meta(), Add("a", data_change), Add("b", data_change)});
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Version, 0);
    auto lines = t.Lines(0);
    ASSERT_EQ(lines.size(), 5u);
    const auto& info = lines[0]["commitInfo"];
    EXPECT_FALSE(info.contains("readVersion"));
    EXPECT_EQ(info["isBlindAppend"], true);
    EXPECT_EQ(info["isolationLevel"], data_change ? "Serializable" : "SnapshotIsolation");
    EXPECT_EQ(info["engineInfo"], "test-engine");
    EXPECT_EQ(lines[1]["protocol"], nlohmann::ordered_json::parse(R"({"minReaderVersion":1,"minWriterVersion":2})"));
    // Meta() sets no configuration; the empty object appears because UpdateMetadata fills the map
    // for a new table.
    EXPECT_EQ(lines[2]["metaData"]["configuration"], nlohmann::ordered_json::object());
    EXPECT_EQ(lines[3]["add"]["path"], "a");
    EXPECT_EQ(lines[4]["add"]["path"], "b");
    EXPECT_TRUE(checkpoints.empty());  // never at version 0
  }
}

// Each case gets its own table at version 0 and commits on top of it, so one refusal cannot affect
// the next case.
TEST(TransactionTest, RefusedCommits) {
  struct Case {
    std::string why;
    std::vector<std::string> partitions;
    action::StringMap config;
    std::vector<Action> actions;
    std::string want;  // empty: succeeds
  } cases[] = {
      {"custom commit info",
       {},
       {},
       {action::CommitInfo{}},
       "prepareCommit: Cannot commit a ccustom CommitInfo in a transaction: assertion failed"},
      {"protocol writer 3",
       {},
       {},
       {action::Protocol{1, 3, std::nullopt, std::nullopt}},
       "prepareCommit: Currently only Protocol readerVersion 1 and writerVersion 2 is supported.: assertion failed"},
      {"second metadata",
       {},
       {},
       {Meta({}, {{"x", "1"}})},
       "cannot change the metadata more than once in a transaction"},
      {"partition keys differ",
       {"p"},
       {},
       {Add("f", true, {{"p", "1"}, {"v", "2"}})},
       "prepareCommit: The AddFile contains partitioning schema different from the table's partitioning schema: "
       "illegal state"},
      {"partition keys match", {"p"}, {}, {Add("f", true, {{"p", "1"}})}, ""},
      {"delete in an append-only table",
       {},
       {{"appendOnly", "TRUE"}},
       {Remove("f", true)},
       "prepareCommit: This table is configured to only allow appends. If you would like to permit updates or deletes, "
       "use 'ALTER TABLE <table_name> SET TBLPROPERTIES (appendOnly=false)'.: unsupported operation"},
      {"rearrangement in an append-only table", {}, {{"appendOnly", "TRUE"}}, {Remove("f", false)}, ""},
  };
  for (auto& c : cases) {
    Table t;
    t.Create(c.partitions, c.config);
    auto txn = t.Start();
    // Stages plain metadata first, so that the case's own Metadata, which differs by the entry
    // x=1, is the second change.
    if (c.why == "second metadata") {
      ASSERT_FALSE(txn->UpdateMetadata(Meta()));
    }
    auto r = t.Run(c.actions, txn.get());
    EXPECT_EQ(r ? "" : r.error().Message(), c.want) << c.why;
  }
  // Without Create the table is still at version -1, and the lone AddFile brings no metadata.
  Table fresh;
  auto missing = fresh.Run({Add("a")});
  ASSERT_FALSE(missing);
  EXPECT_EQ(
      missing.error().Message(),
      "prepareCommit: Couldn't find Metadata while committing the first version of the Delta table.: illegal state");

  Table same;
  same.Create();
  auto r = same.Run({Meta(), Meta(), Add("x")});  // equal metadata: staged once, written once
  ASSERT_TRUE(r) << r.error().Message();
  // Commit info, one metadata line and one add make three.
  EXPECT_EQ(same.Lines(1).size(), 3u);
}

TEST(TransactionTest, CommitInfoOfAReadTransaction) {
  Table t;
  t.Create();
  // Create wrote version 0 and these write 1 to 5, so the next transaction reads 5 and commits 6.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(t.Run({Add(fmt::format("f{}", i))}));
  auto txn = t.Start();
  // The commit only adds a file; this recorded read alone makes isBlindAppend false.
  txn->ReadWholeTable();
  op::Operation operation = Write();
  operation.Parameters = {{"mode", "Append"}};
  operation.UserMetadata = "note";
  auto r = txn->Commit(iter::NewSliceIter<Action>({Add("g")}), operation, "");
  ASSERT_TRUE(r) << r.error().Message();
  const auto info = t.Lines(6)[0]["commitInfo"];
  std::vector<std::string> keys;
  for (auto it = info.begin(); it != info.end(); ++it) keys.push_back(it.key());
  // Also checks the key order. The empty engine info is still written as a key.
  EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "operation", "operationParameters", "readVersion",
                                            "isolationLevel", "isBlindAppend", "userMetadata", "engineInfo"}));
  EXPECT_EQ(info["readVersion"], 5);
  EXPECT_EQ(info["isBlindAppend"], false);
  EXPECT_EQ(info["engineInfo"], "");
  EXPECT_FALSE(t.Run({Add("h")}, txn.get()));  // already committed
}

// The first part shows a retry that succeeds, the second a conflict that ends the commit.
TEST(TransactionTest, LosersRetryAtTheNextFreeVersionOrConflict) {
  Table t;
  t.Create();
  ASSERT_TRUE(t.Run({Add("a")}));
  auto slow = t.Start();  // reads version 1
  ASSERT_TRUE(t.Run({Add("b")}));
  ASSERT_TRUE(t.Run({Add("c")}));
  // The transaction read version 1 and wants 2, but b and c took 2 and 3. Neither conflicts with a
  // plain append, so it lands at 4.
  auto r = t.Run({Add("d")}, slow.get());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Version, 4);

  // Both transactions read version 4. The other one removes "a" as version 5, so this one collides
  // there and finds that its file is already gone.
  auto remover = t.Start();
  auto other = t.Start();
  ASSERT_TRUE(t.Run({Remove("a")}, other.get()));
  auto lost = t.Run({Remove("a")}, remover.get());
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().Message(), err::ConcurrentDeleteDelete("a").Message());
}

TEST(TransactionTest, ConcurrentWritersThroughSeparateHandlesAllLand) {
  Table t;
  t.Create();
  // Each writer has its own reader and lock, as another process would: only the store's refusal
  // to replace a commit file arbitrates.
  std::vector<std::jthread> writers;
  // Atomic because the four writer threads may increment it at the same time.
  std::atomic<int> failures = 0;
  for (int w = 0; w < 4; ++w) {
    // w is captured by value, since the loop changes it while the threads are running.
    writers.emplace_back([&, w] {
      Table own;
      own.log = t.log;
      // Rebuilt because the constructor tied the reader to the Table's own directory; this one
      // reads the shared log but keeps its own lock.
      own.reader = *newSnapshotReader("file", *newCheckpointReader(t.log->Url(), nullptr), t.log, NewSystemClock(),
                                      std::make_shared<historyManager>(t.log), own.lock);
      for (int i = 0; i < 3; ++i) {
        if (!own.Run({Add(fmt::format("w{}-{}", w, i))})) ++failures;
      }
    });
  }
  // Destroying a jthread joins it, so all commits are finished before the checks below.
  writers.clear();
  EXPECT_EQ(failures, 0);
  auto s = t.reader->update();
  ASSERT_TRUE(s);
  // Version 0 came from Create, and 4 writers * 3 commits give versions 1 to 12. Each adds a file
  // with a different name, hence 12 files.
  EXPECT_EQ((*s)->Version(), 12);
  EXPECT_EQ((*s)->AllFiles()->size(), 12u);
}

// With interval 2, versions 2 and 4 are due while 1 and 3 are not. The writer fails at 4 with an
// illegal state, and the commit must succeed all the same.
TEST(TransactionTest, CheckpointEveryIntervalAndIllegalStateOnlyLogged) {
  Table t;
  std::vector<int64_t> checkpoints;
  t.checkpoint = [&](const std::string&, store::Store&, snapshotImp& s) {
    checkpoints.push_back(s.Version());
    return s.Version() == 4 ? err::Wrap(err::ErrIllegalState, "mismatch") : Error();
  };
  // The interval is stored in version 0, where the later transactions find it in their snapshots.
  t.Create({}, {{"checkpointInterval", "2"}});
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(t.Run({Add(fmt::format("f{}", i))}));
  // Capture starts just before the commit whose checkpoint fails, so the log text found must come
  // from that one.
  testing::internal::CaptureStderr();
  ASSERT_TRUE(t.Run({Add("f4")}));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Failed to checkpoint table state.mismatch: illegal state"),
            std::string::npos);
  EXPECT_EQ(checkpoints, (std::vector<int64_t>{2, 4}));
}

}  // namespace
}  // namespace deltorn::transaction_test
