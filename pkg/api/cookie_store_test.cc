/*
 * Tests the cookie store with cookies it seals itself and with one fixed cookie in Go's form. The
 * fixture shares one registry, manual clock and secret between sealing and opening, so each
 * refusal case can change a single thing: the bytes, the secret, the name, the age or the
 * registered types. The clock moves only when a test sets it, which makes the thirty-day limit
 * testable to the hour.
 */
#include "pkg/api/cookie_store.h"

#include <gtest/gtest.h>

#include "pkg/auth/init.h"

namespace vexmor::api {
namespace {

using Json = nlohmann::json;
using gob::Value;

httputil::Request WithCookies(std::string header) {
  httputil::Request r;
  r.headers.emplace_back("Cookie", std::move(header));
  return r;
}

// Names its type, as a value in a place of interface type must; Key below leaves the name empty
// for places whose type the container already fixes, such as the keys of the claims map or the
// elements of a []string.
Value Text(std::string s) { return Value("string", std::move(s)); }
Value Key(std::string s) { return Value("", std::move(s)); }

class CookieStoreTest : public ::testing::Test {
 protected:
  // RegisterCookieTypes returns an error, so false means success. The store already exists by now,
  // but it refers to registry_ and sees the types added here.
  void SetUp() override { ASSERT_FALSE(auth::RegisterCookieTypes(registry_)); }

  // Seals at the clock's present time, so the cookie has age zero unless the test moves the clock.
  std::string Issued(const Value& values, std::string_view name = "oidc_auth_session") {
    return store_->Encode(name, values, clock_->Now()).value();
  }
  Result<auth::CookieSessionValues> Get(const std::string& header, std::string_view name = "oidc_auth_session") {
    return store_->Get(WithCookies(header), name);
  }

