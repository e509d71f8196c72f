/*
 * Turns credentials into a user along two paths. An access key pair goes through an Authenticator,
 * which yields a username that UserByAuth looks up in the Service. A login token goes through
 * VerifyToken, and PrincipalByToken then treats its subject either as a session id to read from
 * the SessionStore or as a username for the Service. Signature, algorithm and expiry are checked
 * before the subject is used for a lookup. Rejected credentials carry ErrAuthenticatingRequest,
 * while storage and lookup failures are wrapped without it, so callers can tell the two apart.
 */
#include "pkg/auth/authentication.h"

#include <jwt.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#include <nlohmann/json.hpp>

#include "pkg/auth/kv_keys.h"
#include "pkg/auth/model/convert.h"
#include "pkg/kv/msg.h"
#include "platform/gojson/document.h"
#include "platform/text/text.h"

namespace vexmor::auth {

Result<std::string> BuiltinAuthenticator::AuthenticateUser(const Context& ctx, const std::string& access_key_id,
                                                           const std::string& secret_access_key) {
  auto cred = creds_->GetCredentials(ctx, access_key_id);
  if (!cred) return Fail(cred.error());
  const std::string& stored = cred->SecretAccessKey;
  if (stored.size() != secret_access_key.size()) return Fail(ErrInvalidSecretAccessKey);
  // Differences are gathered over the whole length with no early exit, so the loop's duration does
  // not reveal where the first wrong byte sits. The length check above must come first, as the
  // loop indexes both strings by the stored size.
  unsigned char diff = 0;
  for (size_t i = 0; i < stored.size(); ++i) {
    diff |= static_cast<unsigned char>(stored[i] ^ secret_access_key[i]);
  }
  if (diff != 0) return Fail(ErrInvalidSecretAccessKey);
  return cred->Username;
}

Result<model::User> UserByAuth(const Context& ctx, Authenticator& authenticator, Service& svc,
                               const std::string& access_key_id, const std::string& secret_access_key) {
  auto username = authenticator.AuthenticateUser(ctx, access_key_id, secret_access_key);
  if (!username) {
    const Error& err = username.error();
    // An unknown key and a wrong secret get the same treatment here, with both the general error
    // and the specific one kept as causes. Other errors, such as a failing store, must not look
    // like bad credentials.
    if (errors::Is(err, ErrNotFound) || errors::Is(err, ErrInvalidSecretAccessKey)) {
      return Fail(errors::WithCauses(
          fmt::format("{} (access key {}): {}", ErrAuthenticatingRequest.Message(), access_key_id, err.Message()),
          {ErrAuthenticatingRequest, err}));
    }
    return Fail(errors::Wrapf(err, "authenticate access key {}", access_key_id));
  }
  auto user = svc.GetUser(ctx, *username);
  if (!user) return Fail(errors::Wrapf(user.error(), "get user {}", *username));
  return user;
}

namespace {

struct JwtDeleter {
  void operator()(jwt_t* j) const { jwt_free(j); }
};

// A claim that must be a string when present.
bool ReadString(const nlohmann::json& claims, const char* name, std::string& out) {
  const nlohmann::json* v = gojson::Present(claims, name);
  // An absent claim is a success that leaves out at its default; false is kept for a claim of the
  // wrong type.
  if (v == nullptr) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

// A numeric date; fractions are dropped. A number outside the 64-bit range is no date: converting
// it would be undefined, and no token of ours carries one.
bool ReadDate(const nlohmann::json& claims, const char* name, std::optional<int64_t>& out) {
  const nlohmann::json* v = gojson::Present(claims, name);
  if (v == nullptr) return true;
  // This test has to precede is_number_integer, which is also true for unsigned values. Otherwise
  // 2^63 would be read as a negative date instead of being refused.
  if (v->is_number_unsigned()) {
    const auto u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    out = static_cast<int64_t>(u);
    return true;
  }
  if (v->is_number_integer()) {
    out = v->get<int64_t>();
    return true;
  }
  if (!v->is_number_float()) return false;
  const double d = v->get<double>();
  // 2^63 is exact as a double; every finite double below it and at or above -2^63 truncates into range.
  constexpr double kLimit = 9223372036854775808.0;
  if (!std::isfinite(d) || d >= kLimit || d < -kLimit) return false;
  // The cast truncates toward zero: 1700000000.9 becomes 1700000000.
  out = static_cast<int64_t>(d);
  return true;
}

// The bytes of unpadded base64url text (the form of a token's segments); nothing when it is not that.
std::optional<std::string> Base64URLDecode(std::string_view s) {
  std::string b(s);
  for (char& c : b) {
    // The standard alphabet's own symbols are refused before the translation below, after which
    // they could no longer be told from a translated - or _.
    if (c == '+' || c == '/' || c == '=') return std::nullopt;
    c = c == '-' ? '+' : c == '_' ? '/' : c;
  }
  // Restores the padding to a multiple of four: 6 characters gain two, 7 gain one, and 8 gain none
  // thanks to the outer remainder.
  b.append((4 - b.size() % 4) % 4, '=');
  return text::Base64Decode(b);
}

// The decoder matches algorithm names without regard to case; only the exact names may pass.
bool HasHmacAlgorithm(std::string_view token) {
  const size_t dot = token.find('.');
  if (dot == std::string_view::npos) return false;
  const auto header_text = Base64URLDecode(token.substr(0, dot));
  if (!header_text) return false;
  // With exceptions turned off, malformed text parses to a discarded value, which is not an object
  // and so fails the next check.
  const nlohmann::json header = nlohmann::json::parse(*header_text, nullptr, false);
  if (!header.is_object()) return false;
  const auto alg = header.find("alg");
  if (alg == header.end() || !alg->is_string()) return false;
  const auto& name = alg->get_ref<const std::string&>();
  return name == "HS256" || name == "HS384" || name == "HS512";
}

}  // namespace

Result<LoginClaims> VerifyToken(std::string_view secret, std::string_view token, clock::TimePoint now) {
  // Without a key the decoder would skip the signature check.
  if (secret.empty()) return Fail(ErrInvalidToken);
  if (!HasHmacAlgorithm(token)) return Fail(ErrInvalidToken);
  // jwt_decode wants a terminated C string, which a string_view does not promise.
  const std::string text(token);
  jwt_t* raw = nullptr;
  if (jwt_decode(&raw, text.c_str(), reinterpret_cast<const unsigned char*>(secret.data()),
                 static_cast<int>(secret.size())) != 0) {
    if (raw != nullptr) jwt_free(raw);
    return Fail(ErrInvalidToken);
  }
  // From here on the token is freed on every return path.
  std::unique_ptr<jwt_t, JwtDeleter> jwt(raw);
  // Only HMAC: "none" and public-key algorithms are refused whatever the decoder made of them.
  const jwt_alg_t alg = jwt_get_alg(jwt.get());
  if (alg != JWT_ALG_HS256 && alg != JWT_ALG_HS384 && alg != JWT_ALG_HS512) return Fail(ErrInvalidToken);

  char* json_text = jwt_get_grants_json(jwt.get(), nullptr);
  if (json_text == nullptr) return Fail(ErrInvalidToken);
  // The library hands over an allocated C string, so it is copied and freed at once, before any
  // later return could leak it.
  const std::string grants(json_text);
  std::free(json_text);
  const nlohmann::json claims = nlohmann::json::parse(grants, nullptr, false);
  if (!claims.is_object()) return Fail(ErrInvalidToken);

  LoginClaims out;
  if (!ReadString(claims, "jti", out.ID) || !ReadString(claims, "iss", out.Issuer) ||
      !ReadString(claims, "sub", out.Subject) || !ReadString(claims, "aud", out.Audience) ||
      !ReadDate(claims, "iat", out.IssuedAt) || !ReadDate(claims, "exp", out.ExpiresAt)) {
    return Fail(ErrInvalidToken);
  }
  const int64_t now_seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // Expiry is required and exclusive. With exp 1000, a clock at 999.9 counts as 999 and passes,
  // while 1000.0 is refused.
  if (!out.ExpiresAt || *out.ExpiresAt <= now_seconds) return Fail(ErrInvalidToken);
  // A token without an audience is accepted; one that names an audience must name login.
  if (!out.Audience.empty() && out.Audience != "login") return Fail(ErrInvalidToken);
  return out;
}

// Tests the shape alone and says nothing about whether such an id exists. Uppercase letters fail,
// and the padding rule leaves just 0 (value 0) and g (value 16) as a last character.
bool IsTimeSortableID(std::string_view s) {
  constexpr std::string_view kAlphabet = "0123456789abcdefghijklmnopqrstuv";
  if (s.size() != 20) return false;
  for (char c : s) {
    if (kAlphabet.find(c) == std::string_view::npos) return false;
  }
  // 20 characters carry 100 bits for 12 bytes: the last character's low four bits are padding.
  return (kAlphabet.find(s.back()) & 0xF) == 0;
}

Result<model::Session> SessionStore::GetSession(const Context& ctx, const std::string& id) {
  if (id.empty()) return Fail(errors::Wrap(ErrInvalidRequest, "empty session id"));
  const std::string key = kvkeys::Path({"sessions", id});
  model::pb::SessionData data;
  auto read = kv::GetMsg(ctx, *store_, kvkeys::kPartition, key, &data);
  if (!read) {
    // A missing session is returned as plain ErrNotFound, the signal on which PrincipalByToken
    // falls back to a user lookup.
    if (errors::Is(read.error(), ErrNotFound)) return Fail(ErrNotFound);
    return Fail(errors::Wrapf(read.error(), "read session {}", id));
  }
  model::Session session = model::SessionFromProto(data);
  if (clock_->Now() > session.ExpiresAt) {
    // Expired sessions are removed when they are read. A failed delete is only logged, because the
    // caller's answer is not found either way.
    if (Error err = store_->Delete(ctx, kvkeys::kPartition, key)) {
      log_.WithError(err).WithField("session_id", id).Error("failed to delete expired session on read");
    }
    return Fail(ErrNotFound);
  }
  return session;
}

Result<TokenPrincipal> PrincipalByToken(const Context& ctx, Service& svc, SessionStore* sessions,
                                        std::string_view token, const clock::Clock& clock) {
  auto claims = VerifyToken(svc.SecretStore().SharedSecret(), token, clock.Now());
  if (!claims) {
    return Fail(errors::WithCauses(
        fmt::format("verify token: {}: {}", ErrAuthenticatingRequest.Message(), claims.error().Message()),
        {ErrAuthenticatingRequest, claims.error()}));
  }
  // Passing null for sessions turns the session path off, and every subject is then taken as a
  // username.
  if (sessions != nullptr && IsTimeSortableID(claims->Subject)) {
    auto session = sessions->GetSession(ctx, claims->Subject);
    if (session) {
      // The user is assembled from the session itself, with no call to the Service. Its fields are
      // copied out before the session is moved into the result.
      model::User user{.CreatedAt = session->CreatedAt,
                       .Username = session->Subject,
                       .FriendlyName = session->Subject,
                       .Email = std::nullopt,
                       .EncryptedPassword = "",
                       .Source = session->Source,
                       .ExternalID = std::nullopt};
      return TokenPrincipal{.User = std::move(user), .Session = std::move(*session)};
    }
    // A username may happen to have the shape of a session id, so not found goes on to the user
    // lookup. Any other error stops here, as a failed read does not show that the session is
    // absent.
    if (!errors::Is(session.error(), ErrNotFound)) {
      return Fail(errors::Wrapf(session.error(), "read session (token {})", claims->ID));
    }
  }
  auto user = svc.GetUser(ctx, claims->Subject);
  if (!user) return Fail(errors::Wrapf(user.error(), "get user {} (token {})", claims->Subject, claims->ID));
  return TokenPrincipal{.User = std::move(*user), .Session = std::nullopt};
}

}  // namespace vexmor::auth
