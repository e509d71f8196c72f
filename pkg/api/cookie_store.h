#pragma once
// Login-cookie sessions in the form the login service writes them: Go's common secure-cookie form,
// signed (HMAC-SHA-256) with the installation's shared secret and not encrypted, holding the
// session's values as a gob stream of a map from any value to any value, whose interface values
// name their types as registered at start-up (auth::RegisterCookieTypes). A cookie signed with
// another secret, altered in any byte, moved to another cookie name, older than the codec's
// thirty days or holding values that do not decode does not open. With an empty shared secret no
// cookie opens at all, as no token does.

#include <memory>
#include <string>
#include <string_view>

#include "pkg/api/middleware.h"
#include "platform/clock/clock.h"
#include "platform/gob/gob.h"

namespace vexmor::api {

// Why a present session cookie was refused; the reason is logged, not told further.
inline const Error ErrInvalidSessionCookie = errors::New("invalid session cookie");

// Longest cookie value read (the most the login service's codec writes); a longer one is refused
// unread.
inline constexpr size_t kMaxSessionCookieBytes = 4096;

class SecureCookieStore final : public CookieSessionStore {
 public:
  SecureCookieStore(std::string_view shared_secret, std::shared_ptr<clock::Clock> clock, const gob::Registry& registry);
  ~SecureCookieStore() override;
  SecureCookieStore(const SecureCookieStore&) = delete;
  SecureCookieStore& operator=(const SecureCookieStore&) = delete;

  // The values of the request's cookie name: empty when the request has no such cookie;
  // ErrInvalidSessionCookie when it has one that does not open or decode.
  Result<auth::CookieSessionValues> Get(const httputil::Request& r, std::string_view name) override;

  // The cookie value of a session named name holding values (a gob map from interface values to
  // interface values), issued at issued. For tests: this system never issues sessions.
  Result<std::string> Encode(std::string_view name, const gob::Value& values, clock::TimePoint issued) const;

 private:
  std::string secret_;  // empty: no shared secret
  std::shared_ptr<clock::Clock> clock_;
  const gob::Registry& registry_;
};

// A store over the process's registry of cookie value types.
std::shared_ptr<SecureCookieStore> NewCookieStore(std::string_view shared_secret,
                                                  std::shared_ptr<clock::Clock> clock = clock::Real());

// The type of a session's values: Go's map[interface{}]interface{}.
const gob::TypePtr& SessionValuesType();

// Decoded session values as the middleware reads them: the values under text keys (others cannot be
// asked for by name), each as JSON with the registered name of its type. Byte strings become their
// base64 text, as Go writes them in JSON. Text that is not UTF-8 is refused rather than altered,
// since claims name users.
Result<auth::CookieSessionValues> SessionValuesOf(const gob::Value& values);

// The value of the first cookie called name in the request's Cookie header fields, if any.
std::optional<std::string> RequestCookie(const httputil::Request& r, std::string_view name);

}  // namespace vexmor::api
