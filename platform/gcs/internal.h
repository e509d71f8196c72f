#pragma once
// The wire helpers that the client's files share; not part of the package's interface.

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/gcs/client.h"

namespace vexmor::gcs {

struct Client::Impl {
  ClientOptions options;
  std::shared_ptr<httpclient::Doer> http;

  // Endpoint + "/storage/v1/b/<bucket>/o" and, when object is given, "/<object>", each escaped as
  // one segment.
  std::string ObjectsURL(std::string_view bucket) const;
  std::string ObjectURL(std::string_view bucket, std::string_view object) const;
  std::string UploadURL(std::string_view bucket) const;

  // Sends one request; `authorize` adds the bearer token. With `retry`, answers and failures that
  // the retry options call passing are tried again (the body rewound) while the back-off allows;
  // otherwise, and once it does not, the answer is returned whatever its status. `attempts`, when
  // given, receives the number of requests sent.
  Result<httpclient::ResponsePtr> Send(const Context& ctx, std::string method, const std::string& url,
                                       httpclient::Header header, std::shared_ptr<httpclient::BodyReader> body,
                                       bool retry, bool authorize = true, int* attempts = nullptr);
  // Send, then the answer's JSON body when the status is one of 200, 201; any other status
  // becomes an error (ErrObjectNotExist for 404 with an object, else ErrServiceError).
  Result<nlohmann::json> Call(const Context& ctx, std::string method, const std::string& url, httpclient::Header header,
                              std::shared_ptr<httpclient::BodyReader> body, std::string_view what, bool retry,
                              bool authorize = true, int* attempts = nullptr);
  // The RSA-SHA256 signature of data by the service account, made by the IAM credentials service.
  Result<std::string> SignBlob(const Context& ctx, const std::string& account, std::string_view data);
  // Whether a write with this precondition may be repeated.
  bool RetryWrite(const std::optional<int64_t>& if_generation_match) const {
    return if_generation_match.has_value() || options.Retry.AlwaysRetryWrites;
  }
};

// The waits between attempts of one operation.
class Backoff {
 public:
  Backoff(const RetryOptions& options, const Context& ctx);
  // Waits before the next attempt. False, at once, when that attempt would start after the
  // caller's deadline or the options' limit, or when ctx ends during the wait.
  bool Wait();

 private:
  const RetryOptions& options_;
  const Context& ctx_;
  const std::chrono::steady_clock::time_point start_;
  std::chrono::nanoseconds limit_;
};

// The answers after which a request is tried again: 408, 429 and 5xx.
bool RetryableStatus(int status);
// A failure that kept an answer from arriving and that another attempt may not meet: not one of a
// request that cannot be sent, a certificate that does not verify, or the caller's context ending.
bool RetryableFailure(const Context& ctx, const Error& err);

// Drops an answer that is not used: its body is read (a little) and closed, so the connection can
// be kept.
void Discard(httpclient::Response& rsp);

// Adds the headers of a customer-supplied key; prefix "x-goog-encryption-" for the object
// written or read, "x-goog-copy-source-encryption-" for a copy's source.
Error AddKeyHeaders(httpclient::Header& header, const EncryptionKey& key, std::string_view prefix);

// The error of an answer that is not a success, with the service's message; reads (at most 64 KiB
// of) and closes the body.
Error ErrorFromResponse(httpclient::Response& rsp, std::string_view what);

// Reads a JSON answer of at most max_bytes and closes it.
Result<nlohmann::json> ReadJSON(httpclient::Response& rsp, size_t max_bytes);

Result<ObjectAttrs> ParseObject(const nlohmann::json& j);

// "a=b&c=d" from decoded pairs, each part query-escaped; empty values are skipped.
std::string Query(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace vexmor::gcs
