#include "platform/text/utf8.h"

#include <string_view>

#include <gtest/gtest.h>

namespace vexmor::text {
namespace {

TEST(DecodeRune, ReadsLikeGoUTF8) {
  const struct {
    std::string_view in;
    char32_t value;
    size_t width;
  } cases[] = {
      {"", kRuneError, 0},
      {"a", 'a', 1},
      {"\x7f", 0x7F, 1},
      {"\xc3\xa9z", 0xE9, 2},
      {"\xe2\x82\xac", 0x20AC, 3},
      {"\xe2\x80\xa8", 0x2028, 3},
      {"\xed\x9f\xbf", 0xD7FF, 3},      // last code point before the surrogates
      {"\xef\xbf\xbd", kRuneError, 3},  // a real U+FFFD is valid, width 3
      {"\xf0\x9f\x98\x80", 0x1F600, 4},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4},
      {"\x80", kRuneError, 1},  // stray continuation byte
      {"\xff", kRuneError, 1},
      {"\xc0\xaf", kRuneError, 1},  // overlong "/"
      {"\xc1\xbf", kRuneError, 1},
      {"\xe0\x80\xaf", kRuneError, 1},      // overlong in three bytes
      {"\xf0\x80\x80\xaf", kRuneError, 1},  // overlong in four bytes
      {"\xed\xa0\x80", kRuneError, 1},      // U+D800 encoded: surrogates are not UTF-8
      {"\xed\xbf\xbf", kRuneError, 1},
      {"\xf4\x90\x80\x80", kRuneError, 1},  // past U+10FFFF
      {"\xf5\x80\x80\x80", kRuneError, 1},
      {"\xe2\x82", kRuneError, 1},      // truncated at the end
      {"\xe2\x82z", kRuneError, 1},     // truncated inside
      {"\xe2\x28\xa1", kRuneError, 1},  // bad second byte
      {"\xe2\x82\x28", kRuneError, 1},  // bad third byte
  };
  for (const auto& c : cases) {
    const Rune r = DecodeRune(c.in);
    EXPECT_EQ(r.value, c.value) << testing::PrintToString(c.in);
    EXPECT_EQ(r.width, c.width) << testing::PrintToString(c.in);
    EXPECT_EQ(r.Invalid(), c.value == kRuneError && c.width == 1) << testing::PrintToString(c.in);
  }
}

TEST(DecodeRune, ValidityAndCountStepOverBadBytesOneAtATime) {
  const struct {
    std::string_view in;
    bool valid;
    size_t count;
  } cases[] = {
      {"", true, 0},
      {"h\xc3\xa9llo \xf0\x9f\x98\x80", true, 7},
      {"\x80\x80"
       "ab",
       false, 4},
      {"\xe2\x82z", false, 3},
      {"\xed\xa0\x80", false, 3},
      {"ok\xff", false, 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidUTF8(c.in), c.valid) << testing::PrintToString(c.in);
    EXPECT_EQ(RuneCount(c.in), c.count) << testing::PrintToString(c.in);
  }
}

}  // namespace
}  // namespace vexmor::text
