/*
 * Drives the validator with an in-memory store, a manual clock and fakes whose answers the tests
 * set. A typical test stores a request, runs one Cycle in its own thread and then compares the
 * stored record and the calls the fakes noted down. Cycle joins its workers before it returns, so
 * the tests read the fakes without taking their locks. The last test checks the namespace cache
 * alone by counting server calls.
 */
#include "services/mirroring/validator/validator.h"

#include <mutex>

#include <gtest/gtest.h>

#include "pkg/api/helpers/errors.h"
#include "pkg/kv/mem/mem.h"
#include "services/mirroring/validator/namespace_cache.h"

namespace vexmor::mirroring::validator {
namespace {

using namespace std::chrono_literals;

// Makes an error that carries an HTTP status, so a test can choose between the not-found path
// (404) and a plain refusal (403).
Error HTTPError(int code) {
  return api::helpers::UserVisibleAPIError{{code, std::to_string(code), "refused"}, api::helpers::ErrRequestFailed}
      .AsError();
}

// Notes branch resets and creations as text and serves commits from a map. The lock is needed
// because two workers may call it at once. Methods the validator does not use answer with an
// "unused" error, so an unexpected call would surface as a failure.
class FakeServer final : public BranchAndCommitsVexmorClient {
 public:
  Error CreateBranch(const Context&, std::string_view repo, std::string_view branch, std::string_view source, bool,
                     bool) override {
    std::lock_guard lock(mu);
    calls.push_back(fmt::format("create {}/{}@{}", repo, branch, source));
    return {};
  }
  Result<bool> CreateCommitRecord(const Context&, std::string_view, const apigen::Commit&, bool) override {
    return Fail(errors::New("unused"));
  }
  Error DeleteBranch(const Context&, std::string_view, std::string_view, bool) override {
    return errors::New("unused");
  }
  Result<apigen::Ref> GetBranch(const Context&, std::string_view, std::string_view) override {
    return Fail(errors::New("unused"));
  }
  Result<apigen::Commit> GetCommit(const Context&, std::string_view, std::string_view id) override {
    std::lock_guard lock(mu);
    auto it = metaranges.find(std::string(id));
    // A commit that is not in the map gives 404, which makes GetMetarangeIDForCommit fail.
    if (it == metaranges.end()) return Fail(HTTPError(404));
    apigen::Commit c;
    c.Id = std::string(id);
    c.MetaRangeId = it->second;
    return c;
  }
  Error HardResetBranch(const Context&, std::string_view repo, std::string_view branch, std::string_view ref) override {
    std::lock_guard lock(mu);
    // The call is noted even when reset_error makes it fail, so a test can see the attempt that
    // came before a creation.
    calls.push_back(fmt::format("reset {}/{}@{}", repo, branch, ref));
    return reset_error;
  }
  Result<apigen::RefList> ListBranches(const Context&, std::string_view, std::string_view, int64_t) override {
    return Fail(errors::New("unused"));
  }
  Result<apigen::CommitList> LogCommits(const Context&, std::string_view, std::string_view,
                                        const std::optional<std::string>&, std::string_view, int64_t, bool) override {
    return Fail(errors::New("unused"));
  }

  std::mutex mu;
  std::map<std::string, std::string> metaranges;  // commit -> metarange id
  std::vector<std::string> calls;
  Error reset_error;
};

class Namespaces final : public StringGetter {
 public:
  Result<std::string> Get(const Context&, std::string_view repo) override {
    if (repo == "broken") return Fail(errors::New("no such repository"));
    return repo == "empty" ? std::string() : "s3://bucket/" + std::string(repo);
  }
};

class ScriptedPresence final : public storage::Presence {
 public:
  storage::PresenceAnswer Has(const Context&, const block::ObjectPointer& p) override {
    std::lock_guard lock(mu);
    asked.push_back(p.StorageNamespace + "|" + p.Identifier);
    return answer;
  }
  std::mutex mu;
  std::vector<std::string> asked;
  storage::PresenceAnswer answer{storage::StatusPresent, {}};
};

class ValidatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // "c-empty" is a known commit with an empty metarange ID, unlike an unknown commit, whose
    // lookup fails.
    server_->metaranges = {{"c1", "mr1"}, {"c-empty", ""}};
    v_.Client = server_;
    v_.DB = promotions_;
    v_.Repoman = registry_;
    v_.Namespace = std::make_shared<Namespaces>();
    v_.Presence = presence_;
    v_.Clock = clock_;
    v_.NumWorkers = 2;
  }

  // Reads the store directly rather than through the controller, so it sees what was really
  // written. A failed read of whatever kind comes back as nullopt, which the tests take as a
  // removed request.
  std::optional<db::PromotionRecord> Stored(const std::string& repo, const std::string& branch) {
    auto got = store_->Get(ctx_, db::kPromotionsPartition, db::PromotionKey(repo, branch));
    if (!got) return std::nullopt;
    return *db::DecodePromotion(got->value);
  }
  // Whole seconds, cut off as in the validator, so the tests can compare cooldowns exactly.
  int64_t Now() { return std::chrono::duration_cast<std::chrono::seconds>(clock_->Now().time_since_epoch()).count(); }

