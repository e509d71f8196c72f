// The commit sensor against two fake vexmor servers, the source region's and the own region's,
// through the service's HTTP client, with the registry and the promotion requests on the in-memory
// key-value driver and a manual clock behind the ticker.

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/kv/mem/mem.h"
#include "services/mirroring/commit_sensor.h"
#include "services/mirroring/commit_sensor_testing.h"
#include "services/vexmorapi/vexmorapi.h"
#include "test/fakevexmor/fake_vexmor.h"

namespace vexmor::mirroring {
namespace {

using namespace std::chrono_literals;
using test::fakevexmor::FakeVexmor;
using test::fakevexmor::Fault;
namespace model = repoman::model;

class LogLines final : public logging::LineWriter {
 public:
  Error WriteLine(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
    return {};
  }
  int64_t Count(std::string_view text) {
    std::lock_guard lock(mu_);
    return std::count_if(lines_.begin(), lines_.end(), [&](const auto& l) { return l.find(text) != l.npos; });
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

std::shared_ptr<vexmorapi::APIVexmorClient> ClientOf(const FakeVexmor& fake, const std::string& key,
                                                     const std::string& secret) {
  auto endpoint = api::apiruntime::ParseURL(fake.URL());
  EXPECT_TRUE(endpoint);
  // One attempt per call: a scripted failure reaches the sensor at once, not after the transport's
  // real-time back-off (the retries have tests of their own).
  auto generated = vexmorapi::GetClient(key, secret, {.RetryMax = 0}, *endpoint);
  EXPECT_TRUE(generated);
  return vexmorapi::NewAPIVexmorClient(*generated, {});
}

// The requests of one method whose target starts with prefix, in arrival order.
std::vector<test::fakevexmor::RecordedRequest> RequestsTo(const FakeVexmor& fake, std::string_view method,
                                                          std::string_view prefix) {
  std::vector<test::fakevexmor::RecordedRequest> out;
  for (auto& r : fake.Requests()) {
    if (r.method == method && r.target.starts_with(prefix)) out.push_back(std::move(r));
  }
  return out;
}

std::vector<std::string> Targets(const std::vector<test::fakevexmor::RecordedRequest>& requests) {
  std::vector<std::string> out;
  for (const auto& r : requests) out.push_back(r.target);
  return out;
}

class CommitSensorFakeTest : public ::testing::Test {
 protected:
  static constexpr char kCommitsPath[] = "/api/v1/repositories/mirror/commits";

  void SetUp() override {
    logging::SetLevel("debug");
    logging::SetOutputWriters({lines_});
    source_.AddRepository("src", "mem://src", "main", /*bare=*/true);
    dest_.AddRepository("mirror", "mem://mirror", "main", /*bare=*/true);
    store_ = *kv::mem::Driver().Open(ctx_, {});
    registry_ = std::make_shared<repoman::KVService>(store_, "org-1");
    promotions_ = std::make_shared<db::KVPromotionController>(store_);
    ASSERT_TRUE(testing::AddCreatedMirror(ctx_, *registry_, "mem://mirror"));
  }

  void TearDown() override {
    logging::SetOutputWriters({});
    logging::SetLevel("info");
  }

  std::unique_ptr<CommitSensor> NewSensor(const Context& ctx) {
    return NewCommitSensor(ctx, logging::ContextUnavailable(), promotions_, registry_,
                           {{"us", ClientOf(source_, "src-key", "src-secret")}}, cfg_,
                           ClientOf(dest_, "dst-key", "dst-secret"), clock_)
        .value();
  }

  void RunOneCycle() {
    auto [ctx, cancel] = context::WithCancel(context::Background());
    auto sensor = NewSensor(ctx);
    ASSERT_TRUE(testing::RunOneCycle(*sensor, *clock_, cancel));
  }

  // Commits n times on a branch of the source repository; the ids, oldest first.
  std::vector<std::string> Grow(const std::string& branch, int n) {
    std::vector<std::string> ids;
    for (int i = 0; i < n; ++i) ids.push_back(source_.Commit("src", branch, branch + " " + std::to_string(i)));
    return ids;
  }

  // The destination as an earlier promotion left it: the branch at commit, with its history copied.
  void Promoted(const std::string& branch, const std::string& commit) {
    for (const auto& c : SourceHistory(commit)) dest_.PutCommit("mirror", c);
    dest_.SetBranch("mirror", branch, commit);
  }

  // The source's first-parent history of commit, newest first.
  std::vector<test::fakevexmor::CommitData> SourceHistory(const std::string& commit) {
    std::vector<test::fakevexmor::CommitData> out;
    for (auto c = source_.GetCommit("src", commit); c;) {
      out.push_back(*c);
      c = c->parents.empty() ? std::nullopt : source_.GetCommit("src", c->parents[0]);
    }
    return out;
  }

  // Pending promotion requests: branch -> commit.
  std::map<std::string, std::string> PromotionRequests() {
    std::map<std::string, std::string> out;
    auto it = promotions_->Scan(ctx_);
    EXPECT_TRUE(it);
    if (!it) return out;
    while ((*it)->Next()) {
      const auto& record = *(*it)->Entry()->Value;
      EXPECT_EQ(record.Repository, "mirror");
      out[record.Branch] = record.Commit;
    }
    EXPECT_FALSE((*it)->Err());
    return out;
  }

  // The ids of the commit records the destination was asked to create, in order.
  std::vector<std::string> CreatedCommits() {
    std::vector<std::string> ids;
    for (const auto& r : RequestsTo(dest_, "POST", kCommitsPath)) {
      ids.push_back(nlohmann::json::parse(r.body).at("commit_id").get<std::string>());
    }
    return ids;
  }

  // Whether the destination holds every commit of the source's first-parent history of commit.
  bool HistoryCopied(const std::string& commit) {
    const auto history = SourceHistory(commit);
    return !history.empty() &&
           std::all_of(history.begin(), history.end(), [&](const auto& c) { return dest_.GetCommit("mirror", c.id); });
  }

  Context ctx_;
  std::shared_ptr<LogLines> lines_ = std::make_shared<LogLines>();
  FakeVexmor source_{FakeVexmor::Options{"src-key", "src-secret"}};
  FakeVexmor dest_{FakeVexmor::Options{"dst-key", "dst-secret"}};
  std::shared_ptr<kv::Store> store_;
  std::shared_ptr<repoman::KVService> registry_;
  std::shared_ptr<db::KVPromotionController> promotions_;
  std::shared_ptr<clock::ManualClock> clock_ = std::make_shared<clock::ManualClock>();
  Configuration cfg_ = testing::SmallSensorConfiguration();
};

TEST_F(CommitSensorFakeTest, UpdatesSourceBranchesAndForceDeletesTheOthers) {
  auto a = Grow("a", 2);
  auto b = Grow("b", 1);
  auto d = Grow("d", 2);
  Promoted("a", a[0]);
  Promoted("d", d[0]);
  for (const char* gone : {"c", "e"}) dest_.Commit("mirror", gone, "only here");
  RunOneCycle();

  std::vector<std::string> read;
  for (const auto& r : RequestsTo(dest_, "GET", "/api/v1/repositories/mirror/branches/")) read.push_back(r.target);
  std::sort(read.begin(), read.end());
  EXPECT_EQ(read, (std::vector<std::string>{"/api/v1/repositories/mirror/branches/a",
                                            "/api/v1/repositories/mirror/branches/b",
                                            "/api/v1/repositories/mirror/branches/d"}));
  EXPECT_EQ(Targets(RequestsTo(dest_, "DELETE", "")),
            (std::vector<std::string>{"/api/v1/repositories/mirror/branches/c?force=true",
                                      "/api/v1/repositories/mirror/branches/e?force=true"}));
  // b comes into being only when its commit is promoted.
  EXPECT_EQ(dest_.Branches("mirror"), (std::vector<std::string>{"a", "d"}));
  EXPECT_EQ(PromotionRequests(), (std::map<std::string, std::string>{{"a", a[1]}, {"b", b[0]}, {"d", d[1]}}));
  for (const auto& head : {a[1], b[0], d[1]}) EXPECT_TRUE(HistoryCopied(head)) << head;
  EXPECT_EQ(lines_->Count("New branch detected"), 1);
}

TEST_F(CommitSensorFakeTest, NewBranchIsCopiedOldestFirstAndItsHeadRequestedOnce) {
  const auto c = Grow("feat/x", 3);  // c[2] -> c[1] -> c[0]
  RunOneCycle();

  // Each record after its parent, so a copy cut short never leaves a record without its history.
  EXPECT_EQ(CreatedCommits(), (std::vector<std::string>{c[0], c[1], c[2]}));
  EXPECT_EQ(Targets(RequestsTo(dest_, "GET", "/api/v1/repositories/mirror/commits/")),
            (std::vector<std::string>{"/api/v1/repositories/mirror/commits/" + c[2],
                                      "/api/v1/repositories/mirror/commits/" + c[1],
                                      "/api/v1/repositories/mirror/commits/" + c[0]}));
  EXPECT_EQ(Targets(RequestsTo(dest_, "GET", "/api/v1/repositories/mirror/branches/")),
            std::vector<std::string>{"/api/v1/repositories/mirror/branches/feat%252Fx"});
  // No stop-at for a branch the destination lacks; the second page starts after the first's last.
  EXPECT_EQ(Targets(RequestsTo(source_, "GET", "/api/v1/repositories/src/refs/")),
            (std::vector<std::string>{
                "/api/v1/repositories/src/refs/feat%252Fx/commits?after=&amount=2&first_parent=true",
                "/api/v1/repositories/src/refs/feat%252Fx/commits?after=" + c[1] + "&amount=2&first_parent=true"}));
  EXPECT_EQ(PromotionRequests(), (std::map<std::string, std::string>{{"feat/x", c[2]}}));

  // The records arrive as the source holds them, parents included.
  auto copied = dest_.GetCommit("mirror", c[2]);
  ASSERT_TRUE(copied);
  const auto original = source_.GetCommit("src", c[2]);
  EXPECT_EQ(copied->parents, std::vector<std::string>{c[1]});
  EXPECT_EQ(copied->meta_range_id, original->meta_range_id);
  EXPECT_EQ(copied->message, original->message);
  EXPECT_EQ(copied->creation_date, original->creation_date);
  EXPECT_FALSE(dest_.BranchHead("mirror", "feat/x"));
}

TEST_F(CommitSensorFakeTest, PendingPromotionSkipsTheBranchWithoutReadingItsLog) {
  Grow("main", 2);
  ASSERT_FALSE(promotions_->StartRequest(ctx_, "mirror", "main", "older"));
  RunOneCycle();
  EXPECT_TRUE(RequestsTo(source_, "GET", "/api/v1/repositories/src/refs/").empty());
  EXPECT_TRUE(CreatedCommits().empty());
  EXPECT_EQ(PromotionRequests(), (std::map<std::string, std::string>{{"main", "older"}}));
  EXPECT_EQ(lines_->Count("Branch promotion in progress - skip!"), 1);
}

struct ListingFailure {
  const char* side;
  const char* second_page;
  const char* logged;
  friend void PrintTo(const ListingFailure& f, std::ostream* os) { *os << f.side; }
};

class ListingFailureTest : public CommitSensorFakeTest, public ::testing::WithParamInterface<ListingFailure> {};

TEST_P(ListingFailureTest, ListingThatFailsOnItsSecondPageDeletesNothing) {
  // Page size 2: the source lists a, b | c and the destination 0, a | b, z. Without the failure,
  // 0 and z would go.
  for (const char* b : {"a", "b", "c"}) Grow(b, 1);
  for (const char* b : {"0", "a", "b", "z"}) dest_.Commit("mirror", b, "here");
  FakeVexmor& failing = std::string_view(GetParam().side) == "source" ? source_ : dest_;
  failing.AddFault(Fault::Status(500, "listing broke").On("GET", GetParam().second_page));
  RunOneCycle();
  EXPECT_EQ(RequestsTo(failing, "GET", GetParam().second_page).size(), 1u);
  EXPECT_TRUE(RequestsTo(dest_, "DELETE", "").empty());
  EXPECT_EQ(dest_.Branches("mirror"), (std::vector<std::string>{"0", "a", "b", "z"}));
  EXPECT_EQ(lines_->Count(GetParam().logged), 1);
}

INSTANTIATE_TEST_SUITE_P(Sides, ListingFailureTest,
                         ::testing::Values(ListingFailure{"source", "/api/v1/repositories/src/branches?after=b&",
                                                          "Failed to list source branches"},
                                           ListingFailure{"destination",
                                                          "/api/v1/repositories/mirror/branches?after=a&",
                                                          "Failed to list destination branches"}),
                         [](const auto& info) { return std::string(info.param.side); });

TEST_F(CommitSensorFakeTest, ShutdownDuringASlowCycleLosesNothingQueued) {
  // Many branches, a queue of 10 and servers that answer late: the scan fills the queue and blocks
  // on it while the workers crawl, and the context ends in the middle of that.
  constexpr int kBranches = 100;
  cfg_.CommitSensor.ListBranchPageSize = 5;
  std::map<std::string, std::string> heads;
  for (int i = 0; i < kBranches; ++i) {
    const std::string branch = fmt::format("b{:03}", i);
    heads[branch] = Grow(branch, 3).back();
  }
  source_.AddFault(Fault::Stall(2ms).Times(1'000'000));
  dest_.AddFault(Fault::Stall(2ms).Times(1'000'000));

  auto [ctx, cancel] = context::WithCancel(context::Background());
  auto sensor = NewSensor(ctx);
  std::atomic<bool> loop_ended{false};
  std::jthread loop([&] {
    sensor->StartSyncChanges();
    loop_ended = true;
  });
  ASSERT_TRUE(clock_->AwaitSleepers(1));
  clock_->Advance(1min);
  while (RequestsTo(dest_, "POST", kCommitsPath).size() < 30) std::this_thread::sleep_for(1ms);
  cancel();
  sensor->Wait();

  EXPECT_TRUE(loop_ended) << "Wait returned before the scan loop, the queue's writer, had ended";
  EXPECT_EQ(sensor->Pending(), 0);
  // Every branch that made it into the queue reached a worker; only the send that the end of the
  // context interrupted may have been logged without being queued.
  const int64_t queued = lines_->Count("New branch detected");
  const int64_t processed = lines_->Count("Process branch");
  EXPECT_LT(queued, kBranches);  // the shutdown did fall in the middle of the cycle
  EXPECT_LE(processed, queued);
  EXPECT_GE(processed, queued - 1);
  // A branch whose copy was cut short has no request; every request names the source head, and
  // that head's history is at the destination.
  const auto requests = PromotionRequests();
  EXPECT_LT(static_cast<int64_t>(requests.size()), processed);
  for (const auto& [branch, commit] : requests) {
    EXPECT_EQ(commit, heads[branch]) << branch;
    EXPECT_TRUE(HistoryCopied(commit)) << branch;
  }
}

}  // namespace
}  // namespace vexmor::mirroring
