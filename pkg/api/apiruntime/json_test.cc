/*
 * Checks ParseJSON mainly by comparison with the JSON library's own parser: accepted texts must
 * give the same tree and the same dump, refused texts the same message. Two further tests cover
 * the nesting limit and an object with a very large number of keys. ParseJSON returns its failures
 * as values while Json::parse throws, so the refusal test catches the library's exception to get
 * the expected message.
 */
#include "pkg/api/apiruntime/json.h"

#include <gtest/gtest.h>

namespace vexmor::api::apiruntime {
namespace {

// The tree must be the one the library's own parser builds, whatever the input.
TEST(ParseJSON, BuildsTheLibrarysTree) {
  // The two long numbers are the largest uint64 and the smallest int64, the last values that still
  // parse as integers instead of doubles.
  for (const char* text : {
           R"({"b":1,"a":[true,null,{"z":"x","y":-2.5}],"c":{},"d":[]})",
           R"([1,[2,[3,{"k":[{}]}]],"s",18446744073709551615,-9223372036854775808])",
           R"("text")",
           "0",
           // A repeated key keeps its first place and its last value.
           R"({"a":1,"b":2,"a":{"x":3},"c":[{"k":1,"k":2}]})",
           R"({"k0":0,"k1":1,"k2":2,"k3":3,"k4":4,"k5":5,"k6":6,"k7":7,"k8":8,"k9":9,"k10":10,"k11":11,"k12":12,
               "k13":13,"k14":14,"k15":15,"k16":16,"k1":"again","k16":"again"})",
       }) {
    auto parsed = ParseJSON(text);
    ASSERT_TRUE(parsed.has_value()) << text << ": " << parsed.error().Message();
    const Json want = Json::parse(text);
    EXPECT_EQ(*parsed, want) << text;
    // Numbers of different kinds compare equal, 1 and 1.0 for example, so the dump also shows a
    // number stored as the wrong kind.
    EXPECT_EQ(parsed->dump(), want.dump()) << text;  // same key order
  }
}

TEST(ParseJSON, RefusesWhatTheLibraryRefuses) {
  for (const char* text : {"", "{", R"({"a":1,})", "[1 2]", "\"\xff\"", "1e999", "{} {}"}) {
    auto parsed = ParseJSON(text);
    ASSERT_FALSE(parsed.has_value()) << text;
    std::string want;
    try {
      const Json parsed_by_library = Json::parse(text);
      // Reached only when the library does not throw; it keeps a text that became valid from
      // passing unnoticed.
      ADD_FAILURE() << "the library accepts " << parsed_by_library.dump();
    } catch (const Json::exception& e) {
      want = e.what();
    }
    EXPECT_EQ(parsed.error().Message(), want) << text;
  }
}

TEST(ParseJSON, NestingIsBounded) {
  const auto nested = [](size_t depth, char open, char close) {
    return std::string(depth, open) + std::string(depth, close);
  };
  EXPECT_TRUE(ParseJSON(nested(kMaxJSONDepth, '[', ']')).has_value());
  std::string objects;
  for (size_t i = 0; i < kMaxJSONDepth; ++i) objects += "{\"k\":";
  EXPECT_TRUE(ParseJSON(objects + "1" + std::string(kMaxJSONDepth, '}')).has_value());
  // The second text is one object around 64 arrays, 65 levels, so both kinds of nesting count
  // towards one limit. The third never closes its brackets and must still fail for its depth, not
  // for its missing end.
  for (const std::string& text :
       {nested(kMaxJSONDepth + 1, '[', ']'), "{\"k\":" + nested(kMaxJSONDepth, '[', ']') + "}",
        std::string(size_t{1} << 20, '[')}) {
    auto parsed = ParseJSON(text);
    ASSERT_FALSE(parsed.has_value()) << text.size();
    EXPECT_EQ(parsed.error().Message(), "json: nested deeper than 64 levels");
  }
}

TEST(ParseJSON, ObjectOfManyDistinctKeys) {
  // About 1 MB; inserting each key after looking for it among the earlier ones would take
  // 5 * 10^9 comparisons.
  constexpr int kKeys = 100'000;
  std::string text = "{";
  for (int i = 0; i < kKeys; ++i) text += fmt::format("\"k{:06}\":{},", i, i);
  text += R"("name":"last"})";
  auto parsed = ParseJSON(text);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().Message();
  ASSERT_EQ(parsed->size(), size_t{kKeys} + 1);
  EXPECT_EQ(parsed->begin().key(), "k000000");
  // Indexing a mutable object inserts a missing key, so the size is checked before this.
  EXPECT_EQ((*parsed)["k054321"], 54321);
  EXPECT_EQ(parsed->back(), "last");
}

}  // namespace
}  // namespace vexmor::api::apiruntime
