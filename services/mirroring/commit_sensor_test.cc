/*
 * Drives the commit sensor against two in-memory branch servers, one standing for the source
 * region and one for the destination, and checks what gets copied, deleted and requested for
 * promotion. The fixture registers one created mirror; a test seeds branches through Commit, runs
 * a cycle, then reads the calls recorded by the fakes and the requests held in the key-value
 * store. The registry and the promotion controller share that store, so a test can inspect or
 * alter records behind the sensor's back. Seeding comes before the cycle, because the sensor's
 * workers call the fakes from their own threads.
 */
#include "services/mirroring/commit_sensor.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/api/helpers/errors.h"
#include "pkg/kv/mem/mem.h"
#include "pkg/logging/capture_test_util.h"
#include "services/mirroring/commit_sensor_testing.h"

namespace vexmor::mirroring {
namespace {

using namespace std::chrono_literals;
namespace model = repoman::model;

// One vexmor server's branches and commits, in memory, recording the calls made to it.
class FakeBranches final : public BranchAndCommitsVexmorClient {
 public:
  // Commits are held apart from branches, so a commit can exist with no branch pointing at it, and
  // deleting a branch leaves its commits in place.
  struct Repo {
    std::map<std::string, std::string> branches;  // name -> head commit id
    std::map<std::string, apigen::Commit> commits;
  };

  // Adds commits to a branch, each the child of the previous head.
  void Commit(const std::string& repo, const std::string& branch, std::vector<std::string> ids) {
    std::lock_guard lock(mu);
    auto& r = repos[repo];
    for (const auto& id : ids) {
      apigen::Commit c;
      c.Id = id;
      c.MetaRangeId = "mr-" + id;
      // The parent must be read before the head moves below. For c1, c2, c3 on a new branch, c1
      // gets no parents, c2 gets {c1} and c3 gets {c2}; with the steps swapped a commit would be
      // its own parent and the walk in LogCommits could go round forever.
      if (r.branches.contains(branch)) c.Parents = std::vector<std::string>{r.branches[branch]};
      r.commits[id] = c;
      r.branches[branch] = id;
    }
  }

