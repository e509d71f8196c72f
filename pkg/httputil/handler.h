#pragma once
// Handlers and middlewares: how code answers an HTTP request, independent of the server.
//
// A Handler is called once per request, on a thread of the server's, possibly on many threads at
// once. It answers through the ResponseWriter: header fields first, then the status, then the
// body. A Middleware wraps a handler in another one; a chain of them is built once, at start-up.

#include <functional>
#include <string>
#include <string_view>

#include "pkg/httputil/request.h"

namespace vexmor::httputil {

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The answer's header fields. Changes made after the status is written are not sent.
  virtual Headers& Header() = 0;
  // Sets the status. Only the first status counts; a later one is ignored.
  virtual void WriteHeader(int status_code) = 0;
  // Appends body bytes, writing status 200 first when no status was written. Returns the number of
  // bytes taken, or why they could not be.
  virtual Result<size_t> Write(std::string_view bytes) = 0;
};

using Handler = std::function<void(ResponseWriter&, const Request&)>;
using Middleware = std::function<Handler(Handler)>;

// The plain-text error answer: "Content-Type" "text/plain; charset=utf-8", "X-Content-Type-Options"
// "nosniff", the status, and text followed by a line feed.
void WritePlainError(ResponseWriter& w, std::string_view text, int status_code);

// 404 with the plain-text answer "404 page not found".
void NotFound(ResponseWriter& w, const Request& r);

}  // namespace vexmor::httputil
