#pragma once
// The S3 client's wire: one HTTP exchange over libcurl whose answer body is streamed to the
// caller as it arrives, so that object reads are never held whole. Kept out of every other header
// so that curl.h reaches one translation unit only.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/block/reader.h"
#include "platform/context/context.h"

namespace vexmor::block::s3 {

struct HttpRequest {
  std::string method;
  std::string url;  // scheme, authority, escaped path and query, sent exactly as written
  std::vector<std::pair<std::string, std::string>> headers;
  Reader* body = nullptr;  // streamed body, when not null; body_length bytes of it are sent
  int64_t body_length = 0;
  std::optional<std::string> body_bytes;  // in-memory body, used when body is null
};

struct TransportOptions {
  bool skip_verify = false;  // test set-ups only: accept any TLS certificate
};

// An answer whose status line and headers have arrived; the body is read through Read.
class HttpResponse : public Reader {
 public:
  int status_code = 0;
  std::string status;                          // reason phrase, "Not Found"
  std::map<std::string, std::string> headers;  // lower-case names, last value kept
  std::string Header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// Sends req and returns once the answer's headers are in. Only http and https are spoken; a
// header value with CR or LF is refused. The exchange ends when ctx ends.
Result<std::unique_ptr<HttpResponse>> Send(const Context& ctx, const HttpRequest& req, const TransportOptions& opts);

}  // namespace vexmor::block::s3
