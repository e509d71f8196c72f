/*
 * Exercises access key and login token authentication against the key-value auth service over an
 * in-memory store. The fixture creates one user, alice, and shares a hand-advanced clock between
 * the service, the token checks and the session store, so expiry is tested to the second without
 * waiting. Tokens come from two helpers: Sign builds them through libjwt, while SignHS256 joins
 * the encoded segments itself, which gives the test exact control over the header text and the way
 * numbers are written.
 */
#include "pkg/auth/authentication.h"

#include <jwt.h>

#include <cstdlib>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "pkg/auth/kv_keys.h"
#include "pkg/auth/kv_service.h"
#include "pkg/auth/model/convert.h"
#include "pkg/kv/mem/mem.h"
#include "pkg/kv/msg.h"
#include "platform/text/text.h"

namespace vexmor::auth {
namespace {

// Both the key of the service's secret store and the default signing key, so a token from Sign
// verifies through PrincipalByToken unless a test passes another key.
const std::string kSecret = "installation secret";

// A token over the given claims, signed with alg and key.
std::string Sign(const std::string& claims_json, jwt_alg_t alg = JWT_ALG_HS512, const std::string& key = kSecret) {
  jwt_t* jwt = nullptr;
  EXPECT_EQ(jwt_new(&jwt), 0);
  EXPECT_EQ(jwt_add_grants_json(jwt, claims_json.c_str()), 0);
  EXPECT_EQ(jwt_set_alg(jwt, alg, reinterpret_cast<const unsigned char*>(key.data()), static_cast<int>(key.size())), 0);
  char* out = jwt_encode_str(jwt);
  // The encoded text is heap memory that the caller must release, so it is copied into the string
  // before the free.
  std::string token(out);
  std::free(out);
  jwt_free(jwt);
  return token;
}

// Maps the standard Base64 alphabet to the URL one and cuts the padding: "k" encodes to "aw==" and
// comes back as "aw". Without padding, find gives npos and substr keeps the whole string.
std::string Base64URL(std::string_view s) {
  std::string b = text::Base64Encode(s);
  for (char& c : b) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return b.substr(0, b.find('='));
}

// A token with a header written by hand, signed with HMAC-SHA-256 over key.
std::string SignHS256(const std::string& header, const std::string& claims, const std::string& key = kSecret) {
  // A JWT signature covers the encoded header and payload with the dot between them, not the raw
  // JSON, so the MAC is taken over exactly the text that is sent.
  const std::string input = Base64URL(header) + "." + Base64URL(claims);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(input.data()),
       input.size(), mac, &len);
  // Only the len bytes that HMAC wrote are encoded, 32 for SHA-256; the buffer is sized for the
  // largest digest.
  return input + "." + Base64URL(std::string(reinterpret_cast<const char*>(mac), len));
}

class AuthenticationTest : public ::testing::Test {
 protected:
  AuthenticationTest()
      : store_(std::make_shared<kv::mem::Store>()),
        clock_(std::make_shared<clock::ManualClock>()),
        svc_(NewKVAuthService(store_, std::make_shared<crypt::NaclSecretStore>(kSecret), CacheSettings{},
                              logging::DummyLogger(), clock_)) {
    // EXPECT rather than ASSERT, because a fatal assertion returns from its function and cannot be
    // used in a constructor.
    EXPECT_TRUE(svc_->CreateUser(ctx_, {.Username = "alice"}));
  }

  int64_t Now() const {
    return std::chrono::duration_cast<std::chrono::seconds>(clock_->Now().time_since_epoch()).count();
  }
  // extra is spliced in just before the closing brace, so it must be empty or start with a comma,
  // as in ,"aud":"login". The token expires 60 seconds after the fixture's clock.
  std::string Claims(const std::string& extra) const {
    return fmt::format(R"({{"sub":"alice","jti":"t1","exp":{}{}}})", Now() + 60, extra);
  }

