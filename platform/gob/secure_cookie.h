#pragma once
// The signed cookie values of Go's common secure-cookie codec, as a Go login service writes them
// with a hash key and no encryption key:
//
//   base64url( timestamp "|" base64url(serialized) "|" HMAC-SHA-256(name "|" timestamp "|" base64url(serialized)) )
//
// with padded URL-safe base64 and the timestamp in decimal seconds since the Unix epoch. The
// cookie's name is covered by the MAC but not carried, so a value moved to another cookie name
// does not open. A value is too old when its timestamp lies further back than the maximum age.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace vexmor::gob {

// Why a cookie value does not open; each wraps ErrInvalidCookie.
inline const Error ErrInvalidCookie = errors::New("securecookie: the value is not valid");
inline const Error ErrCookieTooLong = errors::Wrap(ErrInvalidCookie, "the value is too long");
inline const Error ErrCookieMalformed = errors::Wrap(ErrInvalidCookie, "the value could not be decoded");
inline const Error ErrCookieMacInvalid = errors::Wrap(ErrInvalidCookie, "the value is not valid");
inline const Error ErrCookieExpired = errors::Wrap(ErrInvalidCookie, "expired timestamp");
inline const Error ErrNoHashKey = errors::Wrap(ErrInvalidCookie, "hash key is not set");

struct SecureCookieOptions {
  int64_t max_age_seconds = 86400 * 30;  // the codec's default: thirty days; 0 = no limit
  size_t max_length = 4096;              // the longest cookie value, as the codec writes at most
};

// The serialized bytes of a cookie value called name, checked with hash_key at now_unix.
Result<std::string> OpenSecureCookie(std::string_view hash_key, std::string_view name, std::string_view value,
                                     int64_t now_unix, const SecureCookieOptions& options = {});

// The cookie value holding serialized, stamped with timestamp_unix. For tests and tools.
Result<std::string> SealSecureCookie(std::string_view hash_key, std::string_view name, std::string_view serialized,
                                     int64_t timestamp_unix, const SecureCookieOptions& options = {});

}  // namespace vexmor::gob
