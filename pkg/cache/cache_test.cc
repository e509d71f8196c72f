#include "pkg/cache/cache.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vexmor::cache {
namespace {

using namespace std::chrono_literals;

// Counts hash calls: every look-up of a key hashes it once, so a test knows when callers have
// reached the map and are parked on a running computation.
struct CountingHash {
  static inline std::atomic<int> calls{0};
  size_t operator()(const std::string& s) const {
    calls.fetch_add(1);
    return std::hash<std::string>{}(s);
  }
};

// Counts key comparisons: a caller that finds a computation of its key running compares its key
// with that one's once, so a test knows when every caller but the first is parked on it.
struct CountingEqual {
  static inline std::atomic<int> calls{0};
  bool operator()(const std::string& a, const std::string& b) const {
    calls.fetch_add(1);
    return a == b;
  }
};

void AwaitCount(const std::atomic<int>& counter, int n) {
  auto give_up = std::chrono::steady_clock::now() + 10s;
  while (counter.load() < n && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
  ASSERT_GE(counter.load(), n);
}

// Ten callers miss one key together: one setter run, shared by all, whatever it returns.
TEST(GetSetCacheTest, ConcurrentMissesShareOneSetterRun) {
  const Error setter_failed = errors::New("setter failed");
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "failing setter" : "succeeding setter");
    auto cache = NewCacheWithEviction<std::string, int, CountingHash, CountingEqual>(10, 1h, NewJitterFn(0s)).value();
    CountingEqual::calls = 0;
    std::atomic<int> runs{0};
    std::atomic<bool> release{false};
    auto setter = [&]() -> Result<int> {
      runs.fetch_add(1);
      while (!release.load()) std::this_thread::yield();
      if (fail) return Fail(setter_failed);
      return 42;
    };
    std::vector<Result<int>> results(10, Fail(Error()));
    {
      std::vector<std::jthread> callers;
      for (int i = 0; i < 10; ++i) {
        callers.emplace_back([&, i] { results[i] = cache->GetOrSet("k", setter); });
      }
      // The first caller runs the setter; each of the others compares its key with the running
      // one's and waits. The store stays empty until the setter returns, so its look-ups compare
      // nothing.
      AwaitCount(CountingEqual::calls, 9);
      release = true;
    }
    EXPECT_EQ(runs.load(), 1);
    for (const auto& r : results) {
      if (fail) {
        ASSERT_FALSE(r.has_value());
        EXPECT_TRUE(errors::Is(r.error(), setter_failed));
      } else {
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(*r, 42);
      }
    }
    // A success is stored; an error is not, so the next call runs the setter again.
    auto again = cache->GetOrSet("k", setter);
    EXPECT_EQ(runs.load(), fail ? 2 : 1);
    EXPECT_EQ(again.has_value(), !fail);
  }
}

