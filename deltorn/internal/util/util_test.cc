/*
 * Pins by example which interval, integer and JSON texts the log library accepts and which reader
 * features it knows. Failed intervals are compared by their whole message, so rewording an error
 * breaks a case here.
 */
#include "deltorn/internal/util/util.h"

#include <gtest/gtest.h>

namespace deltorn::internal::util {
namespace {

using namespace std::chrono_literals;

TEST(IntervalText, ReadsTheSettingsSyntax) {
  EXPECT_EQ(ParseDuration("interval 1 week").value(), 168h);
  EXPECT_EQ(ParseDuration("INTERVAL 2 Day").value(), 48h);
  EXPECT_EQ(ParseDuration("  Interval   10\tSECOND  ").value(), 10s);
  EXPECT_EQ(ParseDuration("interval 1.5 hour").value(), 90min);
  EXPECT_EQ(ParseDuration("interval 250 millisecond").value(), 250ms);

  struct Case {
    std::string text;
    std::string error;
  };
  // The message quotes a compact form of the input, the number and a unit letter, so "x week"
  // shows as "xw". A unit that is not known, such as the plural "days", leaves the bare number.
  const Case failures[] = {
      {"interval 1", "can't parse duration from string interval 1"},
      {"every 1 week", "this is not a valid duration starting with every"},
      {"interval 30 days", "time: missing unit in duration \"30\""},
      {"interval 5 minute", "time: missing unit in duration \"5\""},
      {"interval x week", "time: invalid duration \"xw\""},
      {"interval 99999999999 week", "time: invalid duration \"99999999999w\""},
  };
  for (const auto& f : failures) {
    auto r = ParseDuration(f.text);
    ASSERT_FALSE(r.has_value()) << f.text;
    EXPECT_EQ(r.error().Message(), f.error) << f.text;
  }
}

TEST(JsonDepth, CountsNestingOutsideStrings) {
  // Object, array and inner object make exactly three levels; the five brackets in the string add
  // none.
  EXPECT_FALSE(CheckJsonDepth(R"({"a":[{"b":"[[[[["}]})", 3));
  EXPECT_TRUE(CheckJsonDepth(R"({"a":[{"b":[]}]})", 3));
  // The escaped quote does not end the key, so the brackets after it still count as string text.
  EXPECT_FALSE(CheckJsonDepth(R"({"a\"[[[[":1})", 1));
}

TEST(ReaderFeatures, OnlyDeletionVectors) {
  EXPECT_TRUE(IsSupportedReaderFeature("deletionVectors"));
  EXPECT_FALSE(IsSupportedReaderFeature("columnMapping"));
}

}  // namespace
}  // namespace deltorn::internal::util

namespace deltorn::internal::util {
namespace {

// "007" is decimal despite its zeros, and one past INT64_MAX gives none instead of wrapping.
TEST(Int64Text, SignThenDigitsOnly) {
  const std::pair<std::string_view, std::optional<int64_t>> cases[] = {
      {"12", 12},
      {"+5", 5},
      {"-3", -3},
      {"007", 7},
      {"", {}},
      {"+-5", {}},
      {"-", {}},
      {" 1", {}},
      {"1 ", {}},
      {"1.0", {}},
      {"0x10", {}},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", {}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(ParseInt64(text), want) << text;
}

}  // namespace
}  // namespace deltorn::internal::util