  Error CreateBranch(const Context&, std::string_view, std::string_view, std::string_view, bool, bool) override {
    return errors::New("unused");
  }
  Result<bool> CreateCommitRecord(const Context& ctx, std::string_view repo, const apigen::Commit& commit,
                                  bool) override {
    // Sleeping before the lock is taken lets slow creations by several workers overlap, and
    // sleeping before the context check lets a creation notice a context that ended during the
    // delay.
    if (commit_delay > 0ms) std::this_thread::sleep_for(commit_delay);
    if (ctx.Err()) return Fail(ctx.Err());
    std::lock_guard lock(mu);
    calls.push_back("create-commit " + std::string(repo) + " " + commit.Id);
    // The attempt is already recorded at this point, so Calls counts failed creations too. The
    // erase uses up the failure: the same commit id succeeds when it is tried again.
    if (fail_create_once.erase(commit.Id) != 0) return Fail(errors::New("server unavailable"));
    auto& r = repos[std::string(repo)];
    // An existing record is kept as it was, and the result is true when the commit was already
    // there.
    return !r.commits.emplace(commit.Id, commit).second;
  }
  Error DeleteBranch(const Context&, std::string_view repo, std::string_view branch, bool) override {
    std::lock_guard lock(mu);
    calls.push_back("delete-branch " + std::string(repo) + " " + std::string(branch));
    // Deleting a branch that does not exist succeeds as well.
    repos[std::string(repo)].branches.erase(std::string(branch));
    return {};
  }
  Result<apigen::Ref> GetBranch(const Context& ctx, std::string_view repo, std::string_view branch) override {
    // A lookup on an ended context returns before it is recorded, so the "get-branch" calls count
    // just the lookups made while the context was live. WaitDuringABusyCycleLosesNothingQueued
    // relies on this.
    if (ctx.Err()) return Fail(ctx.Err());
    std::lock_guard lock(mu);
    calls.push_back("get-branch " + std::string(repo) + " " + std::string(branch));
    auto& r = repos[std::string(repo)];
    auto it = r.branches.find(std::string(branch));
    if (it == r.branches.end()) {
      // A missing branch is an error with status 404, not an empty ref. The tests that start with
      // an empty destination pass through here and expect the copy to go ahead.
      return Fail(
          api::helpers::UserVisibleAPIError{{404, "404 Not Found", "branch not found"}, api::helpers::ErrRequestFailed}
              .AsError());
    }
    apigen::Ref ref;
    ref.Id = it->first;
    ref.CommitId = it->second;
    return ref;
  }
  Result<apigen::Commit> GetCommit(const Context& ctx, std::string_view repo, std::string_view id) override {
    if (ctx.Err()) return Fail(ctx.Err());
    std::lock_guard lock(mu);
    calls.push_back("get-commit " + std::string(repo) + " " + std::string(id));
    auto& commits = repos[std::string(repo)].commits;
    auto it = commits.find(std::string(id));
    if (it == commits.end()) {
      return Fail(
          api::helpers::UserVisibleAPIError{{404, "404 Not Found", "commit not found"}, api::helpers::ErrRequestFailed}
              .AsError());
    }
    return it->second;
  }
  Error HardResetBranch(const Context&, std::string_view, std::string_view, std::string_view) override {
    return errors::New("unused");
  }
  Result<apigen::RefList> ListBranches(const Context&, std::string_view repo, std::string_view after,
                                       int64_t amount) override {
    std::lock_guard lock(mu);
    // The first page has an empty offset and still succeeds, so the caller is left holding a
    // partial listing when the failure comes.
    if (fail_list_after_first_page && !after.empty()) return Fail(errors::New("listing broke"));
    apigen::RefList list;
    list.Results.emplace();
    auto& branches = repos[std::string(repo)].branches;
    // upper_bound skips the offset itself, so pages do not overlap. With branches a, b, c and an
    // amount of 2, the first page is a, b with offset b, and the second starts at c.
    for (auto it = branches.upper_bound(std::string(after)); it != branches.end(); ++it) {
      // HasMore is set when a further branch is found after the page is full, so a listing that
      // fits the page exactly does not announce another one.
      if (static_cast<int64_t>(list.Results->size()) == amount) {
        list.Pagination.HasMore = true;
        break;
      }
      apigen::Ref ref;
      ref.Id = it->first;
      ref.CommitId = it->second;
      list.Results->push_back(ref);
    }
    if (!list.Results->empty()) list.Pagination.NextOffset = list.Results->back().Id;
    return list;
  }
  // First-parent log from the branch head, newest first, stopping before stop_at.
  Result<apigen::CommitList> LogCommits(const Context& ctx, std::string_view repo, std::string_view ref,
                                        const std::optional<std::string>& stop_at, std::string_view after,
                                        int64_t amount, bool) override {
    if (ctx.Err()) return Fail(ctx.Err());
    std::lock_guard lock(mu);
    calls.push_back("log " + std::string(repo) + " " + std::string(ref) + " stop_at=" + stop_at.value_or("-"));
    auto& r = repos[std::string(repo)];
    std::vector<apigen::Commit> all;
    auto head = r.branches.find(std::string(ref));
    // An unknown branch gives an empty id and so an empty log. An unset stop_at compares unequal
    // to every id, which lets the walk run down to the root commit.
    for (std::string id = head == r.branches.end() ? "" : head->second; !id.empty() && id != stop_at;) {
      // at() throws for a commit without a record, so seeded histories must be complete down to
      // the root or to stop_at.
      const auto& c = r.commits.at(id);
      all.push_back(c);
      id = c.Parents && !c.Parents->empty() ? c.Parents->front() : "";
    }
    auto start = all.begin();
    if (!after.empty()) {
      // The page resumes just past the commit named by after; if that commit is not in the log,
      // start is the end and the page is empty.
      start = std::find_if(all.begin(), all.end(), [&](const auto& c) { return c.Id == after; });
      if (start != all.end()) ++start;
    }
    apigen::CommitList list;
    list.Results.emplace();
    for (auto it = start; it != all.end(); ++it) {
      if (static_cast<int64_t>(list.Results->size()) == amount) {
        list.Pagination.HasMore = true;
        break;
      }
      list.Results->push_back(*it);
    }
    if (!list.Results->empty()) list.Pagination.NextOffset = list.Results->back().Id;
    return list;
  }

