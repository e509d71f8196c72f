/*
 * Pins the exact text of object entries and timestamps, because the expected strings are compared
 * character for character. One entry goes to JSON, back through the parser and into an equality
 * check, then to JSON again with its optional fields filled. The tests share no state.
 */
#include "pkg/block/walker.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vexmor::block {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(ObjectStoreEntry, JsonKeepsOrderAndOmitsEmptyFields) {
  ObjectStoreEntry e;
  e.FullKey = "/data/a";
  e.RelativeKey = "a";
  e.Address = "local:///data/a";
  // The explicit cast lets this compile even where Time ticks more coarsely than nanoseconds. The
  // 120000000 ns become .12, without trailing zeros.
  e.Mtime = Time(std::chrono::duration_cast<Time::duration>(seconds(1700000000) + nanoseconds(120000000)));
  e.Size = 7;
  nlohmann::ordered_json j = e;
  EXPECT_EQ(j.dump(), R"({"full_key":"/data/a","relative_key":"a","address":"local:///data/a",)"
                      R"("mtime":"2023-11-14T22:13:20.12Z","size":7})");
  auto back = nlohmann::json::parse(j.dump()).get<ObjectStoreEntry>();
  EXPECT_EQ(back, e);

  e.ETag = "ab";
  e.Metadata = {{"k", "v"}};
  // An epoch time is still written, unlike an empty ETag or Metadata.
  e.Mtime = Time(seconds(0));
  nlohmann::ordered_json full = e;
  EXPECT_EQ(full.dump(), R"({"full_key":"/data/a","relative_key":"a","address":"local:///data/a","etag":"ab",)"
                         R"("mtime":"1970-01-01T00:00:00Z","size":7,"metadata":{"k":"v"}})");
}

TEST(ObjectStoreEntry, TextForm) {
  ObjectStoreEntry e;
  e.Address = "mem://b/k";
  e.RelativeKey = "k";
  e.ETag = "e";
  e.Size = 3;
  e.Mtime = Time(seconds(1700000000));
  EXPECT_EQ(e.String(),
            "ObjectStoreEntry: {Address:mem://b/k, RelativeKey:k, ETag:e, Size:3, "
            "Mtime:2023-11-14 22:13:20 +0000 UTC}");
}

TEST(ParseRFC3339, OffsetsAndFaults) {
  auto t = ParseRFC3339("2023-11-14T23:13:20.5+01:00");
  ASSERT_TRUE(t);
  EXPECT_EQ(FormatRFC3339Nano(*t), "2023-11-14T22:13:20.5Z");
  // In order: no time, no zone, a point without digits, no date at all.
  for (const char* bad : {"2023-11-14", "2023-11-14T22:13:20", "2023-11-14T22:13:20.Z", "x"}) {
    EXPECT_FALSE(ParseRFC3339(bad)) << bad;
  }
}

}  // namespace
}  // namespace vexmor::block