  // registry_ and clock_ must be declared before store_, whose initializer uses both.
  gob::Registry registry_;
  std::shared_ptr<clock::ManualClock> clock_ = std::make_shared<clock::ManualClock>();
  std::shared_ptr<SecureCookieStore> store_ = std::make_shared<SecureCookieStore>("shared secret", clock_, registry_);
  // Claims of every kind a login service puts in them.
  const Value claims_{std::string(auth::kClaimsTypeName),
                      gob::Map{{Key("sub"), Text("u-1")},
                               {Key("groups"), Value("[]interface {}", gob::List{Text("a"), Value("float64", 2.5)})},
                               {Key("amr"), Value("[]string", gob::List{Key("pwd")})},
                               {Key("verified"), Value("bool", true)},
                               {Key("exp"), Value("int64", int64_t{-3})},
                               {Key("n"), Value("uint", uint64_t{7})},
                               {Key("raw"), Value("[]uint8", gob::Bytes{"\x01\x02"})},
                               {Key("none"), Value()},
                               {Key("addr"), Value("map[string]interface {}", gob::Map{{Key("c"), Text("NL")}})}}};
  // The entry under the integer key 7 is there to be dropped: it must not appear in the opened
  // session, nor make it fail.
  const Value session_{"", gob::Map{{Text("id_token_claims"), claims_},
                                    {Text("state"), Text("xyz")},
                                    {Value("int", int64_t{7}), Text("a key that is no text")}}};
};

TEST_F(CookieStoreTest, OpensCookiesOfTheLoginServiceWithTheirTypes) {
  // The neighbouring cookies make sure the value is cut out at the right semicolons.
  auto opened = Get("a=b; oidc_auth_session=" + Issued(session_) + "; c=d");
  ASSERT_TRUE(opened) << opened.error().Message();
  // The bytes 01 02 are expected as base64 "AQI=": their sixteen bits split into the six-bit
  // groups 0, 16 and 8 (the last one filled up with zeros), which are A, Q and I, plus one padding
  // sign.
  const auth::CookieSessionValues want{{"id_token_claims", auth::ClaimsValue(Json{{"sub", "u-1"},
                                                                                  {"groups", Json::array({"a", 2.5})},
                                                                                  {"amr", Json::array({"pwd"})},
                                                                                  {"verified", true},
                                                                                  {"exp", -3},
                                                                                  {"n", 7u},
                                                                                  {"raw", "AQI="},
                                                                                  {"none", nullptr},
                                                                                  {"addr", {{"c", "NL"}}}})},
                                       {"state", {"string", "xyz"}}};
  EXPECT_EQ(*opened, want);
  auto absent = Get("a=b");
  ASSERT_TRUE(absent);
  EXPECT_TRUE(absent->empty());

  // Written by Go's secure-cookie form with the key "k" at 1800000000: {"token": "abc"}.
  clock_->Set(clock::TimePoint(std::chrono::seconds(1'800'000'060)));
  // The clock now stands sixty seconds after the issue time, well inside the limit. This store
  // needs the key the fixed cookie was signed with, not the fixture's.
  SecureCookieStore go_store("k", clock_, registry_);
  auto go = go_store.Get(
      WithCookies("internal_auth_session=MTgwMDAwMDAwMHxEdi1CQkFFQ180SUFBUkFCRUFBQUl2LUNBQUVHYzNSeWFXNW5EQWNBQlhSdmEy"
                  "VnVCbk4wY21sdVp3d0ZBQU5oWW1NPXyNtgHeWP0v1lyEKgpo_n-YMiVSRxqHZrf7Wvxiz6udKQ=="),
      "internal_auth_session");
  ASSERT_TRUE(go) << go.error().Message();
  EXPECT_EQ(*go, (auth::CookieSessionValues{{"token", {"string", "abc"}}}));
}

TEST_F(CookieStoreTest, RefusesCookiesThatDoNotOpenOrDecode) {
  const std::string good = Issued(session_);
  std::string tampered = good;
  // Picks a replacement that is sure to differ from the character it overwrites, so the cookie
  // really changes.
  tampered[tampered.size() / 2] = tampered[tampered.size() / 2] == 'A' ? 'B' : 'A';
  // Same name, values and time as the good cookie; only the secret differs.
  const std::string foreign = SecureCookieStore("another secret", clock_, registry_)
                                  .Encode("oidc_auth_session", session_, clock_->Now())
                                  .value();
  // One hour past the limit: 721 hours old where 720 are allowed. The edge case at the end of the
  // test covers exactly 720.
  const std::string expired =
      store_->Encode("oidc_auth_session", session_, clock_->Now() - std::chrono::hours(24 * 30 + 1)).value();
  // The byte 0xff occurs nowhere in valid UTF-8. The cookie is correctly signed and in time, so it
  // is the conversion to JSON that must refuse it.
  const std::string not_utf8 =
      Issued(Value("", gob::Map{{Text("id_token_claims"),
                                 Value(std::string(auth::kClaimsTypeName), gob::Map{{Key("sub"), Text("\xff")}})}}));
  gob::Registry wider;
  ASSERT_FALSE(auth::RegisterCookieTypes(wider));
  ASSERT_FALSE(wider.Register("main.Other", gob::StringType()));
  // Signed with the fixture's own secret, so it opens; decoding must then fail, because registry_
  // does not know "main.Other".
  const std::string unregistered =
      SecureCookieStore("shared secret", clock_, wider)
          .Encode("oidc_auth_session", Value("", gob::Map{{Text("x"), Value("main.Other", std::string("v"))}}),
                  clock_->Now())
          .value();
  struct Case {
    std::string name, header, cookie;
  };
  // The truncated case drops eight characters, two whole base64 groups, so that the length alone
  // does not give it away. The oversized one is 4100 characters against a limit of 4096.
  const Case refused[] = {
      {"tampered", "oidc_auth_session=" + tampered, "oidc_auth_session"},
      {"signed with another secret", "oidc_auth_session=" + foreign, "oidc_auth_session"},
      {"moved to another cookie name", "saml_auth_session=" + good, "saml_auth_session"},
      {"truncated", "oidc_auth_session=" + good.substr(0, good.size() - 8), "oidc_auth_session"},
      {"older than thirty days", "oidc_auth_session=" + expired, "oidc_auth_session"},
      {"not base64", "oidc_auth_session=***", "oidc_auth_session"},
      {"empty", "oidc_auth_session=", "oidc_auth_session"},
      {"oversized", "oidc_auth_session=" + std::string(kMaxSessionCookieBytes + 4, 'A'), "oidc_auth_session"},
      {"text that is not UTF-8", "oidc_auth_session=" + not_utf8, "oidc_auth_session"},
      {"a type registered by the issuer only", "oidc_auth_session=" + unregistered, "oidc_auth_session"},
  };
  for (const auto& c : refused) {
    auto got = Get(c.header, c.cookie);
    ASSERT_FALSE(got) << c.name;
    // Beyond failing, each case must carry the sentinel error that callers test for.
    EXPECT_TRUE(errors::Is(got.error(), ErrInvalidSessionCookie)) << c.name;
  }
  const std::string edge =
      store_->Encode("oidc_auth_session", session_, clock_->Now() - std::chrono::hours(24 * 30)).value();
  EXPECT_TRUE(Get("oidc_auth_session=" + edge)) << "thirty days old is still in time";
}

// An empty secret must neither seal nor open. A request without the cookie still gets an empty
// session, because Get looks for the cookie before it uses the secret.
TEST_F(CookieStoreTest, WithoutASharedSecretNoCookieOpens) {
  SecureCookieStore keyless("", clock_, registry_);
  EXPECT_FALSE(keyless.Encode("oidc_auth_session", session_, clock_->Now()));
  auto got = keyless.Get(WithCookies("oidc_auth_session=" + Issued(session_)), "oidc_auth_session");
  ASSERT_FALSE(got);
  EXPECT_TRUE(errors::Is(got.error(), ErrInvalidSessionCookie));
  EXPECT_TRUE(keyless.Get(WithCookies(""), "oidc_auth_session").value().empty());
}

TEST(RequestCookie, FirstOfTheNameAcrossHeaderFields) {
  httputil::Request r;
  // Covers a header name in lower case, a missing space after the semicolon, and quotes to be
  // stripped. The later y=3 must lose to the first y.
  r.headers = {{"Accept", "x"}, {"cookie", "x=1;y=\"2\""}, {"Cookie", "y=3"}};
  EXPECT_EQ(RequestCookie(r, "x"), "1");
  EXPECT_EQ(RequestCookie(r, "y"), "2");
  EXPECT_FALSE(RequestCookie(r, "z"));
}

}  // namespace
}  // namespace vexmor::api
