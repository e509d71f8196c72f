/*
 * Exercises the promotion request controller against an in-memory store, checking both what it
 * returns and what is left in storage. Calls made through the controller pass a forwarding store
 * that can slip in a competing change just before a conditional write, while the tests read raw
 * values and plant odd ones in the memory store beneath it. A manual clock fixes the creation
 * time, so stored JSON can be compared as text. The cases cover filing and conflicts, cooldown
 * updates that lose a race, deletion by repository and iteration that meets a bad record.
 */
#include "services/mirroring/db/promotion.h"

#include <functional>

#include <gtest/gtest.h>

#include "pkg/kv/mem/mem.h"

namespace vexmor::mirroring::db {
namespace {

using namespace std::chrono_literals;

// Runs a hook between a Get and the next SetIf, to lose a race on purpose.
class RacingStore final : public kv::Store {
 public:
  explicit RacingStore(std::shared_ptr<kv::Store> inner) : inner_(std::move(inner)) {}
  void Close() override { inner_->Close(); }
  Error Delete(const Context& c, std::string_view p, std::string_view k) override { return inner_->Delete(c, p, k); }
  Error DeleteIf(const Context& c, std::string_view p, std::string_view k, const kv::Predicate& pr) override {
    return inner_->DeleteIf(c, p, k, pr);
  }
  Result<kv::ValueWithPredicate> Get(const Context& c, std::string_view p, std::string_view k) override {
    return inner_->Get(c, p, k);
  }
  Result<std::unique_ptr<kv::EntriesIterator>> Scan(const Context& c, std::string_view p,
                                                    const kv::ScanOptions& o) override {
    return inner_->Scan(c, p, o);
  }
  Error Set(const Context& c, std::string_view p, std::string_view k, std::optional<std::string_view> v) override {
    return inner_->Set(c, p, k, v);
  }
  Error SetIf(const Context& c, std::string_view p, std::string_view k, std::optional<std::string_view> v,
              const kv::Predicate& pr) override {
    // The hook is emptied before it is called, so it fires once, and a SetIf made from inside it
    // would not call it again. The old function lives on as a temporary until the call returns,
    // which keeps its captures valid.
    if (before_set_if) std::exchange(before_set_if, nullptr)();
    return inner_->SetIf(c, p, k, v, pr);
  }
  std::function<void()> before_set_if;

 private:
  std::shared_ptr<kv::Store> inner_;
};

class PromotionTest : public ::testing::Test {
 protected:
  // Reads the memory store directly, past the forwarding layer. A failed Get of whatever kind
  // comes back as "<missing>", so that text can be compared like a value.
  std::string Stored(std::string_view repo, std::string_view branch) {
    auto got = mem_->Get(ctx_, kPromotionsPartition, PromotionKey(repo, branch));
    return got ? got->value : "<missing>";
  }

