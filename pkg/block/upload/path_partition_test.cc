/*
 * Pins down the order and layout of descending ids, the provider's defaults and options, and the
 * wrapping of the dual adapter's errors. Ids hold a running counter, so whole ids are compared for
 * order or difference, and just their first six characters for equal time.
 */
#include "pkg/block/upload/path_partition.h"

#include <gtest/gtest.h>

#include "pkg/block/dual/errors.h"

namespace vexmor::block::upload {
namespace {

using namespace std::chrono_literals;

TEST(DescendingID, LaterTimesSortFirstInTwentyBase32Characters) {
  const clock::TimePoint t{std::chrono::seconds(1'700'000'000)};
  const std::string now = newDescendingID(t), later = newDescendingID(t + 1s), much_later = newDescendingID(t + 24h);
  for (const auto& id : {now, later, much_later}) {
    ASSERT_EQ(id.size(), 20u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdefghijklmnopqrstuv"), std::string::npos) << id;
  }
  EXPECT_LT(later, now);
  EXPECT_LT(much_later, later);
  EXPECT_NE(newDescendingID(t), now) << "ids of one second differ";
  // Six base-32 digits cover 30 of the 32 time bits; the seventh mixes the last two with host
  // bits.
  EXPECT_EQ(newDescendingID(t).substr(0, 6), now.substr(0, 6)) << "and share the time field";
}

TEST(PathPartitionProvider, DefaultsAndOptions) {
  // The manual clock is not advanced, so the provider's id and the one made below carry the same
  // time.
  auto clock = std::make_shared<clock::ManualClock>();
  auto p = NewPathPartitionProvider({WithPathProviderPrefix("uploads"), WithPathProviderClock(clock)});
  EXPECT_EQ(p->Config().Size, 50000);
  EXPECT_EQ(p->Config().Interval, 1h);
  EXPECT_EQ(p->Config().Prefix, "uploads");
  EXPECT_EQ(p->Partition().substr(0, 6), newDescendingID(clock->Now()).substr(0, 6));
  EXPECT_EQ(DefaultPathPartitionProvider()->Config().Prefix, "data");
  // Compares the shared pointers, so it holds when both calls return the same instance.
  EXPECT_EQ(DefaultPathPartitionProvider(), DefaultPathPartitionProvider());
}

TEST(DualErrors, WrapOperationNotSupported) {
  for (const auto& err :
       {dual::ErrCrossAdapterCopy, dual::ErrBlockstoreTypeMismatch, dual::ErrUnsupportedBlockstoreType}) {
    EXPECT_TRUE(errors::Is(err, ErrOperationNotSupported)) << err.Message();
    EXPECT_TRUE(err.Message().ends_with(": operation not supported")) << err.Message();
  }
}

}  // namespace
}  // namespace vexmor::block::upload
