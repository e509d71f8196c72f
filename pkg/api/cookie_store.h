#pragma once
// Login-cookie sessions, sealed with a key derived from the installation's shared secret: each
// cookie value is a NaCl secretbox (XSalsa20-Poly1305) of the session's name, its expiry and its
// values, so a cookie is both authenticated and unreadable to its holder (the single-sign-on
// sessions carry the identity provider's claims). A cookie sealed under another secret, altered in
// any byte, moved to another cookie name or past its expiry does not open. With an empty shared
// secret no cookie opens at all, as no token does.

#include <memory>
#include <string>
#include <string_view>

#include "pkg/api/middleware.h"
#include "platform/clock/clock.h"

namespace vexmor::api {

// Why a present session cookie was refused; the reason is not told further.
inline const Error ErrInvalidSessionCookie = errors::New("invalid session cookie");

// Longest cookie value read; a longer one is refused unread.
inline constexpr size_t kMaxSessionCookieBytes = 8192;

class SealedCookieStore final : public CookieSessionStore {
 public:
  SealedCookieStore(std::string_view shared_secret, std::shared_ptr<clock::Clock> clock);
  ~SealedCookieStore() override;

  // The values of the request's cookie name: empty when the request has no such cookie;
  // ErrInvalidSessionCookie when it has one that does not open.
  Result<auth::CookieSessionValues> Get(const httputil::Request& r, std::string_view name) override;

  // The cookie value of a session named name holding values, valid until expires. Fails without
  // a shared secret.
  Result<std::string> Encode(std::string_view name, const auth::CookieSessionValues& values,
                             clock::TimePoint expires) const;

 private:
  std::string key_;  // empty: no shared secret
  std::shared_ptr<clock::Clock> clock_;
};

std::shared_ptr<SealedCookieStore> NewCookieStore(std::string_view shared_secret,
                                                  std::shared_ptr<clock::Clock> clock = clock::Real());

// The value of the first cookie called name in the request's Cookie header fields, if any.
std::optional<std::string> RequestCookie(const httputil::Request& r, std::string_view name);

}  // namespace vexmor::api
