/*
 * Builds the Authorization value for one request: the date is formatted, joined with the verb and
 * resource into a canonical text, signed with the decoded key, and the whole token is then
 * percent-encoded. The caller must send the same date string in x-ms-date that it passes to
 * Authorization, since the signature covers it.
 */
#include "platform/cosmos/auth.h"

#include <algorithm>
#include <cctype>
#include <ctime>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "platform/text/text.h"

namespace vexmor::cosmos {

namespace {

// Every byte but the unreserved ones as %XX, as the service's clients encode the header.
std::string URLEncode(std::string_view s) {
  std::string out;
  // The worst case is three characters for each byte, as in "+" becoming "%2B".
  out.reserve(s.size() * 3);
  // Unsigned, because std::isalnum is undefined for negative values and the hex form needs 00 to
  // FF.
  for (unsigned char c : s) {
    if (std::isalnum(c) != 0 || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace

std::string FormatDate(Time t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // Fractions of a second are already gone here. The name tables below are used so that the
  // process locale cannot change the text; tm_wday counts from Sunday as 0 and tm_mon from January
  // as 0.
  gmtime_r(&secs, &tm);
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                     tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string StringToSign(std::string_view verb, std::string_view resource_type, std::string_view resource_link,
                         std::string_view date) {
  // The date is lowered only in the signed text, so one FormatDate result serves both header and
  // signature. The last newline ends an empty fifth field.
  return fmt::format("{}\n{}\n{}\n{}\n\n", text::ToLowerASCII(verb), text::ToLowerASCII(resource_type), resource_link,
                     text::ToLowerASCII(date));
}

Result<KeyCredential> KeyCredential::New(std::string_view key) {
  if (key.empty()) return Fail(errors::New("the account key is empty"));
  auto decoded = text::Base64Decode(key);
  // Text that decodes to no bytes is refused too, so a credential from New starts with a non-empty
  // key.
  if (!decoded || decoded->empty()) return Fail(errors::New("the account key is not base64 text"));
  return KeyCredential(*std::move(decoded));
}

KeyCredential::~KeyCredential() {
  // A plain memset before destruction could be optimized away; OPENSSL_cleanse is not.
  if (!key_.empty()) OPENSSL_cleanse(key_.data(), key_.size());
}

std::string KeyCredential::Signature(std::string_view verb, std::string_view resource_type,
                                     std::string_view resource_link, std::string_view date) const {
  const std::string payload = StringToSign(verb, resource_type, resource_link, date);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()), reinterpret_cast<const unsigned char*>(payload.data()),
       payload.size(), mac, &mac_len);
  // The MAC is 32 raw bytes that may include zeros, so its length is passed explicitly; the base64
  // text has 44 characters.
  return text::Base64Encode(std::string_view(reinterpret_cast<const char*>(mac), mac_len));
}

std::string KeyCredential::Authorization(std::string_view verb, std::string_view resource_type,
                                         std::string_view resource_link, std::string_view date) const {
  return URLEncode("type=master&ver=1.0&sig=" + Signature(verb, resource_type, resource_link, date));
}

}  // namespace vexmor::cosmos