  Context ctx_ = context::Background();
  // store_ and clock_ must stay declared above svc_: members are initialised in declaration order,
  // and the initialiser of svc_ reads both.
  std::shared_ptr<kv::mem::Store> store_;
  std::shared_ptr<clock::ManualClock> clock_;
  std::shared_ptr<KVAuthService> svc_;
};

TEST_F(AuthenticationTest, AccessKeysCompareTheWholeSecret) {
  auto cred = svc_->AddCredentials(ctx_, "alice", "AKIAALICE", "0123456789abcdef").value();
  BuiltinAuthenticator authn(svc_);
  EXPECT_EQ(authn.String(), "built in authenticator");
  EXPECT_EQ(UserByAuth(ctx_, authn, *svc_, "AKIAALICE", "0123456789abcdef").value().Username, "alice");

  // A last letter in the other case, one character too few, and nothing at all: a comparison that
  // stopped at the shorter length would accept the last two.
  for (const std::string wrong : {"0123456789abcdeF", "0123456789abcde", ""}) {
    EXPECT_TRUE(authn.AuthenticateUser(ctx_, "AKIAALICE", wrong).error().SameAs(ErrInvalidSecretAccessKey));
    auto refused = UserByAuth(ctx_, authn, *svc_, "AKIAALICE", wrong);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(errors::Is(refused.error(), ErrAuthenticatingRequest));
    EXPECT_TRUE(errors::Is(refused.error(), ErrInvalidSecretAccessKey));
    EXPECT_EQ(refused.error().Message(),
              "error authenticating request (access key AKIAALICE): invalid secret access key");
  }
  auto unknown = UserByAuth(ctx_, authn, *svc_, "AKIANOBODY", "x");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(errors::Is(unknown.error(), ErrAuthenticatingRequest));
  EXPECT_TRUE(errors::Is(unknown.error(), ErrNotFound));
}

TEST_F(AuthenticationTest, TokensAreHmacSignedUnexpiredForLogin) {
  struct Case {
    std::string name, token;
    bool ok;
  };
  const std::string none_header = Base64URL(R"({"alg":"none","typ":"JWT"})");
  const std::string rs_header = Base64URL(R"({"alg":"RS256","typ":"JWT"})");
  const std::string payload = Base64URL(Claims(""));
  const std::string kHS256 = R"({"alg":"HS256","typ":"JWT"})";
  // The "expired now" row pins the boundary: an "exp" equal to the clock is already too late. The
  // 1e19 rows exceed the signed 64-bit maximum, about 9.22e18, and must be refused rather than
  // converted, while a fractional date within range is accepted. The lower-case algorithm rows
  // carry a correct HS256 signature, so only the spelling of the name can refuse them.
  const Case cases[] = {
      {"HS512", Sign(Claims("")), true},
      {"HS256", Sign(Claims(""), JWT_ALG_HS256), true},
      {"HS384 login", Sign(Claims(R"(,"aud":"login")"), JWT_ALG_HS384), true},
      {"audience web", Sign(Claims(R"(,"aud":"web")")), false},
      {"audience list", Sign(Claims(R"(,"aud":["login"])")), false},
      {"no exp", Sign(R"({"sub":"alice"})"), false},
      {"expired now", Sign(fmt::format(R"({{"sub":"alice","exp":{}}})", Now())), false},
      {"other key", Sign(Claims(""), JWT_ALG_HS512, "another secret"), false},
      {"alg none", none_header + "." + payload + ".", false},
      {"alg RS256", rs_header + "." + payload + "." + Base64URL("signature"), false},
      {"garbage", "not.a.token", false},
      {"HS256 by hand", SignHS256(kHS256, Claims("")), true},
      {"alg hs256 in lower case", SignHS256(R"({"alg":"hs256","typ":"JWT"})", Claims("")), false},
      {"alg Hs256", SignHS256(R"({"alg":"Hs256"})", Claims("")), false},
      {"exp 1e19", SignHS256(kHS256, R"({"sub":"alice","exp":1e19})"), false},
      {"exp 10000000000000000000", SignHS256(kHS256, R"({"sub":"alice","exp":10000000000000000000})"), false},
      {"exp -1e19", SignHS256(kHS256, R"({"sub":"alice","exp":-1e19})"), false},
      {"exp 1e300", SignHS256(kHS256, R"({"sub":"alice","exp":1e300})"), false},
      {"iat 1e19", SignHS256(kHS256, Claims(R"(,"iat":1e19)")), false},
      {"exp as a fraction", SignHS256(kHS256, fmt::format(R"({{"sub":"alice","exp":{}.5}})", Now() + 60)), true},
  };
  for (const auto& c : cases) {
    auto got = VerifyToken(kSecret, c.token, clock_->Now());
    EXPECT_EQ(got.has_value(), c.ok) << c.name;
    if (!got) {
      EXPECT_TRUE(got.error().SameAs(ErrInvalidToken)) << c.name;
    }
  }
  // An empty shared secret turns token authentication off instead of accepting unsigned tokens.
  EXPECT_FALSE(VerifyToken("", Sign(Claims(""), JWT_ALG_HS256, "k"), clock_->Now()));
}

TEST_F(AuthenticationTest, PrincipalByTokenReadsSessionsOrUsers) {
  auto principal = PrincipalByToken(ctx_, *svc_, nullptr, Sign(Claims("")), *clock_).value();
  EXPECT_EQ(principal.User.Username, "alice");
  EXPECT_FALSE(principal.Session);

  auto refused = PrincipalByToken(ctx_, *svc_, nullptr, Sign(Claims(""), JWT_ALG_HS512, "x"), *clock_);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(errors::Is(refused.error(), ErrAuthenticatingRequest));
  EXPECT_EQ(refused.error().Message(), "verify token: error authenticating request: invalid token");

  const std::string sid = "cbsv3c2o5kf8f0sqqc9g";
  ASSERT_TRUE(IsTimeSortableID(sid));
  model::pb::SessionData data;
  data.set_id(sid);
  data.set_subject("sso-user");
  data.set_source("oidc");
  data.add_policy_ids("read");
  // The session ends after 30 seconds and the token after 60. Advancing the clock by 31 below
  // therefore lands where the session is gone but the token still has 29 seconds left, so the
  // failure cannot come from the token's own expiry.
  data.mutable_expires_at()->set_seconds(Now() + 30);
  ASSERT_FALSE(kv::SetMsg(ctx_, *store_, "auth", "sessions/" + sid, data));
  SessionStore sessions(store_, logging::DummyLogger(), clock_);
  const std::string token = Sign(fmt::format(R"({{"sub":"{}","jti":"t2","exp":{}}})", sid, Now() + 60));

  auto by_session = PrincipalByToken(ctx_, *svc_, &sessions, token, *clock_).value();
  ASSERT_TRUE(by_session.Session);
  EXPECT_EQ(by_session.User.Username, "sso-user");
  EXPECT_EQ(by_session.Session->PolicyIDs, std::vector<std::string>{"read"});
  // Without a session store the subject is a user name, and no such user exists.
  EXPECT_TRUE(errors::Is(PrincipalByToken(ctx_, *svc_, nullptr, token, *clock_).error(), ErrNotFound));

  clock_->Advance(std::chrono::seconds(31));
  auto expired = PrincipalByToken(ctx_, *svc_, &sessions, token, *clock_);
  ASSERT_FALSE(expired);
  EXPECT_TRUE(expired.error().Message().starts_with("get user " + sid + " (token t2): ")) << expired.error().Message();
  // The failed PrincipalByToken call above has already removed the record, which shows that
  // reading an expired session deletes it.
  EXPECT_TRUE(errors::Is(store_->Get(ctx_, "auth", "sessions/" + sid).error(), kv::ErrKeyNotFound));
  EXPECT_TRUE(errors::Is(sessions.GetSession(ctx_, "").error(), ErrInvalidRequest));
}

}  // namespace
}  // namespace vexmor::auth