  Context ctx_;
  // Members are initialised in the order of declaration, so the store and the clock must stay
  // above the controller and the registry that are built from them.
  std::shared_ptr<kv::Store> store_ = std::make_shared<kv::mem::Store>();
  std::shared_ptr<clock::ManualClock> clock_ = std::make_shared<clock::ManualClock>();
  std::shared_ptr<db::KVPromotionController> promotions_ = std::make_shared<db::KVPromotionController>(store_, clock_);
  std::shared_ptr<repoman::KVService> registry_ = std::make_shared<repoman::KVService>(store_, "org");
  std::shared_ptr<FakeServer> server_ = std::make_shared<FakeServer>();
  std::shared_ptr<ScriptedPresence> presence_ = std::make_shared<ScriptedPresence>();
  Validator v_;
};

TEST_F(ValidatorTest, PresentCommitIsPromotedAndItsRequestRemoved) {
  ASSERT_FALSE(promotions_->StartRequest(ctx_, "repo", "main", "c1"));
  // An empty metarange ID is no error to the validator: it is passed to the presence check as it
  // is, and the answer there decides.
  ASSERT_FALSE(promotions_->StartRequest(ctx_, "repo", "dev", "c-empty"));
  v_.Cycle(ctx_, logging::DummyLogger());
  EXPECT_FALSE(Stored("repo", "main"));
  EXPECT_FALSE(Stored("repo", "dev"));
  // Two workers handle the two requests in no fixed order, so the notes are sorted before the
  // comparison.
  std::sort(server_->calls.begin(), server_->calls.end());
  EXPECT_EQ(server_->calls, (std::vector<std::string>{"reset repo/dev@c-empty", "reset repo/main@c1"}));
  std::sort(presence_->asked.begin(), presence_->asked.end());
  EXPECT_EQ(presence_->asked, (std::vector<std::string>{"s3://bucket/repo|", "s3://bucket/repo|mr1"}));
}

TEST_F(ValidatorTest, MissingBranchIsCreatedOtherResetErrorsAreNot) {
  ASSERT_FALSE(promotions_->StartRequest(ctx_, "repo", "main", "c1"));
  server_->reset_error = HTTPError(404);
  v_.Cycle(ctx_, logging::DummyLogger());
  EXPECT_EQ(server_->calls, (std::vector<std::string>{"reset repo/main@c1", "create repo/main@c1"}));
  EXPECT_FALSE(Stored("repo", "main"));

  // The notes of the first half are dropped, so the second comparison sees the refused reset
  // alone.
  server_->calls.clear();
  server_->reset_error = HTTPError(403);
  // The request has to be stored again because the first half promoted and removed it.
  ASSERT_FALSE(promotions_->StartRequest(ctx_, "repo", "main", "c1"));
  v_.Cycle(ctx_, logging::DummyLogger());
  EXPECT_EQ(server_->calls, (std::vector<std::string>{"reset repo/main@c1"}));
  // The manual clock has not moved, so the result is exactly the default error cooldown of 30 s
  // after now.
  EXPECT_EQ(Stored("repo", "main")->CooldownSecs, Now() + 30);
}

TEST_F(ValidatorTest, CooldownsByOutcome) {
  struct Case {
    const char* repo;
    const char* commit;
    storage::PresenceAnswer answer;
    std::chrono::seconds cooldown;
  };
  // The two defaults are both 30 s; different values let the test tell which of them was used.
  v_.CooldownOnMissing = 40s;
  v_.CooldownOnError = 90s;
  // The first three cases end at the presence check, the fourth at the commit lookup and the last
  // two at the namespace. Those last three script a present answer, so their 90 s can only come
  // from the earlier step.
  const Case cases[] = {
      {"repo", "c1", {storage::StatusMissing, {}}, 40s},
      {"repo", "c1", {storage::StatusError, {}}, 90s},
      {"repo", "c1", {storage::StatusError, errors::New("read failed")}, 90s},
      {"repo", "unknown-commit", {storage::StatusPresent, {}}, 90s},
      {"broken", "c1", {storage::StatusPresent, {}}, 90s},
      {"empty", "c1", {storage::StatusPresent, {}}, 90s},
  };
  for (const auto& c : cases) {
    // Four cases use the same repository and branch; a request left from the case before would
    // still be cooling down and would be skipped.
    ASSERT_FALSE(promotions_->DeleteRepositoryRequests(ctx_, c.repo));
    ASSERT_FALSE(promotions_->StartRequest(ctx_, c.repo, "main", c.commit));
    presence_->answer = c.answer;
    v_.Cycle(ctx_, logging::DummyLogger());
    auto stored = Stored(c.repo, "main");
    ASSERT_TRUE(stored.has_value()) << c.repo << " " << c.commit;
    EXPECT_EQ(stored->CooldownSecs, Now() + c.cooldown.count()) << c.repo << " " << c.commit << " " << c.answer.status;
    // The notes are not cleared between cases, so this also holds for the cases already run.
    EXPECT_TRUE(server_->calls.empty());
  }
}