  // Returns a copy made under the lock, so a test may call it while workers are still running. An
  // empty prefix matches all recorded calls.
  std::vector<std::string> Calls(std::string_view prefix) {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& c : calls) {
      if (c.starts_with(prefix)) out.push_back(c);
    }
    return out;
  }

  // Guards repos, calls and fail_create_once. Tests touch those members directly only while no
  // sensor is running; the other two settings are set before a cycle starts.
  std::mutex mu;
  std::map<std::string, Repo> repos;
  std::vector<std::string> calls;
  bool fail_list_after_first_page = false;
  std::set<std::string> fail_create_once;  // commit ids whose next creation fails
  std::chrono::milliseconds commit_delay{0};
};

class CommitSensorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto m = testing::AddCreatedMirror(ctx_, *registry_, "s3://b");
    ASSERT_TRUE(m.has_value());
    mirror_ = *m;
  }

  // Runs one cycle through the real loop: start, one tick, let the workers drain, shut down.
  void RunOneCycle() {
    // Cancelling is final, so each run builds its own context and sensor. The store, the fakes and
    // the clock live on, which lets a second run in the same test carry on from what the first
    // left.
    auto [ctx, cancel] = context::WithCancel(context::Background());
    auto sensor =
        NewCommitSensor(ctx, logging::DummyLogger(), promotions_, registry_, {{"us", source_}}, cfg_, dest_, clock_)
            .value();
    // A failed ASSERT here leaves this helper only: the test body goes on, with the failure
    // recorded.
    ASSERT_TRUE(testing::RunOneCycle(*sensor, *clock_, cancel));
  }

  std::string Request(const std::string& branch) {
    auto got = store_->Get(ctx_, db::kPromotionsPartition, db::PromotionKey("mirror", branch));
    if (!got) return "<none>";
    return db::DecodePromotion(got->value)->Commit;
  }

  Context ctx_;
  Configuration cfg_ = testing::SmallSensorConfiguration();
  model::Mirror mirror_;
  // Must stay declared before the registry and the controller, since members are initialised in
  // declaration order and both take this pointer.
  std::shared_ptr<kv::Store> store_ = std::make_shared<kv::mem::Store>();
  std::shared_ptr<repoman::KVService> registry_ = std::make_shared<repoman::KVService>(store_, "org-1");
  std::shared_ptr<db::KVPromotionController> promotions_ = std::make_shared<db::KVPromotionController>(store_);
  std::shared_ptr<FakeBranches> source_ = std::make_shared<FakeBranches>();
  std::shared_ptr<FakeBranches> dest_ = std::make_shared<FakeBranches>();
  std::shared_ptr<clock::ManualClock> clock_ = std::make_shared<clock::ManualClock>();
};

TEST_F(CommitSensorTest, MergesBranchListingsAndDeletesWhatTheSourceLacks) {
  // The two sorted listings are compared name by name: a and d are on both sides with equal heads,
  // b is new, c is missing at the source, and e comes after the source listing has run out. With
  // pages of two, both listings also cross a page boundary.
  for (const char* b : {"a", "b", "d"}) source_->Commit("src", b, {std::string("s-") + b});
  for (const char* b : {"a", "c", "d", "e"}) dest_->Commit("mirror", b, {std::string("s-") + b});
  RunOneCycle();
  auto updated = dest_->Calls("get-branch");
  // Three workers take the updates, so the order of their lookups is not fixed. The deletions
  // below are compared unsorted, which pins them to listing order.
  std::sort(updated.begin(), updated.end());
  EXPECT_EQ(updated, (std::vector<std::string>{"get-branch mirror a", "get-branch mirror b", "get-branch mirror d"}));
  EXPECT_EQ(dest_->Calls("delete-branch"),
            (std::vector<std::string>{"delete-branch mirror c", "delete-branch mirror e"}));
  EXPECT_EQ(Request("b"), "s-b");
}

