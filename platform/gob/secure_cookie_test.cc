/*
 * Checks the cookie codec against a value written by Go, in both directions, and then against
 * values that must stay closed. Time is passed in as a number, so the age limits are tested to the
 * second without a clock.
 */
#include "platform/gob/secure_cookie.h"

#include <gtest/gtest.h>

#include "platform/text/text.h"

namespace vexmor::gob {
namespace {

constexpr int64_t kStamp = 1800000000;
// Written by Go's secure-cookie form with hash key "k" at kStamp: {"token": "abc"} under the name
// "internal_auth_session".
constexpr const char* kGoCookie =
    "MTgwMDAwMDAwMHxEdi1CQkFFQ180SUFBUkFCRUFBQUl2LUNBQUVHYzNSeWFXNW5EQWNBQlhSdmEyVnVCbk4wY21sdVp3d0ZBQU5oWW1NPXyNtgHeWP"
    "0v1l"
    "yEKgpo_n-YMiVSRxqHZrf7Wvxiz6udKQ==";
// The payload inside kGoCookie, here in the standard alphabet, since it does not pass through the
// cookie codec's URL-safe decoding.
const std::string kGoPayload =
    text::Base64Decode("Dv+BBAEC/4IAARABEAAAIv+CAAEGc3RyaW5nDAcABXRva2VuBnN0cmluZwwFAANhYmM=").value();

TEST(SecureCookie, OpensGoCookiesAndSealsTheSame) {
  auto opened = OpenSecureCookie("k", "internal_auth_session", kGoCookie, kStamp + 60);
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_EQ(*opened, kGoPayload);
  auto sealed = SealSecureCookie("k", "internal_auth_session", kGoPayload, kStamp);
  ASSERT_TRUE(sealed);
  // The MAC is deterministic, so the same key, name, payload and timestamp must give the same
  // text.
  EXPECT_EQ(*sealed, kGoCookie);
}

TEST(SecureCookie, RefusesWhatItMustNotOpen) {
  const std::string good = kGoCookie;
  std::string tampered = good;
  // Character 40 lies in the payload, behind the eleven bytes of timestamp and pipe. The
  // replacement always differs and is still valid base64, so the MAC has to catch it.
  tampered[40] = tampered[40] == 'A' ? 'B' : 'A';
  // One second past thirty days, at 1797407999; edge is stamped 1797408000, the oldest time still
  // accepted at kStamp.
  const std::string old = SealSecureCookie("k", "internal_auth_session", kGoPayload, kStamp - 30 * 86400 - 1).value();
  const std::string edge = SealSecureCookie("k", "internal_auth_session", kGoPayload, kStamp - 30 * 86400).value();
  struct Case {
    const char* why;
    std::string key, name, value;
    Error want;
  };
  // Cutting the last four characters removes one byte, which leaves a MAC of 31 bytes that fails
  // on its size. The long value has 4097 characters, one over the default limit.
  const std::vector<Case> cases = {
      {"one character changed", "k", "internal_auth_session", tampered, ErrCookieMacInvalid},
      {"another key", "k2", "internal_auth_session", good, ErrCookieMacInvalid},
      {"another cookie name", "k", "oidc_auth_session", good, ErrCookieMacInvalid},
      {"cut short", "k", "internal_auth_session", good.substr(0, good.size() - 4), ErrCookieMacInvalid},
      {"cut to no pipe", "k", "internal_auth_session", text::Base64Encode("1800000000"), ErrCookieMacInvalid},
      {"not base64", "k", "internal_auth_session", "!!!!", ErrCookieMalformed},
      {"standard base64 alphabet", "k", "internal_auth_session", "ab+/", ErrCookieMalformed},
      {"past the maximum age", "k", "internal_auth_session", old, ErrCookieExpired},
      {"too long", "k", "internal_auth_session", std::string(4097, 'A'), ErrCookieTooLong},
      {"no hash key", "", "internal_auth_session", good, ErrNoHashKey},
  };
  for (const auto& c : cases) {
    auto got = OpenSecureCookie(c.key, c.name, c.value, kStamp);
    ASSERT_FALSE(got) << c.why;
    EXPECT_TRUE(errors::Is(got.error(), c.want)) << c.why << ": " << got.error().Message();
    // Callers can test for ErrInvalidCookie alone, whatever the precise reason.
    EXPECT_TRUE(errors::Is(got.error(), ErrInvalidCookie)) << c.why;
  }
  EXPECT_TRUE(OpenSecureCookie("k", "internal_auth_session", edge, kStamp)) << "exactly the maximum age is in time";
  // The value refused above as expired opens once the age limit is off.
  EXPECT_TRUE(OpenSecureCookie("k", "internal_auth_session", old, kStamp, {.max_age_seconds = 0}));
  // 4000 bytes become 5336 characters in the inner encoding alone, already over 4096.
  EXPECT_TRUE(errors::Is(SealSecureCookie("k", "n", std::string(4000, 'x'), kStamp).error(), ErrCookieTooLong));
}

}  // namespace
}  // namespace vexmor::gob
