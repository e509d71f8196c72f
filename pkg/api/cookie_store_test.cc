#include "pkg/api/cookie_store.h"

#include <gtest/gtest.h>

namespace vexmor::api {
namespace {

httputil::Request WithCookies(std::string header) {
  httputil::Request r;
  r.headers.emplace_back("Cookie", std::move(header));
  return r;
}

class CookieStoreTest : public ::testing::Test {
 protected:
  std::shared_ptr<clock::ManualClock> clock_ = std::make_shared<clock::ManualClock>();
  std::shared_ptr<SealedCookieStore> store_ = NewCookieStore("shared secret", clock_);
  const auth::CookieSessionValues claims_{{"id_token_claims", {{"sub", "u-1"}, {"groups", {"a", "b"}}}}};

  std::string Sealed(std::string_view name = "oidc_auth_session") {
    return store_->Encode(name, claims_, clock_->Now() + std::chrono::hours(1)).value();
  }
};

TEST_F(CookieStoreTest, OpensOnlyItsOwnUnalteredUnexpiredCookies) {
  const std::string good = Sealed();
  EXPECT_EQ(good.find("u-1"), std::string::npos) << "the claims are not readable in the cookie";
  auto opened = store_->Get(WithCookies("a=b; oidc_auth_session=" + good + "; c=d"), "oidc_auth_session");
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_EQ(*opened, claims_);
  // Absent: an empty session, no error.
  auto absent = store_->Get(WithCookies("a=b"), "oidc_auth_session");
  ASSERT_TRUE(absent);
  EXPECT_TRUE(absent->empty());

  std::string tampered = good;
  tampered[tampered.size() / 2] = tampered[tampered.size() / 2] == 'A' ? 'B' : 'A';
  const auto foreign = NewCookieStore("another secret", clock_)
                           ->Encode("oidc_auth_session", claims_, clock_->Now() + std::chrono::hours(1));
  struct Case {
    std::string name, header, cookie;
  };
  const Case refused[] = {
      {"tampered", "oidc_auth_session=" + tampered, "oidc_auth_session"},
      {"sealed under another secret", "oidc_auth_session=" + foreign.value(), "oidc_auth_session"},
      {"moved to another cookie name", "saml_auth_session=" + good, "saml_auth_session"},
      {"not base64", "oidc_auth_session=***", "oidc_auth_session"},
      {"too short", "oidc_auth_session=AAAA", "oidc_auth_session"},
      {"empty", "oidc_auth_session=", "oidc_auth_session"},
      {"oversized", "oidc_auth_session=" + std::string(kMaxSessionCookieBytes + 1, 'A'), "oidc_auth_session"},
  };
  for (const auto& c : refused) {
    auto got = store_->Get(WithCookies(c.header), c.cookie);
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(errors::Is(got.error(), ErrInvalidSessionCookie)) << c.name;
  }

  clock_->Advance(std::chrono::hours(1));
  EXPECT_TRUE(store_->Get(WithCookies("oidc_auth_session=" + good), "oidc_auth_session")) << "valid up to its expiry";
  clock_->Advance(std::chrono::seconds(1));
  EXPECT_FALSE(store_->Get(WithCookies("oidc_auth_session=" + good), "oidc_auth_session")) << "expired";
}

TEST_F(CookieStoreTest, WithoutASharedSecretNoCookieOpens) {
  auto keyless = NewCookieStore("", clock_);
  EXPECT_FALSE(keyless->Encode("oidc_auth_session", claims_, clock_->Now() + std::chrono::hours(1)));
  auto got = keyless->Get(WithCookies("oidc_auth_session=" + Sealed()), "oidc_auth_session");
  ASSERT_FALSE(got);
  EXPECT_TRUE(errors::Is(got.error(), ErrInvalidSessionCookie));
  EXPECT_TRUE(keyless->Get(WithCookies(""), "oidc_auth_session").value().empty());
}

TEST(RequestCookie, FirstOfTheNameAcrossHeaderFields) {
  httputil::Request r;
  r.headers = {{"Accept", "x"}, {"cookie", "x=1;y=\"2\""}, {"Cookie", "y=3"}};
  EXPECT_EQ(RequestCookie(r, "x"), "1");
  EXPECT_EQ(RequestCookie(r, "y"), "2");
  EXPECT_FALSE(RequestCookie(r, "z"));
}

}  // namespace
}  // namespace vexmor::api