TEST_F(CommitSensorTest, NewBranchCopiesCommitsOldestFirstAndRequestsTheHead) {
  source_->Commit("src", "feat/x", {"c1", "c2", "c3"});
  RunOneCycle();
  EXPECT_EQ(
      dest_->Calls("create-commit"),
      (std::vector<std::string>{"create-commit mirror c1", "create-commit mirror c2", "create-commit mirror c3"}));
  // With no head at the destination there is no stop_at, and three commits at two a page take two
  // calls: c3 and c2, then c1. The copy has to turn that newest-first order round so that a parent
  // is created before its child.
  EXPECT_EQ(source_->Calls("log"), (std::vector<std::string>{"log src feat/x stop_at=-", "log src feat/x stop_at=-"}));
  EXPECT_EQ(Request("feat/x"), "c3");
}

TEST_F(CommitSensorTest, CopyStopsAtTheFirstCommitAlreadyThere) {
  source_->Commit("src", "main", {"c1", "c2", "c3", "c4"});
  dest_->Commit("mirror", "other", {"c1", "c2"});  // c2 and its history exist on another branch
  RunOneCycle();
  // The search goes down from the head: c4 and c3 are absent, c2 is found, and c1 is not asked
  // about, because a commit that is present implies that its history is too.
  EXPECT_EQ(dest_->Calls("get-commit"),
            (std::vector<std::string>{"get-commit mirror c4", "get-commit mirror c3", "get-commit mirror c2"}));
  EXPECT_EQ(dest_->Calls("create-commit"),
            (std::vector<std::string>{"create-commit mirror c3", "create-commit mirror c4"}));
  EXPECT_EQ(Request("main"), "c4");
}

TEST_F(CommitSensorTest, BranchAtTheDestinationCopiesTheRunAboveItsHead) {
  source_->Commit("src", "main", {"c1", "c2", "c3"});
  dest_->Commit("mirror", "main", {"c1"});
  RunOneCycle();
  // The destination's head bounds the log, so c3 and c2 fit one page and no commit has to be
  // looked up at the destination.
  EXPECT_EQ(source_->Calls("log"), std::vector<std::string>{"log src main stop_at=c1"});
  EXPECT_EQ(dest_->Calls("get-commit"), std::vector<std::string>{});
  EXPECT_EQ(dest_->Calls("create-commit"),
            (std::vector<std::string>{"create-commit mirror c2", "create-commit mirror c3"}));
  EXPECT_EQ(Request("main"), "c3");
}

// A copy cut short leaves no commit at the destination whose history is missing: the next cycle
// finds where the destination's records end and carries on from there.
TEST_F(CommitSensorTest, InterruptedCopyIsCompletedNextCycle) {
  source_->Commit("src", "main", {"c1", "c2", "c3"});
  dest_->fail_create_once = {"c2"};
  RunOneCycle();
  // c1 was created and c2 failed, so c3 must not be attempted and no promotion may name a head
  // that the destination lacks.
  EXPECT_EQ(Request("main"), "<none>");
  EXPECT_FALSE(dest_->repos["mirror"].commits.contains("c3"));

  RunOneCycle();
  EXPECT_EQ(Request("main"), "c3");
  for (const char* id : {"c1", "c2", "c3"}) EXPECT_TRUE(dest_->repos["mirror"].commits.contains(id)) << id;
}

