#pragma once
// Azure Storage Shared Key authorisation: the "Authorization: SharedKey account:signature" header
// of a request to the Blob service, from the published string-to-sign. The caller gives the request
// in the form it will send it; nothing here touches the network, and the key leaves this module only
// inside signatures.

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errors/errors.h"

namespace vexmor::azure {

using Time = std::chrono::system_clock::time_point;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// The service version that requests and signatures name ("x-ms-version", "sv").
inline constexpr std::string_view kServiceVersion = "2021-12-02";

// An account and its key, decoded from the base64 text Azure hands out.
class SharedKeyCredential {
 public:
  // Fails with "decode account key: ..." when key is not standard base64 or is empty.
  static Result<SharedKeyCredential> New(std::string account, std::string_view base64_key);

  const std::string& AccountName() const { return account_; }
  // Base64 of HMAC-SHA256(key, text).
  std::string ComputeHMAC(std::string_view text) const;

 private:
  SharedKeyCredential(std::string account, std::string key) : account_(std::move(account)), key_(std::move(key)) {}
  std::string account_;
  std::string key_;  // raw bytes
};

// A request as it goes out. `path` is the escaped path exactly as sent (for a path-style endpoint
// it begins with the account); `query` holds decoded names and values; `headers` every header that
// will be sent (names in any case).
struct SharedKeyRequest {
  std::string method;
  std::string path;
  Pairs query;
  Pairs headers;
};

// The string-to-sign of the current service versions, exposed for checks against an oracle.
std::string SharedKeyStringToSign(const SharedKeyRequest& req, std::string_view account);
// "SharedKey account:signature".
std::string SharedKeyAuthorization(const SharedKeyRequest& req, const SharedKeyCredential& cred);

// "Mon, 02 Jan 2006 15:04:05 GMT", the form of "x-ms-date".
std::string HTTPDate(Time t);
// "2006-01-02T15:04:05Z", the form of SAS times and delegation-key times.
std::string ISO8601Seconds(Time t);

}  // namespace vexmor::azure
