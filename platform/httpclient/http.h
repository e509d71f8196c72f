#pragma once
// HTTP messages as every client of the system sees them, and the one interface that sends them.
// A caller builds a Request and hands it to a Doer; whatever the doer is (the pooled libcurl client,
// a buffering or retrying decorator, a test's recorder) it returns one Response per request. Kept
// free of libcurl so that it can sit in widely included headers.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/context/context.h"
#include "platform/errors/errors.h"
#include "platform/httpclient/url.h"

namespace vexmor::httpclient {

// "content-type" -> "Content-Type". Names with characters outside the token set stay as given.
std::string CanonicalHeaderKey(std::string_view name);

// Whether a header's value is a secret that must never reach a log line: its name (any case)
// contains "auth", "cookie", "token", "secret", "passw", "key", "session", "credential" or
// "signature". That covers Authorization, Proxy-Authorization, Cookie, Set-Cookie, X-Api-Key,
// X-Auth-Token and X-Amz-Security-Token, and errs towards hiding a harmless value over showing a
// secret one.
bool IsSecretHeader(std::string_view name);
// The value as a log line may show it: "xxxxx" for a secret header, keeping only a well-known
// authorization scheme ("Basic xxxxx", "Bearer xxxxx") so that a reader still sees how the caller
// authenticated; any other value unchanged.
std::string RedactHeaderValue(std::string_view name, std::string_view value);

// Header fields in the order they were added. Names are stored canonicalised and matched without
// regard to case.
class Header {
 public:
  // Replaces every value of name with value.
  void Set(std::string_view name, std::string value);
  // Adds one more value under name.
  void Add(std::string_view name, std::string value);
  void Del(std::string_view name);
  // The first value of name, or "" when it has none.
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& Entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

// A readable byte stream: a request body or a response body.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Reads up to size bytes into buf; 0 means the end of the stream.
  virtual Result<size_t> Read(char* buf, size_t size) = 0;
  // Releases the stream; reads after Close fail. Idempotent.
  virtual void Close() {}
  // The number of bytes a fresh read yields, when known before reading (sent as Content-Length).
  virtual std::optional<int64_t> Length() const { return std::nullopt; }
  // Starts the stream again from its first byte, for a transport that resends a request. Returns
  // false when the stream cannot do so.
  virtual bool Rewind() { return false; }
};

// An in-memory body: known length, rewindable.
std::shared_ptr<BodyReader> BytesBody(std::string bytes);

// Reads body to its end and closes it, on every path. A null body reads as empty. A body longer
// than limit fails with "the body is larger than <limit> bytes" once that much has been read, so
// that a peer cannot make the reader hold more.
Result<std::string> ReadAllAndClose(BodyReader* body, size_t limit = SIZE_MAX);

struct Request {
  std::string method;
  URL url;
  Header header;
  // Null for a request without a body.
  std::shared_ptr<BodyReader> body;
  // Cancellation and deadline of the exchange. Builders leave Background(); the calls replace it
  // with the caller's context.
  Context ctx;
};

struct Response {
  // The status line's text without the protocol: "404 Not Found".
  std::string status;
  int status_code = 0;
  Header header;
  // Belongs to whoever holds the response: read it and close it. May be null.
  std::shared_ptr<BodyReader> body;
};
using ResponsePtr = std::shared_ptr<Response>;

// The status line text of rsp ("404 Not Found"), or "" without a response.
inline std::string StatusOf(const Response* rsp) { return rsp != nullptr ? rsp->status : std::string(); }
// The status code of rsp, or 0 without a response.
inline int StatusCodeOf(const Response* rsp) { return rsp != nullptr ? rsp->status_code : 0; }

// Sends one request and returns its answer, whatever the status, or the failure that kept an
// answer from arriving. Must be safe for concurrent use. Implementations end the exchange when the
// request's context ends and then fail with an error that wraps the context's error.
class Doer {
 public:
  virtual ~Doer() = default;
  virtual Result<ResponsePtr> Do(Request req) = 0;
};

// The standard reason phrase of an HTTP status code ("Not Found"), or "" for an unknown code.
std::string_view StatusText(int code);

}  // namespace vexmor::httpclient
