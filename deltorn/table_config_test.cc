/*
 * Reads the three table settings through fromMetadata, with and without a configuration map, to
 * pin down their defaults, their conversion of odd texts and the exact matching of keys.
 */
#include "deltorn/table_config.h"

#include <gtest/gtest.h>

namespace deltorn::table_config_test {
namespace {

using namespace std::chrono_literals;

action::Metadata WithConfiguration(action::StringMap configuration) {
  action::Metadata m;
  m.Configuration = std::move(configuration);
  return m;
}

TEST(TableSettings, DefaultsAndConfiguredValues) {
  const action::Metadata none;
  EXPECT_EQ(CheckpointInterval.fromMetadata(none).value(), 10);
  EXPECT_EQ(DeletedFileRetentionDuration.fromMetadata(none).value(), 168h);
  EXPECT_FALSE(IsAppendOnly.fromMetadata(none).value());

  // The default replaces only a missing key, not a bad value: "abc" reads as 0, not as 10. Two
  // days are 2 * 24h = 48h, and "TRUE" is lower-cased before the comparison.
  const auto m = WithConfiguration(
      {{"checkpointInterval", "abc"}, {"deletedFileRetentionDuration", "interval 2 day"}, {"appendOnly", "TRUE"}});
  EXPECT_EQ(CheckpointInterval.fromMetadata(m).value(), 0);
  EXPECT_EQ(DeletedFileRetentionDuration.fromMetadata(m).value(), 48h);
  EXPECT_TRUE(IsAppendOnly.fromMetadata(m).value());

  EXPECT_EQ(CheckpointInterval.fromMetadata(WithConfiguration({{"checkpointInterval", "25"}})).value(), 25);
  EXPECT_FALSE(IsAppendOnly.fromMetadata(WithConfiguration({{"appendOnly", "yes"}})).value());
}

TEST(TableSettings, PrefixedKeysAreOtherKeys) {
  // Keys are looked up whole, so the prefixed entries are not found and the defaults come back.
  const auto m = WithConfiguration({{"delta.appendOnly", "true"}, {"delta.checkpointInterval", "3"}});
  EXPECT_FALSE(IsAppendOnly.fromMetadata(m).value());
  EXPECT_EQ(CheckpointInterval.fromMetadata(m).value(), 10);
}

TEST(TableSettings, UnreadableRetentionIsAnError) {
  // A key that is present but unreadable gives an error, not the default week.
  auto r = DeletedFileRetentionDuration.fromMetadata(
      WithConfiguration({{"deletedFileRetentionDuration", "interval 30 days"}}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "time: missing unit in duration \"30\"");
}

}  // namespace
}  // namespace deltorn::table_config_test
