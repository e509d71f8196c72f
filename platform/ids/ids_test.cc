#include "platform/ids/ids.h"

#include <gtest/gtest.h>

#include <set>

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
  EXPECT_EQ(chars.size(), 64u);  // every character of the alphabet turns up
}

}  // namespace
}  // namespace vexmor::ids
