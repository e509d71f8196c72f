// Every walk of the log over a storage that fails on purpose: the Nth listing page or object read
// of the walk fails, for every N the walk reaches. A walk either fails or gives exactly what it
// gives without faults; a shorter or older log never comes back.

#include <algorithm>
#include <filesystem>
#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "deltorn/log.h"
#include "deltorn/logtest/faulty_bucket.h"
#include "deltorn/logtest/log_dir.h"

namespace deltorn::faults_test {
namespace {

using logtest::Faults;
using logtest::LogDir;

// Twenty digits with leading zeros make name order equal version order, so version 10 sorts after
// version 9.
std::string Commit(int64_t v) { return fmt::format("{:020d}.json", v); }
std::string Part(int64_t v, int part, int parts) {
  return fmt::format("{:020d}.checkpoint.{:010d}.{:010d}.parquet", v, part, parts);
}

const char* kProtocol = R"({"protocol":{"minReaderVersion":1,"minWriterVersion":2}})";
const char* kMetadata =
    R"({"metaData":{"id":"t","format":{"provider":"parquet","options":{}},"schemaString":"{\"type\":\"struct\",\"fields\":[]}","partitionColumns":[],"configuration":{},"createdTime":1}})";
// Doubled braces are fmt's escape for single ones; the raw constants above are not formatted and
// need none.
std::string Info(int64_t v) { return fmt::format(R"({{"commitInfo":{{"timestamp":{},"operation":"WRITE"}}}})", v); }
std::string Add(const std::string& path) {
  return fmt::format(
      R"({{"add":{{"path":"{}","partitionValues":{{}},"size":1,"modificationTime":1,"dataChange":true}}}})", path);
}
std::string Remove(const std::string& path) {
  return fmt::format(R"({{"remove":{{"path":"{}","deletionTimestamp":9999999999999,"dataChange":true}}}})", path);
}
// The first star unwraps the Result and the second the action, which may be absent, so line must
// hold a known kind of action.
action::Action Act(const std::string& line) { return **action::FromJson(line); }

// Commits 0 to 6, a two-part checkpoint of version 3 named by "_last_checkpoint", and commit
// times a second apart; at version 6 the files c, d, e, f and g are active.
class FaultsTest : public ::testing::Test {
 protected:
  FaultsTest() : faults_(std::make_shared<Faults>()) {
    // Three objects a page: every listing of this log spans several pages.
    logtest::RegisterFaultyFileOpener(mux_, faults_, 3);
    const std::vector<std::vector<std::string>> commits = {
        {Info(0), kProtocol, kMetadata, Add("a"), Add("b")},
        {Info(1), Add("c")},
        {Info(2), Remove("a"), Add("d")},
        {Info(3), Add("e")},
        {Info(4), Remove("b")},
        {Info(5), Add("f")},
        {Info(6), Add("g")},
    };
    for (size_t v = 0; v < commits.size(); ++v) {
      dir_.Put(Commit(static_cast<int64_t>(v)), commits[v]);
      // Set after Put, because writing the file would give it the current time.
      dir_.SetTime(Commit(static_cast<int64_t>(v)), Millis(static_cast<int64_t>(v)));
    }
    // Together the two parts hold the state at version 3: b, c, d and e active, and the removal of
    // a kept beside them. Their seven actions match the size recorded in "_last_checkpoint".
    dir_.PutCheckpoint(Part(3, 1, 2), {Act(kProtocol), Act(kMetadata), Act(Add("b")), Act(Add("c"))});
    dir_.PutCheckpoint(Part(3, 2, 2), {Act(Add("d")), Act(Add("e")), Act(Remove("a"))});
    dir_.Put("_last_checkpoint", {R"({"version":3,"size":7,"parts":2})"});
  }

  static int64_t Millis(int64_t v) { return 1'700'000'000'000 + v * 1000; }
  std::string TableUrl() const { return dir_.Url().substr(0, dir_.Url().size() - std::string("_delta_log/").size()); }
  Result<std::shared_ptr<Log>> Open() { return ForTableWithMux(TableUrl(), "file", NewSystemClock(), &mux_); }

  using Walk = std::function<Result<std::string>(Log&)>;