TEST_F(CommitSensorTest, PendingPromotionSkipsTheBranch) {
  source_->Commit("src", "main", {"c1"});
  // An Error tests true when it holds a failure, so ASSERT_FALSE means that the call succeeded.
  ASSERT_FALSE(promotions_->StartRequest(ctx_, "mirror", "main", "older"));
  RunOneCycle();
  EXPECT_TRUE(source_->Calls("log").empty());
  EXPECT_TRUE(dest_->Calls("create-commit").empty());
  // The earlier request keeps its commit; the sensor must not replace it with c1 while it is
  // pending.
  EXPECT_EQ(Request("main"), "older");
}

TEST_F(CommitSensorTest, UpToDateBranchRequestsNothing) {
  source_->Commit("src", "main", {"c1"});
  dest_->Commit("mirror", "main", {"c1"});
  RunOneCycle();
  // The log is still asked for, but it stops at the head at once and comes back empty, so there is
  // nothing to request.
  EXPECT_EQ(source_->Calls("log"), (std::vector<std::string>{"log src main stop_at=c1"}));
  EXPECT_EQ(Request("main"), "<none>");
}

TEST_F(CommitSensorTest, ListingThatFailsPartWayDeletesNothing) {
  for (const char* b : {"a", "b", "c"}) source_->Commit("src", b, {std::string("s-") + b});
  // The source's first page is a, b. Branch "0" sorts before it and is already known to be
  // missing, while "z" may merely not have been reached; neither may be deleted until the source
  // listing has been read to its end.
  for (const char* b : {"0", "a", "b", "z"}) dest_->Commit("mirror", b, {std::string("s-") + b});
  source_->fail_list_after_first_page = true;  // page size 2: the second page fails
  RunOneCycle();
  EXPECT_TRUE(dest_->Calls("delete-branch").empty());
  EXPECT_TRUE(dest_->repos["mirror"].branches.contains("0"));
}

TEST_F(CommitSensorTest, OnlyCreatedMirrorsAreFollowed) {
  source_->Commit("src", "main", {"c1"});
  ASSERT_FALSE(registry_->ChangeMirrorStatus(ctx_, mirror_.ID, model::MirrorStatusFailed));
  RunOneCycle();
  // The fake does not record listings, so this shows that no branch was looked up, copied or
  // deleted.
  EXPECT_TRUE(dest_->Calls("").empty());
}

TEST_F(CommitSensorTest, NamesStoredByOlderVersionsAreLeftAlone) {
  // Today's rules refuse "..", which older versions stored: sensed, its branches would be listed,
  // copied and requested for promotion under keys that reach other names'.
  auto dots = registry_->CreateMirror(ctx_, {.Name = "dots",
                                             .StorageNamespace = "s3://other",
                                             .DestinationRegion = "eu",
                                             .SourceRegion = "us",
                                             .SourceRepository = "src",
                                             .CreationDate = {}});
  ASSERT_TRUE(dots.has_value());
  ASSERT_FALSE(registry_->ChangeMirrorStatus(ctx_, dots->ID, model::MirrorStatusCreated));
  auto raw = store_->Get(ctx_, registry_->PartitionKey, repoman::kRegistryKey);
  ASSERT_TRUE(raw);
  std::string record = raw->value;
  ASSERT_NE(record.find(R"("dots")"), std::string::npos) << record;
  // The stored record is edited directly to get the name past the registry. The 6 is the length of
  // "dots" with both of its quotes, which also keep the search from matching inside a longer word.
  record.replace(record.find(R"("dots")"), 6, R"("..")");
  ASSERT_FALSE(store_->Set(ctx_, registry_->PartitionKey, repoman::kRegistryKey, record));
  source_->Commit("src", "main", {"c1"});

  logging::testutil::CapturedLines captured("info", "json");
  auto [ctx, cancel] = context::WithCancel(context::Background());
  // This test passes a logger other than the dummy one, since it reads the sensor's lines back as
  // JSON.
  auto sensor = NewCommitSensor(ctx, logging::ContextUnavailable(), promotions_, registry_, {{"us", source_}}, cfg_,
                                dest_, clock_)
                    .value();
  ASSERT_TRUE(testing::RunOneCycle(*sensor, *clock_, cancel));

  // The valid mirror in the same registry is still served: one refused name must not end the cycle
  // for the rest.
  EXPECT_EQ(Request("main"), "c1");
  for (const auto& call : dest_->Calls("")) EXPECT_TRUE(call.find(" mirror ") != std::string::npos) << call;
  EXPECT_FALSE(store_->Get(ctx_, db::kPromotionsPartition, db::PromotionKey("..", "main")).has_value());
  std::vector<std::string> refused;
  for (const auto& line : captured.Capture().Lines()) {
    auto doc = nlohmann::json::parse(line);
    if (doc.value("msg", "") != "Mirror name is not a valid repository name, leaving the mirror alone") continue;
    EXPECT_EQ(doc.value("level", ""), "error");
    EXPECT_EQ(doc.value("mirror", ""), dots->ID);
    refused.push_back(doc.value("repository", ""));
  }
  // One entry means that the refusal was logged exactly once in the cycle.
  EXPECT_EQ(refused, std::vector<std::string>{".."});
}

