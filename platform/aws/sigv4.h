#pragma once
// AWS Signature Version 4: the signed Authorization header and pre-signed query strings of
// requests to AWS services (S3 among them), from the public algorithm. The caller gives the
// request in the form it will send it; nothing here touches the network. Secrets never leave this
// module except inside the signature itself.

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vexmor::aws {

using Time = std::chrono::system_clock::time_point;

struct Credentials {
  std::string AccessKeyID;
  std::string SecretAccessKey;
  std::string SessionToken;  // empty for long-term keys
};

// The hex SHA-256 of an empty body, and the marker that signs a body without hashing it.
inline constexpr std::string_view kEmptyPayloadHash =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
inline constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";

using Pairs = std::vector<std::pair<std::string, std::string>>;

// A request as it goes out. `path` is the escaped path exactly as sent (S3 signs it as is; other
// services normalise nothing here either, which is what their clients send). `query` holds the
// decoded names and values; `headers` the headers to sign, "host" included.
struct SigningRequest {
  std::string method;
  std::string path;
  Pairs query;
  Pairs headers;
  std::string payload_hash;  // hex SHA-256 of the body, or kUnsignedPayload
};

struct Scope {
  std::string region;
  std::string service;
  Time time;
};

// Percent-encoding by the SigV4 rules: unreserved characters (A-Z a-z 0-9 - _ . ~) stay, every
// other byte becomes %XY in upper case; "/" stays only when keep_slash is set.
std::string URIEncode(std::string_view s, bool keep_slash);

// Lower-case hex SHA-256 of data, the payload hash of an in-memory body.
std::string Sha256Hex(std::string_view data);

// The steps, exposed so that each can be checked against published intermediate values.
std::string CanonicalRequest(const SigningRequest& req);
std::string StringToSign(const SigningRequest& req, const Scope& scope);
// Hex of the derived signing key.
std::string SigningKeyHex(std::string_view secret, const Scope& scope);
std::string Signature(const SigningRequest& req, const Scope& scope, const Credentials& creds);

// "20150830T123600Z" and "20150830".
std::string AmzDate(Time t);
std::string ShortDate(Time t);

// Adds "x-amz-date", "x-amz-content-sha256" (for S3) and "x-amz-security-token" (with a session
// token) to req.headers and returns the value of the Authorization header.
std::string SignHeaders(SigningRequest& req, const Scope& scope, const Credentials& creds, bool content_sha256_header);

// Adds the X-Amz-* parameters of a pre-signed URL valid for `expires` to req.query (host must be
// the only header that the URL's user will send unchanged) and returns the full escaped query text,
// the signature last.
std::string PresignQuery(SigningRequest& req, const Scope& scope, const Credentials& creds,
                         std::chrono::seconds expires);

}  // namespace vexmor::aws