  // Runs walk on a log opened before the faults are armed (open_too: opened inside the run), first
  // without faults, then once with each listing page and each object read that run made failing.
  void Sweep(const std::string& name, const Walk& walk, bool open_too = false) {
    // list and get are 1-based positions of the call to fail, and 0 fails none. Each run opens a
    // new log, so nothing loaded by an earlier run can hide a fault.
    const auto run = [&](int list, int get) -> Result<std::string> {
      std::shared_ptr<Log> log;
      if (!open_too) {
        faults_->Arm(0, 0);
        auto opened = Open();
        if (!opened) return vexmor::Fail(opened.error());
        log = *opened;
      }
      // Armed after Open unless open_too is set, so the positions count only the calls of the part
      // being tested.
      faults_->Arm(list, get);
      if (open_too) {
        auto opened = Open();
        if (!opened) return vexmor::Fail(opened.error());
        log = *opened;
      }
      return walk(*log);
    };
    auto expected = run(0, 0);
    ASSERT_TRUE(expected) << name << ": " << expected.error().Message();
    const int lists = faults_->Lists();
    const int gets = faults_->Gets();
    // A walk that touched no storage would pass the loops below without testing anything.
    ASSERT_GT(lists + gets, 0) << name;
    for (int n = 1; n <= lists; ++n) {
      auto got = run(n, 0);
      // The streamed *got is evaluated only when the expectation fails, which is when got holds a
      // value.
      EXPECT_FALSE(got) << name << ", listing page " << n << " failed, yet the walk gave " << *got;
      if (!got) {
        EXPECT_TRUE(vexmor::errors::Is(got.error(), logtest::ErrInjected)) << got.error().Message();
      }
    }
    for (int n = 1; n <= gets; ++n) {
      auto got = run(0, n);
      // Unlike a failed listing page, a failed read may be survived, but then the result must
      // equal the faultless one.
      if (!got) {
        EXPECT_TRUE(vexmor::errors::Is(got.error(), logtest::ErrInjected)) << name << ": " << got.error().Message();
        continue;
      }
      // Only "_last_checkpoint" is read again after a failure (or its checkpoint found by listing).
      EXPECT_EQ(faults_->Failed(), "_last_checkpoint") << name << ", read " << n;
      EXPECT_EQ(*got, *expected) << name << ", read " << n;
    }
  }

  static Result<std::string> Paths(Result<std::vector<action::AddFile>> files) {
    if (!files) return vexmor::Fail(files.error());
    std::vector<std::string> paths;
    // Keeps the part after the last slash. With no slash, rfind gives npos, npos + 1 wraps to 0
    // and the whole path stays.
    for (const auto& f : *files) paths.push_back(f.Path.substr(f.Path.rfind('/') + 1));
    std::sort(paths.begin(), paths.end());
    return fmt::format("{}", fmt::join(paths, ","));
  }

  LogDir dir_{"faults"};
  std::shared_ptr<Faults> faults_;
  blob::URLMux mux_;
};

