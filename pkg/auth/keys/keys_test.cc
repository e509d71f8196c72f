/*
 * Draws 200 ids and 200 secrets and checks the length and alphabet of each, since the values
 * themselves are random.
 */
#include "pkg/auth/keys/keys.h"

#include <set>

#include <gtest/gtest.h>

namespace vexmor::auth::keys {
namespace {

TEST(Keys, AccessKeyIDShape) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string id = GenAccessKeyID();
    ASSERT_EQ(id.size(), 20u);
    EXPECT_EQ(id.substr(0, 5), "AKIAJ");
    EXPECT_EQ(id.back(), 'Q');
    EXPECT_EQ(id.substr(5, 14).find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos) << id;
    seen.insert(id);
  }
  // The set drops repeats, so 200 entries mean no id came up twice.
  EXPECT_EQ(seen.size(), 200u);
}

TEST(Keys, SecretOfThirtyBytesIsFortyBase64CharactersUnpadded) {
  for (int i = 0; i < 200; ++i) {
    // 30 bytes are ten groups of three, each coded as four characters, so no '=' is needed.
    std::string s = Base64StringGenerator(30);
    ASSERT_EQ(s.size(), 40u);
    EXPECT_EQ(s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"),
              std::string::npos)
        << s;
  }
}

}  // namespace
}  // namespace vexmor::auth::keys
