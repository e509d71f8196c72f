/*
 * Checks a cache placed in front of another presence lookup: how long each kind of answer is kept,
 * which pointers share an entry and how many questions get through. The fixture puts the cache
 * over a stub that counts its calls, so a count that stays put means a cached answer and one that
 * rises means the stub was asked again. Entries age when a test advances the manual clock, so
 * hours pass without waiting. The last test checks the text form of a pointer.
 */
#include "services/mirroring/storage/cached_presence.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/block/lookup_scope.h"

namespace vexmor::mirroring::storage {
namespace {

using namespace std::chrono_literals;

// The counter is atomic because the concurrent test calls from several threads. The answer and the
// delay are plain fields, so set them only while no asker is running.
class CountingPresence final : public Presence {
 public:
  PresenceAnswer Has(const Context&, const block::ObjectPointer&) override {
    ++calls;
    if (delay > 0ms) std::this_thread::sleep_for(delay);
    return answer;
  }
  std::atomic<int> calls{0};
  PresenceAnswer answer{StatusPresent, {}};
  std::chrono::milliseconds delay{0};
};

class CachedPresenceTest : public ::testing::Test {
 protected:
  void SetUp() override { cached_ = *NewCachedPresence(100, 24h, 5s, inner_, clock_); }
  block::ObjectPointer Pointer(std::string id) {
    return {.StorageID = "",
            .StorageNamespace = "s3://b",
            .Identifier = std::move(id),
            .IdentifierType = block::IdentifierTypeRelative};
  }
  Context ctx_;
  std::shared_ptr<clock::ManualClock> clock_ = std::make_shared<clock::ManualClock>();
  std::shared_ptr<CountingPresence> inner_ = std::make_shared<CountingPresence>();
  std::shared_ptr<CachedPresence> cached_;
};

TEST_F(CachedPresenceTest, PresentLastsTheExpiryOthersTheCooldown) {
  EXPECT_EQ(cached_->Has(ctx_, Pointer("a")).status, StatusPresent);
  clock_->Advance(23h);
  EXPECT_EQ(cached_->Has(ctx_, Pointer("a")).status, StatusPresent);
  EXPECT_EQ(inner_->calls, 1);
  // Now 25h after "a" was stored, past the 24h expiry. The hit at 23h did not renew the entry, or
  // it would still be good here.
  clock_->Advance(2h);
  cached_->Has(ctx_, Pointer("a"));
  EXPECT_EQ(inner_->calls, 2);

  inner_->answer = {StatusMissing, {}};
  EXPECT_EQ(cached_->Has(ctx_, Pointer("b")).status, StatusMissing);
  clock_->Advance(4s);
  EXPECT_EQ(cached_->Has(ctx_, Pointer("b")).status, StatusMissing);
  EXPECT_EQ(inner_->calls, 3);
  // 6s after "b" was stored, past the 5s cooldown. The stub's answer changes too, so the new
  // status cannot have come from the cache.
  clock_->Advance(2s);
  inner_->answer = {StatusPresent, {}};
  EXPECT_EQ(cached_->Has(ctx_, Pointer("b")).status, StatusPresent);
  EXPECT_EQ(inner_->calls, 4);
}

TEST_F(CachedPresenceTest, FailuresBecomeACachedErrorWithoutTheErrorValue) {
  inner_->answer = {StatusError, errors::New("storage unreachable")};
  auto first = cached_->Has(ctx_, Pointer("x"));
  EXPECT_EQ(first.status, StatusError);
  // Even the first caller, whose question did reach the stub, gets the status without the error.
  EXPECT_FALSE(first.err);
  EXPECT_EQ(cached_->Has(ctx_, Pointer("x")).status, StatusError);
  EXPECT_EQ(inner_->calls, 1);
  clock_->Advance(6s);
  cached_->Has(ctx_, Pointer("x"));
  EXPECT_EQ(inner_->calls, 2);
}

TEST_F(CachedPresenceTest, ConcurrentQuestionsAboutOnePointerCallOnce) {
  // Keeps the first call open so that the other askers can arrive while it is still running,
  // instead of finding a finished entry.
  inner_->delay = 50ms;
  std::vector<std::jthread> askers;
  for (int i = 0; i < 8; ++i)
    askers.emplace_back([&] { EXPECT_EQ(cached_->Has(ctx_, Pointer("same")).status, StatusPresent); });
  // Destroying the jthreads joins them, so every asker is done before the count is read.
  askers.clear();
  EXPECT_EQ(inner_->calls, 1);
}

// Pointers whose strings join alike, differ only in type, or pack longer than the key's own
// buffer are all told apart.
TEST_F(CachedPresenceTest, PointersThatPackAlikeStayApart) {
  const std::string long_id(300, 'x');
  // The first three all join to "abc", the second and fourth differ only in type, and the last two
  // share 300 characters before a final "y".
  const std::vector<block::ObjectPointer> pointers = {
      {.StorageID = "", .StorageNamespace = "ab", .Identifier = "c", .IdentifierType = block::IdentifierTypeRelative},
      {.StorageID = "", .StorageNamespace = "a", .Identifier = "bc", .IdentifierType = block::IdentifierTypeRelative},
      {.StorageID = "a", .StorageNamespace = "", .Identifier = "bc", .IdentifierType = block::IdentifierTypeRelative},
      {.StorageID = "", .StorageNamespace = "a", .Identifier = "bc", .IdentifierType = block::IdentifierTypeFull},
      {.StorageID = "",
       .StorageNamespace = "s3://b",
       .Identifier = long_id,
       .IdentifierType = block::IdentifierTypeRelative},
      {.StorageID = "",
       .StorageNamespace = "s3://b",
       .Identifier = long_id + "y",
       .IdentifierType = block::IdentifierTypeRelative},
  };
  for (const auto& p : pointers) EXPECT_EQ(cached_->Has(ctx_, p).status, StatusPresent);
  EXPECT_EQ(inner_->calls, static_cast<int>(pointers.size()));
  // The first pass would also succeed with no caching at all. The count staying at 6 here shows
  // that each pointer has an entry that is found again.
  for (const auto& p : pointers) EXPECT_EQ(cached_->Has(ctx_, p).status, StatusPresent);
  EXPECT_EQ(inner_->calls, static_cast<int>(pointers.size()));
}

// Within one walk the long expiry counts from the walk's first stored answer, never from later.
TEST_F(CachedPresenceTest, AnswersOfAWalkExpireFromItsStart) {
  const Context walk = block::WithLookupScope(ctx_);
  cached_->Has(walk, Pointer("first"));
  clock_->Advance(1h);
  cached_->Has(walk, Pointer("later"));
  clock_->Advance(23h);  // 24h after the walk began, 23h after "later" was stored
  // Asked outside the walk. Counted from its own storing at 1h, "later" would last until 25h and
  // the count would stay at 2.
  cached_->Has(ctx_, Pointer("later"));
  EXPECT_EQ(inner_->calls, 3);
}

// An empty StorageID prints as nothing but keeps its separator, hence the space after the brace.
// The type prints as its number.
TEST(FormatPointer, FieldsInOrder) {
  EXPECT_EQ(FormatPointer({.StorageID = "",
                           .StorageNamespace = "s3://b",
                           .Identifier = "k",
                           .IdentifierType = block::IdentifierTypeFull}),
            "{ s3://b k 2}");
}

}  // namespace
}  // namespace vexmor::mirroring::storage
