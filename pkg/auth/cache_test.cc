/*
 * Checks the get-or-set contract of both caches by counting how often a loader runs. The
 * pass-through cache must load on every call. The LRU cache must share one load between
 * overlapping callers, keep successful answers but no errors, and let entries go by age or by
 * size. The LRU tests read time from a manual clock, so expiry is reached by advancing it instead
 * of sleeping.
 */
#include "pkg/auth/cache.h"

#include <atomic>
#include <latch>
#include <thread>

#include <gtest/gtest.h>

namespace vexmor::auth {
namespace {

const Error kBoom = errors::New("boom");

TEST(DummyCache, CallsTheLoaderEveryTime) {
  DummyCache cache;
  int calls = 0;
  auto fn = [&]() -> Result<model::User> {
    ++calls;
    return model::User{.Username = "alice"};
  };
  ASSERT_TRUE(cache.GetUser({.Username = "alice"}, fn));
  ASSERT_TRUE(cache.GetUser({.Username = "alice"}, fn));
  EXPECT_EQ(calls, 2);
  auto failed = cache.GetCredential("AKIA", []() -> Result<model::Credential> { return Fail(kBoom); });
  EXPECT_TRUE(failed.error().SameAs(kBoom));
}

class LRUCacheTest : public ::testing::Test {
 protected:
  std::shared_ptr<clock::ManualClock> clock_ = std::make_shared<clock::ManualClock>();
};

TEST_F(LRUCacheTest, ConcurrentMissesShareOneLoad) {
  auto cache = NewLRUCache(10, std::chrono::minutes(1), {}, clock_).value();
  std::atomic<int> calls = 0;
  // started opens once the first loader is running, and release holds that loader there, so the
  // second call can overlap an unfinished load.
  std::latch started(1);
  std::latch release(1);
  auto fn = [&]() -> Result<model::User> {
    ++calls;
    started.count_down();
    release.wait();
    return model::User{.Username = "alice"};
  };
  Result<model::User> a, b;
  std::jthread first([&] { a = cache->GetUser({.Username = "alice"}, fn); });
  started.wait();
  std::jthread second([&] { b = cache->GetUser({.Username = "alice"}, fn); });
  // The second caller either waits on the running load or hits the stored entry: never loads.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Must come before the joins: the loader blocks on release, so joining first would never return.
  release.count_down();
  first.join();
  second.join();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(a.value().Username, "alice");
  EXPECT_EQ(b.value().Username, "alice");
}

TEST_F(LRUCacheTest, ErrorsAreNotKeptAndEntriesExpire) {
  auto cache = NewLRUCache(10, std::chrono::minutes(1), {}, clock_).value();
  int calls = 0;
  auto failing = [&]() -> Result<std::vector<model::Policy>> {
    ++calls;
    return Fail(kBoom);
  };
  EXPECT_FALSE(cache->GetUserPolicies("alice", failing));
  EXPECT_FALSE(cache->GetUserPolicies("alice", failing));
  EXPECT_EQ(calls, 2);

  auto loads = [&]() -> Result<std::vector<model::Policy>> {
    ++calls;
    return std::vector<model::Policy>{};
  };
  // Same key as the two failed calls: the first success must still load, and the second call must
  // find it stored.
  calls = 0;
  ASSERT_TRUE(cache->GetUserPolicies("alice", loads));  // an empty answer is kept like any other
  ASSERT_TRUE(cache->GetUserPolicies("alice", loads));
  EXPECT_EQ(calls, 1);
  // 61 seconds is past the one-minute ttl, and no jitter lengthens it, so the next call must load
  // again.
  clock_->Advance(std::chrono::minutes(1) + std::chrono::seconds(1));
  ASSERT_TRUE(cache->GetUserPolicies("alice", loads));
  EXPECT_EQ(calls, 2);
}

TEST_F(LRUCacheTest, KeysByNameAndByEmailAreSeparateAndSizeBounds) {
  auto cache = NewLRUCache(1, {}, {}, clock_).value();
  int calls = 0;
  auto fn = [&]() -> Result<model::User> {
    ++calls;
    return model::User{.Username = "alice"};
  };
  ASSERT_TRUE(cache->GetUser({.Username = "alice"}, fn));
  ASSERT_TRUE(cache->GetUser({.Username = "alice"}, fn));
  clock_->Advance(std::chrono::hours(24 * 365));  // ttl zero, no jitter: never expires
  ASSERT_TRUE(cache->GetUser({.Username = "alice"}, fn));
  EXPECT_EQ(calls, 1);
  ASSERT_TRUE(cache->GetUser({.Email = "alice@example.com"}, fn));  // evicts the entry by name
  ASSERT_TRUE(cache->GetUser({.Username = "alice"}, fn));
  // One load by name, one by e-mail, and one by name again, because size 1 has no room for both.
  EXPECT_EQ(calls, 3);
  EXPECT_FALSE(NewLRUCache(0, {}, {}, clock_));
}

}  // namespace
}  // namespace vexmor::auth
