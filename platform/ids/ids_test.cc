/*
 * Checks the length and alphabet of generated ids, that they differ, and that an XID starts with
 * its time.
 */
#include "platform/ids/ids.h"

#include <set>

#include <gtest/gtest.h>

namespace vexmor::ids {
namespace {

TEST(NanoID, TwentyOneURLSafeCharactersAndDistinct) {
  std::set<std::string> seen;
  std::set<char> chars;
  for (int i = 0; i < 2000; ++i) {
    auto id = NanoID();
    ASSERT_TRUE(id.has_value());
    ASSERT_EQ(id->size(), 21u);
    for (char c : *id) {
      ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-') << *id;
      chars.insert(c);
    }
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 2000u);
  // With 42000 random characters drawn, a missing one is practically impossible.
  EXPECT_EQ(chars.size(), 64u);  // every character of the alphabet turns up
}

}  // namespace
}  // namespace vexmor::ids

namespace vexmor::ids {
namespace {

TEST(XID, TwentyBase32HexCharactersSortedBySecond) {
  using namespace std::chrono;
  const auto t = system_clock::time_point(seconds(1700000000));
  const std::string a = XID(t).value();
  const std::string b = XID(t).value();
  const std::string later = XID(t + seconds(1)).value();
  ASSERT_EQ(a.size(), 20u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdefghijklmnopqrstuv"), std::string::npos) << a;
  EXPECT_NE(a, b);
  EXPECT_EQ(a.substr(0, 6), b.substr(0, 6)) << "the same second leads with the same characters";
  // Six characters hold 30 of the 32 time bits, so one second later they are still "cl9v20"; the
  // seventh character, which starts with the last two bits, decides the order.
  EXPECT_LT(a, later);
  // 1700000000 is 0x6553f100: its 32 bits lead the id.
  EXPECT_EQ(a.substr(0, 6), "cl9v20");
}

}  // namespace
}  // namespace vexmor::ids