TEST_F(CommitSensorTest, WaitDuringABusyCycleLosesNothingQueued) {
  // Many branches, a small queue and slow commit creation: the scan blocks on the queue when the
  // context ends. Wait must return once the scan has stopped and the workers drained the queue.
  cfg_.CommitSensor.ListBranchPageSize = 5;
  for (int i = 0; i < 200; ++i) source_->Commit("src", fmt::format("b{:03}", i), {fmt::format("c{:03}", i)});
  source_->commit_delay = 1ms;
  dest_->commit_delay = 1ms;
  auto [ctx, cancel] = context::WithCancel(context::Background());
  auto sensor =
      NewCommitSensor(ctx, logging::DummyLogger(), promotions_, registry_, {{"us", source_}}, cfg_, dest_, clock_)
          .value();
  std::jthread loop([&] { sensor->StartSyncChanges(); });
  // The clock may move only once the loop is asleep on its ticker; otherwise the tick could pass
  // before anything waits for it.
  ASSERT_TRUE(clock_->AwaitSleepers(1));
  clock_->Advance(1min);
  while (dest_->Calls("get-branch").size() < 20) std::this_thread::sleep_for(1ms);
  cancel();
  sensor->Wait();
  loop.join();
  // Every branch a worker took was handled to its end: it either was copied and requested, or
  // failed on the ended context before any commit was created.
  size_t handled = dest_->Calls("get-branch").size();
  EXPECT_GE(handled, 20u);
  // Creating 200 commits at 1ms or more each over three workers takes at least 66ms, while the
  // context is ended soon after the 20th lookup, so a full count would mean that the cancellation
  // did not cut the cycle short.
  EXPECT_LT(handled, 200u);
}

// The run command ends the process on this error; the sensor itself only reports it.
TEST_F(CommitSensorTest, IntervalThatIsNotAPositiveDurationIsRefused) {
  // The first two texts are not durations at all; the last two parse but are not above zero. All
  // four must be refused when the sensor is built, before any loop starts.
  for (const char* text : {"", "soon", "0s", "-1m"}) {
    cfg_.CommitSensor.ProcessBranchesDuration = text;
    auto sensor =
        NewCommitSensor(ctx_, logging::DummyLogger(), promotions_, registry_, {{"us", source_}}, cfg_, dest_, clock_);
    EXPECT_FALSE(sensor.has_value()) << text;
  }
}

TEST(FormatCommit, PrintsFieldNamesAndValues) {
  apigen::Commit c;
  c.Id = "abc";
  c.Committer = "me";
  c.Parents = std::vector<std::string>{"p1", "p2"};
  c.Version = 1;
  // Unset optional fields print as <nil>, while an empty string prints as nothing after its colon.
  // The text is compared whole, so a field added to the output or moved within it must be changed
  // here too.
  EXPECT_EQ(FormatCommit(c),
            "{Committer:me CreationDate:0 Generation:<nil> Id:abc Message: MetaRangeId: "
            "Metadata:<nil> Parents:[p1 p2] Version:1}");
}

}  // namespace
}  // namespace vexmor::mirroring