TEST(GetSetCacheTest, ExpiryOfStoredEntries) {
  struct Case {
    const char* name;
    clock::Duration cache_expiry;
    clock::Duration jitter;                // fixed jitter drawn for each stored entry
    clock::Duration setter_expiry;         // what the setter reports
    std::optional<clock::Duration> lives;  // how long the entry stays; none: never expires
  };
  const Case cases[] = {
      {"positive setter expiry is used exactly", 10s, 5s, 3s, 3s},
      {"zero setter expiry takes cache expiry plus jitter", 10s, 5s, 0s, 15s},
      {"negative setter expiry never expires", 10s, 5s, -1s, std::nullopt},
      {"zero cache expiry without jitter never expires", 0s, 0s, 0s, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto clk = std::make_shared<clock::ManualClock>();
    auto jitter = c.jitter;
    auto cache = NewCacheWithEviction<std::string, int>(
                     10, c.cache_expiry, [jitter] { return jitter; }, nullptr, clk)
                     .value();
    int runs = 0;
    auto setter = [&]() -> Result<WithExpiry<int>> { return WithExpiry<int>{++runs, c.setter_expiry}; };
    ASSERT_EQ(cache->GetOrSetWithExpiry("k", setter).value(), 1);
    if (c.lives) {
      clk->Advance(*c.lives - 1ns);
      EXPECT_EQ(cache->GetOrSetWithExpiry("k", setter).value(), 1) << "still cached just before expiry";
      clk->Advance(1ns);
      EXPECT_EQ(cache->GetOrSetWithExpiry("k", setter).value(), 2) << "recomputed at expiry";
    } else {
      clk->Advance(24h * 365);
      EXPECT_EQ(cache->GetOrSetWithExpiry("k", setter).value(), 1);
    }
  }
}

TEST(GetSetCacheTest, GetOrSetUsesCacheExpiryPlusJitterPerEntry) {
  auto clk = std::make_shared<clock::ManualClock>();
  clock::Duration next_jitter = 1s;
  auto cache = NewCacheWithEviction<std::string, std::string>(
                   10, 10s, [&] { return next_jitter; }, nullptr, clk)
                   .value();
  auto value_of = [&](const std::string& key, const std::string& v) {
    return cache->GetOrSet(key, [&]() -> Result<std::string> { return v; }).value();
  };
  ASSERT_EQ(value_of("a", "a1"), "a1");  // lives 11s
  next_jitter = 4s;
  ASSERT_EQ(value_of("b", "b1"), "b1");  // lives 14s
  clk->Advance(12s);
  EXPECT_EQ(value_of("a", "a2"), "a2");
  EXPECT_EQ(value_of("b", "b2"), "b1");
}

TEST(GetSetCacheTest, SizeBoundEvictsLeastRecentlyUsed) {
  for (bool read_first : {false, true}) {
    SCOPED_TRACE(read_first ? "first key read before the third is stored" : "no reads");
    std::vector<std::string> evicted;
    auto cache = NewCacheWithEviction<std::string, std::string>(
                     2, 0s, NewJitterFn(0s), [&](const std::string& k, const std::string&) { evicted.push_back(k); })
                     .value();
    int runs = 0;
    auto get = [&](const std::string& key) {
      return cache->GetOrSet(key, [&]() -> Result<std::string> { return key + std::to_string(++runs); }).value();
    };
    get("first");
    get("second");
    if (read_first) {
      EXPECT_EQ(get("first"), "first1");
    }
    get("third");
    const std::string gone = read_first ? "second" : "first";
    EXPECT_EQ(evicted, std::vector<std::string>{gone});
    EXPECT_EQ(get(gone), gone + "4") << "the evicted key is computed again";
  }
}

TEST(GetSetCacheTest, SizeBelowOneIsRefused) {
  for (int64_t size : {0, -1}) {
    auto cache = NewCacheWithEviction<std::string, int>(size, 1s, NewJitterFn(0s));
    ASSERT_FALSE(cache.has_value());
    EXPECT_TRUE(errors::Is(cache.error(), ErrInvalidSize));
  }
}

TEST(JitterFnTest, Range) {
  for (auto none : {clock::Duration(0s), clock::Duration(-5s)}) {
    auto fn = NewJitterFn(none);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(fn(), clock::Duration::zero());
  }
  auto fn = NewJitterFn(10s);
  bool varied = false;
  clock::Duration first = fn();
  for (int i = 0; i < 1000; ++i) {
    auto d = fn();
    EXPECT_GE(d, clock::Duration::zero());
    EXPECT_LT(d, clock::Duration(10s));
    varied = varied || d != first;
  }
  EXPECT_TRUE(varied);
}

TEST(ChanOnlyOneTest, LaterCallerStartsNewRun) {
  ChanOnlyOne<std::string, int> flights;
  int runs = 0;
  auto fn = [&]() -> Result<int> { return ++runs; };
  EXPECT_EQ(flights.Compute("k", fn).value(), 1);
  EXPECT_EQ(flights.Compute("k", fn).value(), 2);
  EXPECT_EQ(flights.Compute("other", fn).value(), 3);
}

// A run that throws hands the exception to its waiters too, and the next caller runs afresh.
TEST(ChanOnlyOneTest, WaitersReceiveTheRunsException) {
  ChanOnlyOne<std::string, int, CountingHash> flights;
  CountingHash::calls = 0;
  std::atomic<bool> release{false};
  std::atomic<int> thrown{0};
  auto fn = [&]() -> Result<int> {
    while (!release.load()) std::this_thread::yield();
    throw std::runtime_error("boom");
  };
  {
    std::vector<std::jthread> callers;
    for (int i = 0; i < 3; ++i) {
      callers.emplace_back([&] {
        try {
          (void)flights.Compute("k", fn);
        } catch (const std::runtime_error&) {
          thrown.fetch_add(1);
        }
      });
    }
    AwaitCount(CountingHash::calls, 3);  // one run and two waiters
    release = true;
  }
  EXPECT_EQ(thrown.load(), 3);
  EXPECT_EQ(flights.Compute("k", [] -> Result<int> { return 7; }).value(), 7);
}

// The recency order against a plain model, over a random mix of reads and writes of a few keys.
TEST(ExpiringLRUTest, EvictsInTheOrderOfLastUse) {
  constexpr size_t kSize = 3;
  std::vector<int> evicted;
  ExpiringLRU<int, int> lru(
      kSize, [&](const int& k, const int&) { evicted.push_back(k); }, clock::Real());
  std::vector<std::pair<int, int>> model;  // most recently used last
  std::mt19937 rng(11);
  for (int step = 0; step < 2000; ++step) {
    const int key = static_cast<int>(rng() % 6);
    auto at = std::find_if(model.begin(), model.end(), [&](const auto& e) { return e.first == key; });
    if (rng() % 2 == 0) {
      auto got = lru.Get(key);
      ASSERT_EQ(got.has_value(), at != model.end()) << "step " << step;
      if (at == model.end()) continue;
      ASSERT_EQ(*got, at->second);
      auto entry = *at;
      model.erase(at);
      model.push_back(entry);
    } else {
      evicted.clear();
      lru.Add(key, step, clock::Duration::zero());
      std::vector<int> want_evicted;
      if (at != model.end()) {
        model.erase(at);
      } else if (model.size() == kSize) {
        want_evicted.push_back(model.front().first);
        model.erase(model.begin());
      }
      model.emplace_back(key, step);
      ASSERT_EQ(evicted, want_evicted) << "step " << step;
    }
    ASSERT_EQ(lru.Len(), model.size());
  }
}

}  // namespace
}  // namespace vexmor::cache
