/*
 * Computes AWS Signature Version 4 signatures, returned either as an Authorization header value
 * (SignHeaders) or inside a query string (PresignQuery). Both first add their own fields to the
 * request and then call Signature, which hashes the canonical request into a string to sign and
 * runs an HMAC over it with a key derived from the secret. One Scope must serve all the steps,
 * because its time goes into the date field, the credential scope and the key.
 */
#include "platform/aws/sigv4.h"

#include <algorithm>
#include <cctype>
#include <ctime>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include "platform/text/text.h"

namespace vexmor::aws {

namespace {

constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256";

// Digits are lower case, as the signature and hashes need; URIEncode has its own upper-case table,
// so the two cannot share one.
std::string Hex(const unsigned char* data, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0xf];
  }
  return out;
}

// Returns the 32 raw bytes, not hex, since SigningKey feeds each result in as the next key. They
// may include zero bytes, hence the explicit length.
std::string Hmac(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &len);
  return std::string(reinterpret_cast<const char*>(out), len);
}

// Header values are signed trimmed, with inner runs of blanks collapsed to one.
std::string TrimAll(std::string_view v) {
  std::string out;
  bool blank = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      // Leading blanks leave the flag false because out is still empty, and trailing ones set it
      // with no character left to write the space: "  a   b " gives "a b".
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

std::string CredentialScope(const Scope& scope) {
  return fmt::format("{}/{}/{}/aws4_request", ShortDate(scope.time), scope.region, scope.service);
}

// Lower-cased names sorted, values of one name joined with ",".
Pairs CanonicalHeaders(const Pairs& headers) {
  Pairs sorted;
  for (const auto& [name, value] : headers) sorted.emplace_back(text::ToLowerASCII(name), TrimAll(value));
  // The sort must be stable so that values of one name keep their given order: X-A: 1 followed by
  // x-a: 2 merges into "1,2".
  std::ranges::stable_sort(sorted, {}, &std::pair<std::string, std::string>::first);
  Pairs merged;
  for (auto& [name, value] : sorted) {
    if (!merged.empty() && merged.back().first == name) {
      merged.back().second += "," + value;
    } else {
      merged.emplace_back(std::move(name), std::move(value));
    }
  }
  return merged;
}

std::string SignedHeaders(const Pairs& canonical) {
  std::string out;
  for (const auto& [name, value] : canonical) {
    if (!out.empty()) out += ';';
    out += name;
  }
  return out;
}

std::string CanonicalQuery(const Pairs& query) {
  std::vector<std::pair<std::string, std::string>> encoded;
  // Encoding comes before sorting because the order is that of the encoded text: "-" sorts before
  // ":", but after its encoded form "%3A".
  for (const auto& [name, value] : query) encoded.emplace_back(URIEncode(name, false), URIEncode(value, false));
  std::ranges::sort(encoded);
  std::string out;
  for (const auto& [name, value] : encoded) {
    if (!out.empty()) out += '&';
    out += name + "=" + value;
  }
  return out;
}

std::string FormatTime(Time t, const char* format) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // UTC is required, since AmzDate writes a literal "Z" after the time.
  gmtime_r(&tt, &tm);
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

}  // namespace

// The unsigned char keeps bytes from 0x80 up valid for isalnum and as table indexes. A space
// becomes "%20", not "+"; "a/b" becomes "a%2Fb" unless keep_slash is set.
std::string URIEncode(std::string_view s, bool keep_slash) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || (keep_slash && c == '/')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kDigits[c >> 4];
      out += kDigits[c & 0xf];
    }
  }
  return out;
}

std::string Sha256Hex(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return Hex(digest, sizeof digest);
}

std::string AmzDate(Time t) { return FormatTime(t, "%Y%m%dT%H%M%SZ"); }
std::string ShortDate(Time t) { return FormatTime(t, "%Y%m%d"); }

std::string CanonicalRequest(const SigningRequest& req) {
  const Pairs headers = CanonicalHeaders(req.headers);
  // The path goes in as given, so the caller must have encoded it already; only an empty one is
  // replaced. payload_hash below is likewise taken as it is.
  std::string out = req.method + "\n" + (req.path.empty() ? "/" : req.path) + "\n" + CanonicalQuery(req.query) + "\n";
  for (const auto& [name, value] : headers) out += name + ":" + value + "\n";
  // Each header line has ended itself, so this newline makes the blank line that the format wants
  // after the headers.
  out += "\n" + SignedHeaders(headers) + "\n" + req.payload_hash;
  return out;
}

std::string StringToSign(const SigningRequest& req, const Scope& scope) {
  return fmt::format("{}\n{}\n{}\n{}", kAlgorithm, AmzDate(scope.time), CredentialScope(scope),
                     Sha256Hex(CanonicalRequest(req)));
}

namespace {
// Each step keys the next, so the result holds for one day, region and service only.
std::string SigningKey(std::string_view secret, const Scope& scope) {
  std::string key = Hmac("AWS4" + std::string(secret), ShortDate(scope.time));
  key = Hmac(key, scope.region);
  key = Hmac(key, scope.service);
  return Hmac(key, "aws4_request");
}
}  // namespace

std::string SigningKeyHex(std::string_view secret, const Scope& scope) {
  const std::string key = SigningKey(secret, scope);
  return Hex(reinterpret_cast<const unsigned char*>(key.data()), key.size());
}

std::string Signature(const SigningRequest& req, const Scope& scope, const Credentials& creds) {
  const std::string sig = Hmac(SigningKey(creds.SecretAccessKey, scope), StringToSign(req, scope));
  return Hex(reinterpret_cast<const unsigned char*>(sig.data()), sig.size());
}

// Headers to be covered must be in req before the call, and those added here must be sent too.
// Call it once per request: a second call would add x-amz-date again and the two values would be
// joined.
std::string SignHeaders(SigningRequest& req, const Scope& scope, const Credentials& creds, bool content_sha256_header) {
  req.headers.emplace_back("x-amz-date", AmzDate(scope.time));
  if (content_sha256_header) req.headers.emplace_back("x-amz-content-sha256", req.payload_hash);
  if (!creds.SessionToken.empty()) req.headers.emplace_back("x-amz-security-token", creds.SessionToken);
  return fmt::format("{} Credential={}/{}, SignedHeaders={}, Signature={}", kAlgorithm, creds.AccessKeyID,
                     CredentialScope(scope), SignedHeaders(CanonicalHeaders(req.headers)),
                     Signature(req, scope, creds));
}

std::string PresignQuery(SigningRequest& req, const Scope& scope, const Credentials& creds,
                         std::chrono::seconds expires) {
  req.query.emplace_back("X-Amz-Algorithm", std::string(kAlgorithm));
  req.query.emplace_back("X-Amz-Credential", creds.AccessKeyID + "/" + CredentialScope(scope));
  req.query.emplace_back("X-Amz-Date", AmzDate(scope.time));
  req.query.emplace_back("X-Amz-Expires", std::to_string(expires.count()));
  if (!creds.SessionToken.empty()) req.query.emplace_back("X-Amz-Security-Token", creds.SessionToken);
  // Comes from the headers already in req, so the sender must send those same headers with the
  // URL.
  req.query.emplace_back("X-Amz-SignedHeaders", SignedHeaders(CanonicalHeaders(req.headers)));
  const std::string signature = Signature(req, scope, creds);
  // The signature cannot cover itself, so it is appended after signing and is not put into
  // req.query.
  return CanonicalQuery(req.query) + "&X-Amz-Signature=" + signature;
}

}  // namespace vexmor::aws
