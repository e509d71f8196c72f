/*
 * Drives the cost cache through its public interface and checks its accounting against the
 * callbacks it makes. Sets are applied on the cache's own thread, so each test calls Wait before
 * it reads the cost or the recorded maps. The callbacks hold a pointer to the Recorder, which is
 * therefore declared before the cache and destroyed after it.
 */
#include "pkg/cache/cost_cache.h"

#include <map>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

namespace vexmor::cache {
namespace {

// Records every callback, so a test can check that each queued entry ends kept, evicted or
// rejected, exactly once.
struct Recorder {
  std::mutex mu;
  std::map<std::string, int64_t> evicted, rejected;

  CostCacheConfig Config(int64_t max_cost) {
    return {.NumCounters = 1000,
            .MaxCost = max_cost,
            .BufferItems = 64,
            .OnEvict = [this](const CostItem& i) { Note(evicted, i); },
            .OnReject = [this](const CostItem& i) { Note(rejected, i); }};
  }
  void Note(std::map<std::string, int64_t>& into, const CostItem& i) {
    std::lock_guard lock(mu);
    // Tests store each key as its own value, so an item reported with a lost or swapped value
    // fails here.
    EXPECT_EQ(i.key, i.value);
    EXPECT_TRUE(into.emplace(i.key, i.cost).second) << "reported twice: " << i.key;
  }
};

TEST(CostCacheTest, TotalCostStaysWithinMaximum) {
  Recorder rec;
  auto cache = NewCostCache(rec.Config(1000)).value();
  int64_t queued_cost = 0;
  for (int i = 0; i < 200; ++i) {
    std::string key = "k" + std::to_string(i);
    // Costs cycle from 10 to 190 in steps of 30 and total 19820, far above the maximum of 1000, so
    // most entries must leave or be refused.
    int64_t cost = 10 + (i % 7) * 30;
    ASSERT_TRUE(cache->Set(key, key, cost));
    queued_cost += cost;
    if (i % 3 == 0) cache->Touch(key);
  }
  cache->Wait();
  EXPECT_LE(cache->Cost(), 1000);
  EXPECT_GT(cache->Cost(), 0);
  int64_t left = 0;
  // Read without the mutex: Wait has returned and nothing more is queued, so no callback can be
  // running.
  for (const auto& [k, c] : rec.evicted) left += c;
  for (const auto& [k, c] : rec.rejected) {
    EXPECT_EQ(rec.evicted.count(k), 0u) << k;
    left += c;
  }
  EXPECT_EQ(left + cache->Cost(), queued_cost) << "every entry is kept or reported once";
}

TEST(CostCacheTest, CostAboveMaximumIsRefusedAtOnceAndReportedToNobody) {
  Recorder rec;
  auto cache = NewCostCache(rec.Config(100)).value();
  // Set refuses this before queueing it, so OnReject never hears of it; a cost equal to the
  // maximum passes.
  EXPECT_FALSE(cache->Set("big", "big", 101));
  EXPECT_FALSE(cache->Set("negative", "negative", -1));
  EXPECT_TRUE(cache->Set("fits", "fits", 100));
  cache->Wait();
  EXPECT_EQ(cache->Cost(), 100);
  EXPECT_TRUE(rec.evicted.empty());
  EXPECT_TRUE(rec.rejected.empty());

  auto zero = NewCostCache(rec.Config(0)).value();
  EXPECT_FALSE(zero->Set("one", "one", 1));
  EXPECT_TRUE(zero->Set("empty", "empty", 0));
}

TEST(CostCacheTest, UpdatedCostMakesRoom) {
  Recorder rec;
  auto cache = NewCostCache(rec.Config(100)).value();
  ASSERT_TRUE(cache->Set("a", "a", 60));
  ASSERT_TRUE(cache->Set("a", "a", 30));
  // The update replaces the old cost, 60 - 60 + 30 = 30, so adding 70 reaches exactly 100 and
  // nothing has to leave.
  ASSERT_TRUE(cache->Set("b", "b", 70));
  cache->Wait();
  EXPECT_EQ(cache->Cost(), 100);
  EXPECT_TRUE(rec.evicted.empty());
  EXPECT_TRUE(rec.rejected.empty());
}

TEST(CostCacheTest, NoCallbackAfterClose) {
  Recorder rec;
  auto cache = NewCostCache(rec.Config(10)).value();
  ASSERT_TRUE(cache->Set("a", "a", 10));
  cache->Wait();
  cache->Close();
  EXPECT_FALSE(cache->Set("b", "b", 10));
  cache->Wait();  // returns at once on a closed cache
  EXPECT_TRUE(rec.evicted.empty());
  EXPECT_TRUE(rec.rejected.empty());
}

TEST(CostCacheTest, InvalidConfiguration) {
  // Each entry breaks one rule and keeps the other two fields valid.
  const CostCacheConfig bad[] = {
      {.NumCounters = 0, .MaxCost = 10, .BufferItems = 64, .OnEvict = nullptr, .OnReject = nullptr},
      {.NumCounters = 10, .MaxCost = -1, .BufferItems = 64, .OnEvict = nullptr, .OnReject = nullptr},
      {.NumCounters = 10, .MaxCost = 10, .BufferItems = 0, .OnEvict = nullptr, .OnReject = nullptr},
  };
  for (const auto& config : bad) {
    auto cache = NewCostCache(config);
    ASSERT_FALSE(cache.has_value());
    EXPECT_TRUE(errors::Is(cache.error(), ErrInvalidCostCacheConfig));
  }
}

}  // namespace
}  // namespace vexmor::cache
