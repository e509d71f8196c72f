/*
 * Opens and seals signed cookie values. Sealing encodes the payload, puts the timestamp before it,
 * adds a MAC over name, timestamp and payload, and encodes the whole again; opening undoes these
 * steps in reverse. Opening checks the MAC before it parses the timestamp or decodes the payload,
 * so those steps see only bytes that the holder of the key signed.
 */
#include "platform/gob/secure_cookie.h"

#include <charconv>
#include <optional>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "platform/text/text.h"

namespace vexmor::gob {
namespace {

// Go's base64.URLEncoding: the URL-safe alphabet, padded.
std::string URLEncode(std::string_view s) {
  std::string out = text::Base64Encode(s);
  for (char& c : out) {
    // Only these two characters differ between the alphabets; length and padding stay the same.
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

std::optional<std::string> URLDecode(std::string_view s) {
  std::string standard(s);
  for (char& c : standard) {
    // Without this check "ab+/" would decode to the same bytes as "ab-_", and one value would have
    // two spellings.
    if (c == '+' || c == '/') return std::nullopt;
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  return text::Base64Decode(standard);
}

// Returns the raw 32 bytes of HMAC-SHA-256, not hex.
std::string Mac(std::string_view key, std::string_view message) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), out, &len);
  return std::string(reinterpret_cast<const char*>(out), len);
}

}  // namespace

Result<std::string> OpenSecureCookie(std::string_view hash_key, std::string_view name, std::string_view value,
                                     int64_t now_unix, const SecureCookieOptions& options) {
  if (hash_key.empty()) return Fail(ErrNoHashKey);
  // Checked before decoding, so an overlong value costs no further work.
  if (options.max_length != 0 && value.size() > options.max_length) return Fail(ErrCookieTooLong);
  auto decoded = URLDecode(value);
  if (!decoded) return Fail(ErrCookieMalformed);
  // "timestamp|payload|mac": the MAC is raw bytes and may hold "|", so split at the first two only.
  const std::string_view b = *decoded;
  // b points into decoded, which must outlive every view taken from it. For "10|ab|M" first is 2
  // and second is 5: the signed part is "10|ab" and the payload "ab".
  const size_t first = b.find('|');
  const size_t second = first == std::string_view::npos ? first : b.find('|', first + 1);
  if (second == std::string_view::npos) return Fail(ErrCookieMacInvalid);
  const std::string expected = Mac(hash_key, std::string(name) + "|" + std::string(b.substr(0, second)));
  const std::string_view mac = b.substr(second + 1);
  // The sizes must match first, because CRYPTO_memcmp reads the same number of bytes from both
  // sides. Its running time does not depend on where they differ.
  if (mac.size() != expected.size() || CRYPTO_memcmp(mac.data(), expected.data(), mac.size()) != 0) {
    return Fail(ErrCookieMacInvalid);
  }
  const std::string_view stamp = b.substr(0, first);
  int64_t t = 0;
  const auto [end, ec] = std::from_chars(stamp.data(), stamp.data() + stamp.size(), t);
  // from_chars stops at the first character that is not part of the number, so the test on end
  // refuses a stamp such as "12x".
  if (ec != std::errc() || end != stamp.data() + stamp.size() || stamp.empty()) {
    return Fail(errors::Wrap(ErrCookieMalformed, "invalid timestamp"));
  }
  // A value of exactly the maximum age still opens.
  if (options.max_age_seconds != 0 && t < now_unix - options.max_age_seconds) return Fail(ErrCookieExpired);
  auto payload = URLDecode(b.substr(first + 1, second - first - 1));
  if (!payload) return Fail(ErrCookieMalformed);
  return std::move(*payload);
}

Result<std::string> SealSecureCookie(std::string_view hash_key, std::string_view name, std::string_view serialized,
                                     int64_t timestamp_unix, const SecureCookieOptions& options) {
  if (hash_key.empty()) return Fail(ErrNoHashKey);
  const std::string signed_part = std::to_string(timestamp_unix) + "|" + URLEncode(serialized);
  const std::string value = URLEncode(signed_part + "|" + Mac(hash_key, std::string(name) + "|" + signed_part));
  // The length is known only after both encodings, each of which adds about a third.
  if (options.max_length != 0 && value.size() > options.max_length) return Fail(ErrCookieTooLong);
  return value;
}

}  // namespace vexmor::gob
