#pragma once
// How the server collects a handler's answer and puts it on the wire. Internal to the server.

#include <string>
#include <string_view>

#include "pkg/httputil/handler.h"

namespace vexmor::httputil {

// Collects the answer of one handler call; it is sent once the handler returns.
class BufferedResponseWriter final : public ResponseWriter {
 public:
  Headers& Header() override { return headers_; }
  void WriteHeader(int status_code) override;
  Result<size_t> Write(std::string_view bytes) override;

  // The status and header fields as the handler fixed them (200 and the current fields when it
  // wrote nothing), and the body.
  int Status() const { return status_ == 0 ? 200 : status_; }
  const Headers& SentHeaders() const { return status_ == 0 ? headers_ : sent_headers_; }
  const std::string& Body() const { return body_; }

 private:
  Headers headers_;
  Headers sent_headers_;
  int status_ = 0;
  std::string body_;
};

struct SerializeOptions {
  bool head = false;        // the request was HEAD: the length is told, the body not sent
  bool keep_alive = false;  // the connection stays open after this answer
  bool http10 = false;      // the client spoke HTTP/1.0, so keeping alive must be said
};

// The answer as bytes: status line, the handler's fields (a "Content-Type" of plain text added to
// a body that has none; "Content-Length" and "Connection" are the server's; a field whose name or
// value could split the header is left out), and the body.
std::string SerializeResponse(const BufferedResponseWriter& w, const SerializeOptions& options);
// The server's own plain-text refusal ("431 Request Header Fields Too Large"), closing.
std::string SerializeRefusal(int status);

}  // namespace vexmor::httputil