TEST_F(FaultsTest, EveryWalkFailsRatherThanGivingLess) {
  Sweep(
      "open",
      [](Log& log) -> Result<std::string> {
        auto paths = Paths(log.Snapshot()->AllFiles());
        if (!paths) return paths;
        // The version is part of the result, so an older snapshot is caught; this log gives "6
        // c,d,e,f,g".
        return fmt::format("{} {}", log.Snapshot()->Version(), *paths);
      },
      true);
  Sweep("AllFiles", [](Log& log) { return Paths(log.Snapshot()->AllFiles()); });
  Sweep("Scan", [](Log& log) -> Result<std::string> {
    auto scan = log.Snapshot()->Scan(nullptr);
    if (!scan) return vexmor::Fail(scan.error());
    auto files = (*scan)->Files();
    if (!files) return vexmor::Fail(files.error());
    std::vector<action::AddFile> all;
    for (;;) {
      auto f = (*files)->Next();
      if (!f) {
        // Next reports the end as an error too. Only EOF may end the loop, or an injected failure
        // would pass as a shorter list.
        if (!iter::IsEOF(f.error())) return vexmor::Fail(f.error());
        break;
      }
      all.push_back(*std::move(f));
    }
    return Paths(std::move(all));
  });
  Sweep("Changes", [](Log& log) -> Result<std::string> {
    auto changes = log.Changes(3, false);
    if (!changes) return vexmor::Fail(changes.error());
    std::string out;
    for (;;) {
      auto v = (*changes)->Next();
      if (!v) {
        if (!iter::IsEOF(v.error())) return vexmor::Fail(v.error());
        break;
      }
      auto actions = (*v)->Actions();
      if (!actions) return vexmor::Fail(actions.error());
      // Version 4, with its commit info and one remove, reads as "4:2 ", so a lost version or
      // action changes the string.
      out += fmt::format("{}:{} ", (*v)->Version(), actions->size());
    }
    return out;
  });
  Sweep("CommitInfoAt", [](Log& log) -> Result<std::string> {
    auto info = log.CommitInfoAt(5);
    if (!info) return vexmor::Fail(info.error());
    return fmt::format("{} {}", info->Version.value_or(-1), info->Operation);
  });
  Sweep("VersionAtOrAfterTimestamp", [](Log& log) -> Result<std::string> {
    // One millisecond after commit 4, so the time falls between commits 4 and 5.
    auto v = log.VersionAtOrAfterTimestamp(Millis(4) + 1);
    if (!v) return vexmor::Fail(v.error());
    return fmt::format("{}", *v);
  });
  Sweep("SnapshotForVersionAsOf", [](Log& log) -> Result<std::string> {
    // Version 4 lies one commit past the checkpoint; its active files are c, d and e.
    auto s = log.SnapshotForVersionAsOf(4);
    if (!s) return vexmor::Fail(s.error());
    return Paths((*s)->AllFiles());
  });
  Sweep("SnapshotForTimestampAsOf", [](Log& log) -> Result<std::string> {
    // Version 2 is older than the checkpoint, whose state already includes e; its own active files
    // are b, c and d.
    auto s = log.SnapshotForTimestampAsOf(Millis(2));
    if (!s) return vexmor::Fail(s.error());
    auto paths = Paths((*s)->AllFiles());
    if (!paths) return paths;
    return fmt::format("{} {}", (*s)->Version(), *paths);
  });
}

TEST_F(FaultsTest, AFailedUpdateKeepsTheSnapshot) {
  const std::string seven = dir_.Url().substr(std::string("file://").size()) + Commit(7);
  // A log opened at version 6, then commit 7 written; each listing page and object read of the
  // update fails once in turn.
  const auto open_at_6 = [&]() -> std::shared_ptr<Log> {
    // Commit 7 must be gone before Open, or the log would not start at version 6. On the first
    // call there is nothing to remove, which is no error.
    std::filesystem::remove(seven);
    faults_->Arm(0, 0);
    auto log = Open();
    EXPECT_TRUE(log) << log.error().Message();
    dir_.Put(Commit(7), {Info(7), Add("h")});
    // ASSERT macros need a void function, so a failure is passed on as null and tested by the
    // callers.
    return log ? *log : nullptr;
  };
  auto log = open_at_6();
  ASSERT_TRUE(log);
  faults_->Arm(0, 0);
  auto updated = log->Update();
  ASSERT_TRUE(updated) << updated.error().Message();
  ASSERT_EQ((*updated)->Version(), 7);
  const int lists = faults_->Lists();
  const int gets = faults_->Gets();
  // Needs more than one page, so that a failure after a partly read listing is covered.
  ASSERT_GT(lists, 1);
  // One counter covers both kinds: with 4 pages, n = 4 fails the last page and n = 5 the first
  // read.
  for (int n = 1; n <= lists + gets; ++n) {
    log = open_at_6();
    ASSERT_TRUE(log);
    const std::shared_ptr<Snapshot> before = log->Snapshot();
    ASSERT_EQ(before->Version(), 6);
    if (n <= lists) {
      faults_->Arm(n, 0);
    } else {
      faults_->Arm(0, n - lists);
    }
    updated = log->Update();
    EXPECT_FALSE(updated) << "call " << n << " failed, yet the update gave version " << (*updated)->Version();
    // Compares pointers: the failed update must leave the very same snapshot object in place.
    EXPECT_EQ(log->Snapshot(), before) << n;
    faults_->Arm(0, 0);
    // The same log must reach version 7 once the fault is cleared, so a failed update may leave
    // nothing behind that blocks the next.
    updated = log->Update();
    ASSERT_TRUE(updated) << updated.error().Message();
    EXPECT_EQ((*updated)->Version(), 7);
  }
}

}  // namespace
}  // namespace deltorn::faults_test
