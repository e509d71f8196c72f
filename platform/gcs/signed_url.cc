/*
 * Builds time-limited URLs that carry their own authorization for one method on a bucket or
 * object. SignedURLV4 checks the options, assembles the query and passes it through
 * CanonicalRequestV4 and StringToSignV4; the result is signed with the local key or the SignBytes
 * callback. Nothing is kept between calls, and the current time comes in as an argument.
 */
#include "platform/gcs/signed_url.h"

#include <algorithm>

#include <fmt/format.h>

#include "platform/aws/sigv4.h"

namespace vexmor::gcs {

namespace {

Error OptionsError(std::string_view why) {
  return errors::WithCauses(fmt::format("storage: {}", why), {ErrSignedURLOptions});
}

std::string HexOf(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned type matters: a signed byte above 127 would shift to a negative index. 0xAF gives
  // 'a' (10) and 'f' (15).
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

}  // namespace

// The percent-encoding of the canonical URI and query is the RFC 3986 one that SigV4 also uses.
std::string CanonicalRequestV4(std::string_view method, std::string_view canonical_uri,
                               std::string_view canonical_query, std::string_view host) {
  // The empty line closes the header block, and the second "host" lists the signed headers.
  // UNSIGNED-PAYLOAD stands where a body hash would, so the signature does not bind the body.
  return fmt::format("{}\n{}\n{}\nhost:{}\n\nhost\nUNSIGNED-PAYLOAD", method, canonical_uri, canonical_query, host);
}

std::string StringToSignV4(std::string_view timestamp, std::string_view scope, std::string_view canonical_request) {
  return fmt::format("GOOG4-RSA-SHA256\n{}\n{}\n{}", timestamp, scope, aws::Sha256Hex(canonical_request));
}

Result<std::string> SignedURLV4(std::string_view bucket, std::string_view object, const SignedURLOptions& opts,
                                Time now) {
  if (opts.GoogleAccessID.empty()) return Fail(OptionsError("missing required GoogleAccessID"));
  if (opts.PrivateKeyPEM.empty() && !opts.SignBytes) return Fail(OptionsError("missing required PrivateKey"));
  if (bucket.empty()) return Fail(OptionsError("missing required bucket"));
  if (opts.Method.empty()) return Fail(OptionsError("missing required method"));
  // Truncates to whole seconds: 900.7 s ahead is signed as 900, while 0.4 s becomes 0 and is
  // refused as not in the future.
  const auto expires = std::chrono::duration_cast<std::chrono::seconds>(opts.Expires - now);
  if (expires <= std::chrono::seconds::zero()) return Fail(OptionsError("expires must be in the future"));
  if (expires > kMaxSignedURLExpiry) return Fail(OptionsError("expires must be within seven days from now"));

  const std::string timestamp = aws::AmzDate(now);
  const std::string scope = fmt::format("{}/auto/storage/goog4_request", aws::ShortDate(now));
  std::string canonical_uri = "/" + aws::URIEncode(bucket, false);
  if (!object.empty()) canonical_uri += "/" + aws::URIEncode(object, true);

  std::vector<std::pair<std::string, std::string>> query{
      {"X-Goog-Algorithm", "GOOG4-RSA-SHA256"},
      {"X-Goog-Credential", opts.GoogleAccessID + "/" + scope},
      {"X-Goog-Date", timestamp},
      {"X-Goog-Expires", std::to_string(expires.count())},
      {"X-Goog-SignedHeaders", "host"},
  };
  query.insert(query.end(), opts.QueryParameters.begin(), opts.QueryParameters.end());
  std::vector<std::pair<std::string, std::string>> encoded;
  for (const auto& [name, value] : query)
    encoded.emplace_back(aws::URIEncode(name, false), aws::URIEncode(value, false));
  // Sorting comes after encoding because the order can differ: "a-b" sorts before "a:b" as plain
  // text, but "a%3Ab" sorts before "a-b".
  std::ranges::sort(encoded);
  std::string canonical_query;
  for (const auto& [name, value] : encoded) {
    if (!canonical_query.empty()) canonical_query += '&';
    canonical_query += name + "=" + value;
  }

  const std::string string_to_sign =
      StringToSignV4(timestamp, scope, CanonicalRequestV4(opts.Method, canonical_uri, canonical_query, opts.Hostname));
  auto signature =
      opts.PrivateKeyPEM.empty() ? opts.SignBytes(string_to_sign) : SignRS256(opts.PrivateKeyPEM, string_to_sign);
  if (!signature) return Fail(signature.error());
  // The URI and query are the very strings that were signed, since any difference would invalidate
  // the signature. The signature itself follows them, as it cannot cover itself.
  return fmt::format("{}://{}{}?{}&X-Goog-Signature={}", opts.Scheme, opts.Hostname, canonical_uri, canonical_query,
                     HexOf(*signature));
}

}  // namespace vexmor::gcs
