#pragma once
// V4 signed URLs of Google Cloud Storage (algorithm GOOG4-RSA-SHA256), in path style:
// scheme://host/bucket/object?X-Goog-...&X-Goog-Signature=..., signed with a service account's
// RSA key. The URL is a bearer credential until it expires: callers hand it out and never log it.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/gcs/auth.h"

namespace vexmor::gcs {

// The service accepts no signed URL valid for longer than seven days.
inline constexpr std::chrono::seconds kMaxSignedURLExpiry{7 * 24 * 3600};

inline const Error ErrSignedURLOptions = errors::New("storage: invalid signed URL options");

struct SignedURLOptions {
  std::string GoogleAccessID;  // the signing account's e-mail
  std::string PrivateKeyPEM;
  // Signs with RSA-SHA256 for the account when PrivateKeyPEM is empty (a signing service).
  std::function<Result<std::string>(std::string_view)> SignBytes{};
  std::string Method = "GET";
  Time Expires{};
  // Extra query parameters (decoded), covered by the signature.
  std::vector<std::pair<std::string, std::string>> QueryParameters{};
  std::string Scheme = "https";
  std::string Hostname = "storage.googleapis.com";  // host[:port], the one signed header
};

// The signed URL for object in bucket as of now. Fails with ErrSignedURLOptions when the access
// id, the key (and SignBytes), bucket or method is missing, or when Expires is not after now or more than seven days
// after it; and when the key cannot sign.
Result<std::string> SignedURLV4(std::string_view bucket, std::string_view object, const SignedURLOptions& opts,
                                Time now);

// The steps, exposed so that tests can check each against an independent implementation.
std::string CanonicalRequestV4(std::string_view method, std::string_view canonical_uri,
                               std::string_view canonical_query, std::string_view host);
std::string StringToSignV4(std::string_view timestamp, std::string_view scope, std::string_view canonical_request);

}  // namespace vexmor::gcs