// With the first cycle at T the cooldown runs to T+30. The cycle at T+10 asks nothing and keeps
// that value; the one at T+35 asks once and stores T+65.
TEST_F(ValidatorTest, CoolingDownRequestIsLeftAlone) {
  ASSERT_FALSE(promotions_->StartRequest(ctx_, "repo", "main", "c1"));
  presence_->answer = {storage::StatusMissing, {}};
  v_.Cycle(ctx_, logging::DummyLogger());
  const auto first = Stored("repo", "main")->CooldownSecs;
  presence_->asked.clear();

  clock_->Advance(10s);  // still cooling down
  v_.Cycle(ctx_, logging::DummyLogger());
  EXPECT_TRUE(presence_->asked.empty());
  EXPECT_EQ(Stored("repo", "main")->CooldownSecs, first);

  clock_->Advance(25s);  // past it: checked again, and a new cooldown is written
  v_.Cycle(ctx_, logging::DummyLogger());
  EXPECT_EQ(presence_->asked.size(), 1u);
  EXPECT_EQ(Stored("repo", "main")->CooldownSecs, Now() + 30);
}

TEST_F(ValidatorTest, DisabledRegistrySkipsTheScan) {
  ASSERT_FALSE(promotions_->StartRequest(ctx_, "repo", "main", "c1"));
  ASSERT_FALSE(registry_->SetMirroringEnabled(ctx_, false));
  auto [ctx, cancel] = context::WithCancel(context::Background());
  std::jthread loop([&, ctx = ctx] { v_.Run(ctx); });
  // The clock may move only once the loop is asleep on it; an earlier step could pass before the
  // ticker started to wait.
  ASSERT_TRUE(clock_->AwaitSleepers(1));
  int64_t sleeps = clock_->Sleeps();
  clock_->Advance(1min);
  // A further sleep shows that the loop has dealt with the tick and waits again. Without this the
  // checks below could pass merely because the tick had not been handled yet.
  ASSERT_TRUE(clock_->AwaitSleeps(sleeps + 1));
  cancel();
  // The thread must have ended before the presence fake is read without its lock.
  loop.join();
  EXPECT_TRUE(Stored("repo", "main").has_value());
  EXPECT_TRUE(presence_->asked.empty());
}

TEST(FormatSecsOr, NoneOrLocalTime) {
  EXPECT_EQ(formatSecsOr(std::nullopt), "<none>");
  // The function prints local time, so the zone is fixed first, and tzset makes the C library read
  // it again. The setting stays for the rest of the process.
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(formatSecsOr(0), "1970-01-01 00:00:00 +0000 UTC");
}

}  // namespace
}  // namespace vexmor::mirroring::validator

namespace vexmor::mirroring::validator {
namespace {

// Counts each repository lookup, failed ones included. The counter is a plain int, as its test
// calls from a single thread.
class CountingRepositories final : public RepositoriesVexmorClient {
 public:
  Error CreateRepository(const Context&, const RepositorySettings&) override { return errors::New("unused"); }
  Error DeleteRepository(const Context&, std::string_view, bool) override { return errors::New("unused"); }
  Result<apigen::Repository> GetRepository(const Context&, std::string_view name) override {
    ++calls;
    if (name == "gone") return Fail(errors::New("not there"));
    apigen::Repository r;
    r.StorageNamespace = "s3://b/" + std::string(name);
    return r;
  }
  Result<std::optional<apigen::RepositoryMetadata>> GetRepositoryMetadata(const Context&, std::string_view) override {
    return Fail(errors::New("unused"));
  }
  Error SetRepositoryMetadata(const Context&, std::string_view, const apigen::RepositoryMetadata&) override {
    return errors::New("unused");
  }
  int calls = 0;
};

// Two lookups of "repo" make one call. After 21 s, more than 17 s plus a fifth of it (20.4 s), the
// third makes a second call. Both lookups of "gone" reach the server, which brings the count to 4.
TEST(NamespaceCache, CachesAnswersButNotFailures) {
  auto clock = std::make_shared<clock::ManualClock>();
  auto client = std::make_shared<CountingRepositories>();
  auto cache = *NewNamespaceCache(client, 10, std::chrono::seconds(17), clock);
  Context ctx;
  EXPECT_EQ(cache->Get(ctx, "repo"), "s3://b/repo");
  EXPECT_EQ(cache->Get(ctx, "repo"), "s3://b/repo");
  EXPECT_EQ(client->calls, 1);
  clock->Advance(std::chrono::seconds(21));  // past the expiry and the largest jitter
  cache->Get(ctx, "repo");
  EXPECT_EQ(client->calls, 2);

  auto failed = cache->Get(ctx, "gone");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(), "gone: not there");
  cache->Get(ctx, "gone");
  EXPECT_EQ(client->calls, 4);
}

}  // namespace
}  // namespace vexmor::mirroring::validator
