#pragma once
// The wire of the object storage clients (S3, Azure): requests as their signers build them, sent
// through the system's HTTP client, and answers whose body streams to the caller as it arrives, so
// that object reads are never held whole.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/block/reader.h"
#include "pkg/block/walker.h"
#include "platform/context/context.h"
#include "platform/httpclient/http.h"

namespace vexmor::block::httpwire {

struct HttpRequest {
  std::string method;
  std::string url;  // scheme, authority, escaped path and query, sent exactly as written
  std::vector<std::pair<std::string, std::string>> headers;
  Reader* body = nullptr;  // streamed body, when not null; body_length bytes of it are sent
  int64_t body_length = 0;
  std::optional<std::string> body_bytes;  // in-memory body, used when body is null
  // A borrowed in-memory body, used when body is null and body_bytes absent; the bytes must outlive
  // the exchange. Sent without a copy and resent when the transport must.
  std::optional<std::string_view> body_view;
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

// Parses the time forms of storage answers: RFC 1123 ("Date", "Last-Modified") and ISO 8601 (XML).
std::optional<Time> ParseHTTPTime(const std::string& text);

// How long a transfer may go without moving a byte, either way, before it fails with
// httpclient::ErrTimeout, when the settings name no other time.
inline constexpr std::chrono::seconds kDefaultStallTimeout{30};

// The pooled HTTP client of the storage clients: redirects are answers (S3 names the right region
// in them), TLS peers are verified unless skip_verify (test set-ups only). A peer that stops sending
// or reading for stall_timeout (at least a second) fails the request or the body read in progress
// with httpclient::ErrTimeout, so that no caller waits on a dead connection forever.
std::shared_ptr<httpclient::Doer> NewHTTPClient(bool skip_verify,
                                                std::chrono::nanoseconds stall_timeout = kDefaultStallTimeout);

// Sends req through http and returns once the answer's headers are in. The exchange ends when ctx
// ends.
Result<std::unique_ptr<HttpResponse>> Send(httpclient::Doer& http, const Context& ctx, const HttpRequest& req);

}  // namespace vexmor::block::httpwire
