/*
 * Checks that Lazy runs its function once, whether it fails or is asked by many threads at a time,
 * and tries the two small helpers.
 */
#include "deltorn/internal/util/lazy.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace deltorn::internal::util {
namespace {

TEST(LazyTest, FailureIsKeptAndNotEvaluatedAgain) {
  const auto base = vexmor::errors::New("boom");
  int calls = 0;
  Lazy<int> lazy([&]() -> vexmor::Result<int> {
    ++calls;
    return vexmor::Fail(base);
  });
  for (int i = 0; i < 3; ++i) {
    auto v = lazy.Get();
    ASSERT_FALSE(v);
    EXPECT_TRUE(vexmor::errors::Is(v.error(), base));
    EXPECT_EQ(v.error().Message(), "boom");
  }
  EXPECT_EQ(calls, 1);
}

TEST(LazyTest, ManyThreadsEvaluateOnce) {
  std::atomic<int> calls = 0;
  // The first evaluation gives 41 and a second would give 42, so a repeated run shows in the value
  // as well as in the counter.
  Lazy<int> lazy([&]() -> vexmor::Result<int> { return 40 + ++calls; });
  std::vector<std::jthread> threads;
  std::atomic<int> wrong = 0;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (*lazy.Get() != 41) ++wrong;
    });
  }
  // Destroying a jthread joins it, so every thread has finished before the counters are read.
  threads.clear();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(wrong, 0);
}

TEST(HelpersTest, KeySetAndOptionalFilter) {
  EXPECT_EQ(KeySet(std::map<std::string, int>{{"b", 1}, {"a", 2}}), (std::set<std::string>{"a", "b"}));
  auto even = [](int v) { return v % 2 == 0; };
  EXPECT_EQ(*OptionalFilterToPtr(std::optional<int>(4), even), 4);
  EXPECT_EQ(OptionalFilterToPtr(std::optional<int>(3), even), nullptr);
  EXPECT_EQ(OptionalFilterToPtr(std::optional<int>(), even), nullptr);
}

}  // namespace
}  // namespace deltorn::internal::util
