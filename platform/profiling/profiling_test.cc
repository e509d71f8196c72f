/*
 * Tests the profiles in the form the build provides: under the address sanitizer the calls must
 * fail with an explanation, otherwise real profiles are taken and their opening bytes checked. The
 * CPU test keeps one thread spinning so that there is work to sample, and starts a second
 * recording from another thread to provoke ErrBusy. The heap test accepts success or refusal for
 * the sampled heap, depending on the environment.
 */
#include "platform/profiling/profiling.h"

#include <atomic>
#include <cstdlib>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

namespace vexmor::profiling {
namespace {

using namespace std::chrono_literals;

#ifdef __SANITIZE_ADDRESS__

TEST(Profiles, SanitizedBuildsSayWhyThereAreNone) {
  const Result<std::string> results[] = {CPUProfile(context::Background(), 1s), HeapProfile(), HeapGrowthProfile()};
  for (const auto& r : results) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(errors::Is(r.error(), ErrUnavailable));
    EXPECT_NE(r.error().Message().find("address sanitizer"), std::string::npos) << r.error().Message();
  }
}

#else

TEST(Profiles, CPUProfileOfABusyThread) {
  std::atomic<bool> stop = false;
  std::jthread busy([&] {
    volatile uint64_t x = 0;
    while (!stop) x = x + 1;
  });
  auto [ctx, cancel] = context::WithCancel(context::Background());
  std::optional<Result<std::string> > second;
  std::jthread other([&, ctx = ctx] {
    // 200 ms into a 1 s recording, the first call should hold the profiler and still have most of
    // its time to run.
    std::this_thread::sleep_for(200ms);
    second = CPUProfile(ctx, 1s);  // while the first is being recorded
  });
  auto profile = CPUProfile(context::Background(), 1s);
  // Set before an ASSERT can return: the destructor of busy joins its thread, whose loop ends only
  // on this flag.
  stop = true;
  // The join makes the other thread's write to second complete and visible before it is read.
  other.join();
  ASSERT_TRUE(profile) << profile.error().Message();
  // gperftools' binary header: a zero word, then the header's length in words (3).
  ASSERT_GE(profile->size(), 5 * sizeof(uintptr_t));
  EXPECT_EQ(reinterpret_cast<const uintptr_t*>(profile->data())[0], 0u);
  EXPECT_EQ(reinterpret_cast<const uintptr_t*>(profile->data())[1], 3u);
  ASSERT_TRUE(second.has_value());
  ASSERT_FALSE(*second);
  EXPECT_TRUE(errors::Is(second->error(), ErrBusy));

  // A request that ends stops the recording early.
  cancel();
  // ctx is already cancelled, so the call returns without spending the 60 s.
  auto ended = CPUProfile(ctx, 60s);
  ASSERT_FALSE(ended);
  EXPECT_TRUE(errors::Is(ended.error(), context::Canceled));
}

TEST(Profiles, HeapProfilesFromTCMalloc) {
  auto growth = HeapGrowthProfile();
  ASSERT_TRUE(growth) << growth.error().Message();
  EXPECT_EQ(growth->rfind("heap profile: ", 0), 0u) << *growth;

  auto heap = HeapProfile();
  const char* rate = std::getenv("TCMALLOC_SAMPLE_PARAMETER");
  if (rate == nullptr || std::atoll(rate) <= 0) {
    ASSERT_FALSE(heap);
    EXPECT_TRUE(errors::Is(heap.error(), ErrUnavailable));
    EXPECT_NE(heap.error().Message().find("TCMALLOC_SAMPLE_PARAMETER"), std::string::npos);
  } else {
    ASSERT_TRUE(heap) << heap.error().Message();
    EXPECT_EQ(heap->rfind("heap profile: ", 0), 0u) << *heap;
  }
}

#endif

}  // namespace
}  // namespace vexmor::profiling
