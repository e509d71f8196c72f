#pragma once
// Request logging with request ids, and the response writers that record what a handler sent.
//
// The logging middleware gives every request an id (kept in its context, sent back in a response
// header), puts the request's method, host and path into the context's log fields, and when the
// handler returns writes one line "HTTP call ended" with the status, size, duration and client.
// The level text "trace" (any case) selects trace mode, which also captures the first bytes of both
// bodies; any other text selects default mode and is the level of the line.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/httputil/handler.h"
#include "pkg/logging/logging.h"

namespace vexmor::httputil {

// Capacity of the trace-mode body recorders.
inline constexpr size_t kResponseBodyCaptureBytes = 157'286'400;  // 150 MiB
inline constexpr size_t kRequestBodyCaptureBytes = 52'428'800;    // 50 MiB
// A logged body shows at most this many of the captured bytes.
inline constexpr size_t kPresentedBodyBytes = 750;

// The request's id and a request carrying it: the id already in the request's context, else a new
// random (version 4) UUID in canonical form. Request headers are never consulted. Fails only when
// the system's random source does.
Result<std::pair<Request, std::string>> RequestID(const Request& r);
// The id that RequestID put into ctx, or "".
std::string RequestIDFromContext(const Context& ctx);

// A layer in front of the request log that rewrites the target (validation adds the query's
// defaults) records the target as received here, and the log's "path" shows that one.
Context WithReceivedTarget(const Context& ctx, std::string target);

// "X-Vexmor-Client", or "User-Agent" when that is empty or absent.
std::string GetRequestVexmorClient(const Request& r);

// request_id_header: response header that carries the id; fields: copied into each request's log
// fields (with audit_fields); level: see above; trace_request_headers: log the request's headers
// in trace mode; audit_fields: log the id, the configured fields, size and client.
Middleware LoggingMiddleware(std::string request_id_header, logging::Fields fields, std::string_view level,
                             bool trace_request_headers, bool audit_fields);
Middleware DefaultLoggingMiddleware(std::string request_id_header, logging::Fields fields, std::string level,
                                    bool trace_request_headers, bool audit_fields);
Middleware TracingMiddleware(std::string request_id_header, logging::Fields fields, bool trace_request_headers,
                             bool audit_fields);

// Keeps the first SizeBytes bytes written to it and drops the rest without notice.
class CappedBuffer {
 public:
  explicit CappedBuffer(size_t size_bytes) : SizeBytes(size_bytes) {}
  // Always reports all of bytes as written, so that a tee or multi-writer never stops on it.
  size_t Write(std::string_view bytes);
  const std::string& Buffer() const { return buffer_; }

  const size_t SizeBytes;

 private:
  std::string buffer_;  // cursor is its size; never more than SizeBytes
};

// Records the status and body size of the answer it passes on.
class ResponseRecordingWriter : public ResponseWriter {
 public:
  explicit ResponseRecordingWriter(ResponseWriter& writer) : Writer(writer) {}
  Headers& Header() override { return Writer.Header(); }
  void WriteHeader(int status_code) override;
  // Adds the count the wrapped writer reports to ResponseSize.
  Result<size_t> Write(std::string_view bytes) override;

  int StatusCode = 200;
  int64_t ResponseSize = 0;
  ResponseWriter& Writer;
};

// As ResponseRecordingWriter, also keeping the first bytes of the body.
class responseTracingWriter final : public ResponseRecordingWriter {
 public:
  responseTracingWriter(ResponseWriter& writer, size_t capacity)
      : ResponseRecordingWriter(writer), BodyRecorder(capacity) {}
  // Writes to the wrapped writer, then what it took into BodyRecorder.
  Result<size_t> Write(std::string_view bytes) override;

  CappedBuffer BodyRecorder;
};
std::unique_ptr<responseTracingWriter> newResponseTracingWriter(ResponseWriter& writer, size_t capacity);

// A request body that keeps a copy of the first bytes read through it.
class requestBodyTracer final : public Body {
 public:
  requestBodyTracer(std::shared_ptr<Body> body, size_t capacity) : body_(std::move(body)), bodyRecorder(capacity) {}
  Result<size_t> Read(char* buf, size_t size) override;
  void Close() override { body_->Close(); }
  const CappedBuffer& Recorded() const { return bodyRecorder; }

 private:
  std::shared_ptr<Body> body_;
  CappedBuffer bodyRecorder;
};
std::shared_ptr<requestBodyTracer> newRequestBodyTracer(std::shared_ptr<Body> body, size_t capacity);

// Records the status of the answer, for the API metrics.
class MetricResponseWriter final : public ResponseWriter {
 public:
  explicit MetricResponseWriter(ResponseWriter& writer) : Writer(writer) {}
  Headers& Header() override { return Writer.Header(); }
  void WriteHeader(int status_code) override;
  Result<size_t> Write(std::string_view bytes) override { return Writer.Write(bytes); }

  ResponseWriter& Writer;
  int StatusCode = 200;
};
MetricResponseWriter NewMetricResponseWriter(ResponseWriter& writer);

// The first kPresentedBodyBytes bytes of body.
std::string presentBody(std::string_view body);

}  // namespace vexmor::httputil