  Context ctx_;
  // Members are initialized in the order declared: this store must come before the wrapper built
  // on it, and both the wrapper and the clock before the controller.
  std::shared_ptr<kv::Store> mem_ = std::make_shared<kv::mem::Store>();
  std::shared_ptr<RacingStore> store_ = std::make_shared<RacingStore>(mem_);
  std::shared_ptr<clock::ManualClock> clock_ =
      std::make_shared<clock::ManualClock>(clock::TimePoint(std::chrono::seconds(1'700'000'000)));
  KVPromotionController controller_{store_, clock_};
};

TEST_F(PromotionTest, OneRequestPerRepositoryAndBranch) {
  ASSERT_FALSE(controller_.StartRequest(ctx_, "repo", "feat/x", "c1"));
  // Compares the whole text, which pins field order, the null for an unset cooldown and the
  // creation second taken from the manual clock.
  EXPECT_EQ(Stored("repo", "feat/x"),
            R"({"repo":"repo","branch":"feat/x","commit":"c1","created_secs":1700000000,"cooldown_secs":null})");
  EXPECT_EQ(controller_.InProgress(ctx_, "repo", "feat/x"), true);
  EXPECT_EQ(controller_.InProgress(ctx_, "repo", "main"), false);

  // Refiling the same commit is refused just like filing another one: the conflict is on
  // repository and branch.
  for (const char* commit : {"c1", "c2"}) {
    Error err = controller_.StartRequest(ctx_, "repo", "feat/x", commit);
    EXPECT_TRUE(errors::Is(err, ErrPromotionInProgress));
    EXPECT_TRUE(errors::Is(err, kv::ErrPredicateFailed));
    EXPECT_EQ(err.Message(), fmt::format("repo: promote feat/x to {}: already in progress; predicate failed", commit));
  }

  // The commit and creation time differ from the stored ones on purpose; the request is still
  // removed.
  ASSERT_FALSE(controller_.Promote(ctx_, PromotionRecord{.Repository = "repo",
                                                         .Branch = "feat/x",
                                                         .Commit = "other",
                                                         .CreatedSecs = 0,
                                                         .CooldownSecs = std::nullopt}));
  EXPECT_EQ(controller_.InProgress(ctx_, "repo", "feat/x"), false);
}

TEST_F(PromotionTest, CooldownWrittenOnlyOverTheValueRead) {
  ASSERT_FALSE(controller_.StartRequest(ctx_, "repo", "main", "c1"));
  // Built by hand to equal the stored request field for field, including the clock's second, so
  // that it can stand for a record read earlier.
  PromotionRecord record{.Repository = "repo",
                         .Branch = "main",
                         .Commit = "c1",
                         .CreatedSecs = 1'700'000'000,
                         .CooldownSecs = std::nullopt};

  ASSERT_FALSE(controller_.UpdateCooldown(ctx_, record, 1'700'000'030));
  EXPECT_EQ(record.CooldownSecs, 1'700'000'030);
  // The closing brace in the pattern makes sure the number ends there and that the cooldown is the
  // last field.
  EXPECT_NE(Stored("repo", "main").find(R"("cooldown_secs":1700000030})"), std::string::npos);
  ASSERT_FALSE(controller_.UpdateCooldown(ctx_, record, std::nullopt));
  EXPECT_NE(Stored("repo", "main").find(R"("cooldown_secs":null})"), std::string::npos);

  // A promotion and a new request between the read and the write: the cooldown is dropped and the
  // new request stays as it was filed.
  store_->before_set_if = [&] {
    // A failed ASSERT in here leaves only the lambda, not the test.
    ASSERT_FALSE(controller_.Promote(ctx_, record));
    ASSERT_FALSE(mem_->Set(
        ctx_, kPromotionsPartition, PromotionKey("repo", "main"),
        EncodePromotion(
            {.Repository = "repo", .Branch = "main", .Commit = "c2", .CreatedSecs = 0, .CooldownSecs = std::nullopt})));
  };
  ASSERT_FALSE(controller_.UpdateCooldown(ctx_, record, 99));
  EXPECT_EQ(record.CooldownSecs, 99);
  // Still c2 with a null cooldown: neither the old commit c1 nor the 99 reached the store.
  EXPECT_NE(Stored("repo", "main").find(R"("commit":"c2")"), std::string::npos);
  EXPECT_NE(Stored("repo", "main").find(R"("cooldown_secs":null})"), std::string::npos);

  // A request that is gone: success, nothing written, the caller's record still updated.
  ASSERT_FALSE(controller_.Promote(ctx_, record));
  ASSERT_FALSE(controller_.UpdateCooldown(ctx_, record, 5));
  EXPECT_EQ(record.CooldownSecs, 5);
  EXPECT_EQ(Stored("repo", "main"), "<missing>");
}

TEST_F(PromotionTest, DeleteRepositoryRequestsStopsAtTheSlash) {
  // "promote/a/" begins "promote/a/main" but not "promote/ab/main", so "ab" must survive deleting
  // "a".
  for (auto [repo, branch] : {std::pair{"a", "main"}, std::pair{"a", "dev"}, std::pair{"ab", "main"}}) {
    ASSERT_FALSE(controller_.StartRequest(ctx_, repo, branch, "c"));
  }
  ASSERT_FALSE(controller_.DeleteRepositoryRequests(ctx_, "a"));
  EXPECT_EQ(controller_.InProgress(ctx_, "a", "main"), false);
  EXPECT_EQ(controller_.InProgress(ctx_, "a", "dev"), false);
  EXPECT_EQ(controller_.InProgress(ctx_, "ab", "main"), true);
  EXPECT_FALSE(controller_.DeleteRepositoryRequests(ctx_, "none"));

  // Names stored by older versions: ".." takes its own requests (an undecodable one included),
  // not those of "../../etc" that its prefix also holds.
  ASSERT_FALSE(controller_.StartRequest(ctx_, "..", "feature/x", "c"));
  // This key is "promote/../../etc/main", which also starts with "promote/../", the prefix of
  // repository "..".
  ASSERT_FALSE(controller_.StartRequest(ctx_, "../../etc", "main", "c"));
  // Neither broken value has a readable repository field, so only the key can tell whose it is.
  ASSERT_FALSE(mem_->Set(ctx_, kPromotionsPartition, PromotionKey("..", "broken"), "{not json"));
  ASSERT_FALSE(mem_->Set(ctx_, kPromotionsPartition, PromotionKey("../../etc", "broken"), "{not json"));
  ASSERT_FALSE(controller_.DeleteRepositoryRequests(ctx_, ".."));
  EXPECT_EQ(controller_.InProgress(ctx_, "..", "feature/x"), false);
  EXPECT_EQ(controller_.InProgress(ctx_, "..", "broken"), false);
  EXPECT_EQ(controller_.InProgress(ctx_, "../../etc", "main"), true);
  // A request counts as in progress even when its value cannot be decoded.
  EXPECT_EQ(controller_.InProgress(ctx_, "../../etc", "broken"), true);
}

TEST_F(PromotionTest, ScanYieldsFreshRecordsAndStopsAtBadJSON) {
  auto empty = controller_.Scan(ctx_);
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE((*empty)->Next());
  EXPECT_FALSE((*empty)->Err());

  ASSERT_FALSE(controller_.StartRequest(ctx_, "r", "a", "c1"));
  ASSERT_FALSE(controller_.StartRequest(ctx_, "r", "b", "c2"));
  // Sorts after branches a and b, so two good records come before the failure.
  ASSERT_FALSE(mem_->Set(ctx_, kPromotionsPartition, "promote/r/c", "{not json"));
  // Sorts before "promote/", so a scan that took it in would meet it first and not end with two
  // records.
  ASSERT_FALSE(mem_->Set(ctx_, kPromotionsPartition, "other/key", "{}"));  // outside the prefix

  auto it = controller_.Scan(ctx_);
  ASSERT_TRUE(it.has_value());
  std::vector<std::shared_ptr<PromotionRecord>> kept;
  while ((*it)->Next()) kept.push_back((*it)->Entry()->Value);
  // Must be an ASSERT, since the lines below index into the vector.
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0]->Commit, "c1");  // earlier records stay valid after later steps
  EXPECT_EQ(kept[1]->Commit, "c2");
  EXPECT_EQ((*it)->Entry(), nullptr);
  // rfind from position 0 tests for a prefix, leaving the JSON parser's own wording open.
  EXPECT_EQ((*it)->Err().Message().rfind("decode *db.PromotionRecord: ", 0), 0u) << (*it)->Err().Message();
  (*it)->Close();
}

}  // namespace
}  // namespace vexmor::mirroring::db
