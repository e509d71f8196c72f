#pragma once
// Turning what a request presents into a user: an access key pair through an Authenticator, or a
// login token (an HMAC-signed JSON Web Token) verified with the installation's shared secret,
// possibly naming a stored login session. Nothing here keeps state between calls.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/auth/model/model.h"
#include "pkg/auth/service.h"
#include "pkg/kv/store.h"
#include "pkg/logging/logging.h"
#include "platform/clock/clock.h"

namespace vexmor::auth {

// Looks the key id up with a Credentialler and compares the secret in time that does not depend on
// where it differs.
class BuiltinAuthenticator final : public Authenticator {
 public:
  explicit BuiltinAuthenticator(std::shared_ptr<Credentialler> creds) : creds_(std::move(creds)) {}
  // The credential's user name; the lookup's error unchanged; ErrInvalidSecretAccessKey for a
  // wrong secret.
  Result<std::string> AuthenticateUser(const Context& ctx, const std::string& access_key_id,
                                       const std::string& secret_access_key) override;
  std::string String() const { return "built in authenticator"; }

 private:
  std::shared_ptr<Credentialler> creds_;
};

// The user behind an access key pair. An unknown key or a wrong secret is
// "error authenticating request (access key <id>): <cause>".
Result<model::User> UserByAuth(const Context& ctx, Authenticator& authenticator, Service& svc,
                               const std::string& access_key_id, const std::string& secret_access_key);

// The claims of a login token. Numeric dates are seconds since the Unix epoch.
struct LoginClaims {
  std::string ID{};        // "jti"
  std::string Issuer{};    // "iss"
  std::string Subject{};   // "sub": a user name, or a session id
  std::string Audience{};  // "aud": one string; an array does not decode
  std::optional<int64_t> IssuedAt{};
  std::optional<int64_t> ExpiresAt{};
};

// Accepts only HS256, HS384 and HS512 signed with secret, with an "exp" after now and an audience
// that is "login" or absent. Every refusal is ErrInvalidToken, without its cause. An empty secret
// refuses every token: nothing may be signed with an empty key.
Result<LoginClaims> VerifyToken(std::string_view secret, std::string_view token, clock::TimePoint now);

// Login sessions kept in partition "auth" under "sessions/<id>"; read, and expired lazily.
class SessionStore {
 public:
  SessionStore(std::shared_ptr<kv::Store> store, logging::Logger log,
               std::shared_ptr<clock::Clock> clock = clock::Real())
      : store_(std::move(store)), log_(std::move(log)), clock_(std::move(clock)) {}

  // The not-found value for a missing or expired session (an expired one is deleted); an empty
  // id is ErrInvalidRequest.
  Result<model::Session> GetSession(const Context& ctx, const std::string& id);

 private:
  std::shared_ptr<kv::Store> store_;
  logging::Logger log_;
  std::shared_ptr<clock::Clock> clock_;
};

struct TokenPrincipal {
  model::User User{};
  std::optional<model::Session> Session{};  // present when the token names a stored session
};

// The user (and session) behind a login token, verified with the service's shared secret. Without
// a session store the subject is always a user name.
Result<TokenPrincipal> PrincipalByToken(const Context& ctx, Service& svc, SessionStore* sessions,
                                        std::string_view token, const clock::Clock& clock = *clock::Real());

// The 20-character text form of a time-sortable id.
bool IsTimeSortableID(std::string_view s);

}  // namespace vexmor::auth
