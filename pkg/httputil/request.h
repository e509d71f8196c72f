#pragma once
// An incoming HTTP request as handlers and middlewares see it, independent of the server that
// received it. This is the seam between the HTTP server and everything that answers requests.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/context/context.h"
#include "platform/errors/errors.h"

namespace vexmor::httputil {

// Header fields in arrival order; names compare without regard to case.
using Headers = std::vector<std::pair<std::string, std::string>>;

// The first value of the named header, or nullopt.
std::optional<std::string_view> HeaderValue(const Headers& headers, std::string_view name);
// Replaces every value of the named header with value (appended at the end when it had none).
void SetHeader(Headers& headers, std::string_view name, std::string value);

// A request body, read once from the front. Copies of a Request share one Body, so a middleware
// that replaces it (to watch what the handler reads) affects only the requests it passes on.
class Body {
 public:
  virtual ~Body() = default;
  // Reads up to size bytes into buf; 0 means the end of the body.
  virtual Result<size_t> Read(char* buf, size_t size) = 0;
  // Releases the body; reads after Close return 0. Idempotent.
  virtual void Close() {}
};

// A body over bytes already in memory.
std::shared_ptr<Body> StringBody(std::string bytes);
// Reads body to its end; a null body reads as empty.
Result<std::string> ReadAll(Body* body);

// A body longer than the reader's limit, or than the server takes (which then answers 413 itself).
inline const Error ErrBodyTooLarge = errors::New("request body too large");
// A body that breaks its framing or ends early (the server then answers 400 itself, when the
// client is still there), and one that did not arrive in time (the server answers 408). Both end
// the connection.
inline const Error ErrBodyMalformed = errors::New("malformed request body");
inline const Error ErrBodyTimeout = errors::New("request body not received in time");
// Reads body to its end when it holds at most limit bytes; a longer body fails with
// ErrBodyTooLarge once limit + 1 bytes have been read, so no more than that is ever read or held.
// A null body reads as empty.
Result<std::string> ReadAtMost(Body* body, size_t limit);

struct Request {
  std::string method{};
  std::string target{};       // raw request target: path and query
  std::string remote_addr{};  // the direct peer, "host:port"
  Headers headers{};
  // Values (log fields, request id, audit record, route parameters) and cancellation; a child of
  // the server's context, so it ends when the server is torn down.
  Context context{};
  std::string host{};            // the Host header's value
  std::shared_ptr<Body> body{};  // never null when made by the server

  // The target without its query.
  std::string_view Path() const { return std::string_view(target).substr(0, target.find('?')); }
};

}  // namespace vexmor::httputil
