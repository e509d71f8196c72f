/*
 * Wraps a handler so that its requests run through LogRequest, which sets up the id, log fields
 * and recorders, calls the handler and reports afterwards. The three public factories all end in
 * MakeLoggingMiddleware, whose Settings are built once and then shared read-only by concurrent
 * requests. The handler sees a recording writer and, in trace mode, a recording body; both pass
 * data straight on and keep counts or copies that are read once the handler has returned. LogEnd
 * turns these into the log line if its level is enabled, while emitAuditEvent is called whatever
 * the level.
 */
#include "pkg/httputil/logging_middleware.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>

#include <fmt/format.h>

#include "pkg/httputil/audit.h"
#include "pkg/httputil/client_ip.h"
#include "platform/httpclient/http.h"
#include "platform/ids/ids.h"
#include "platform/text/text.h"

namespace vexmor::httputil {

namespace {

const ContextKey<std::string> kRequestIDKey;  // "request_id"
const ContextKey<std::string> kReceivedTargetKey;

// Random bytes for request ids, drawn from the kernel a block at a time per thread: one system call
// per request was a measurable part of a small request's cost. The bytes are the kernel's as they
// were; each is handed out once.
class RandomBlock {
 public:
  Error Take(unsigned char* out, size_t n) {
    if (n > sizeof bytes_) return ids::SecureRandom(out, n);
    // Too few bytes left means a whole new block, and the remainder is dropped. At 16 bytes per
    // id, one block of 512 serves 32 ids.
    if (sizeof bytes_ - next_ < n) {
      if (Error err = ids::SecureRandom(bytes_, sizeof bytes_)) return err;
      next_ = 0;
    }
    std::copy_n(bytes_ + next_, n, out);
    // Bytes handed out are wiped, so an id already given does not linger in the block.
    std::fill_n(bytes_ + next_, n, 0);
    next_ += n;
    return {};
  }

 private:
  unsigned char bytes_[512]{};
  // Starts at the end, as if the block were used up, so the first Take fills it before copying;
  // otherwise it would hand out the initial zeros.
  size_t next_ = sizeof bytes_;
};

Result<std::string> NewUUID() {
  // One block per thread, so Take needs no lock.
  thread_local RandomBlock random;
  unsigned char b[16];
  if (Error err = random.Take(b, sizeof b)) return Fail(err);
  // The low four bits stay random: 0xab becomes 0x4b, and the text's third group starts with "4".
  b[6] = (b[6] & 0x0f) | 0x40;  // version 4
  b[8] = (b[8] & 0x3f) | 0x80;  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < sizeof b; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give groups of 8-4-4-4-12 digits: 32 digits and 4 dashes,
    // the 36 reserved above.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0f]);
  }
  return out;
}

// "content-type" -> "Content-Type", as header maps print their keys.
std::string CanonicalKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c))
                                : std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

// A header map as the log shows it: map[Name:[v1 v2] Other:[v]], names sorted, credentials
// (Authorization, Cookie, Set-Cookie, API keys and tokens) redacted.
std::string HeaderMapText(const Headers& headers) {
  std::map<std::string, std::vector<std::string>> by_name;
  for (const auto& [name, value] : headers) {
    // Names that differ only in case share one key, and their values keep the order they have in
    // headers. Values are redacted here, before anything is joined into the text.
    by_name[CanonicalKey(name)].push_back(httpclient::RedactHeaderValue(name, value));
  }
  std::string out = "map[";
  bool first = true;
  for (const auto& [name, values] : by_name) {
    out += fmt::format("{}{}:[{}]", first ? "" : " ", name, fmt::join(values, " "));
    first = false;
  }
  return out + "]";
}

// The line's level for a level text: "null" and "none" are debug; a text that names no level,
// and "panic" (whose writing would abort the request), write at error level.
logging::Level LineLevel(std::string_view level_text) {
  static const std::map<std::string, logging::Level, std::less<>> kLevels = {
      {"null", logging::Level::Debug},   {"none", logging::Level::Debug},  {"trace", logging::Level::Trace},
      {"debug", logging::Level::Debug},  {"info", logging::Level::Info},   {"warn", logging::Level::Warn},
      {"warning", logging::Level::Warn}, {"error", logging::Level::Error}, {"fatal", logging::Level::Fatal},
  };
  auto it = kLevels.find(text::ToLowerASCII(level_text));
  return it == kLevels.end() ? logging::Level::Error : it->second;
}

// The context's log fields, read and rewritten by audit redaction.
class ContextLogFields final : public AuditLogFields {
 public:
  explicit ContextLogFields(const Context& ctx) : ctx_(ctx) {}
  std::optional<std::string> Text(std::string_view key) const override {
    const auto fields = logging::GetFieldsFromContext(ctx_);
    auto it = fields.find(key);
    if (it == fields.end()) return std::nullopt;
    // A field that holds something other than a string reads as absent.
    const auto* s = std::get_if<std::string>(&it->second.variant());
    return s != nullptr ? std::optional<std::string>(*s) : std::nullopt;
  }
  // The context already carries a fields map, so this writes into that same map.
  void Set(std::string_view key, std::string value) override {
    (void)logging::AddFields(ctx_, {{std::string(key), std::move(value)}});
  }

 private:
  Context ctx_;
};

// What one middleware was configured with. It is const once shared, since requests on several
// threads read it at the same time.
struct Settings {
  std::string request_id_header;
  logging::Fields fields;
  std::string level;
  bool trace;
  bool trace_request_headers;
  bool audit_fields;
  logging::Level line_level = logging::Level::Debug;  // of level, or trace
};

// Writes the line "HTTP call ended" of a request answered.
void LogEnd(const Settings& s, const Request& request, std::chrono::steady_clock::time_point start,
            ResponseRecordingWriter& recorder, ResponseWriter& w, const std::string& client,
            requestBodyTracer* body_tracer);

void LogRequest(const Settings& s, const Handler& next, ResponseWriter& w, const Request& in) {
  // The steady clock measures the duration, which a change of the system time must not distort;
  // the system clock gives the audit event its start time.
  const auto start = std::chrono::steady_clock::now();
  const auto start_time = std::chrono::system_clock::now();
  // LogEnd casts the recorder back to responseTracingWriter when s.trace is set, so this choice
  // and that cast must depend on the same flag.
  std::unique_ptr<ResponseRecordingWriter> recorder =
      s.trace ? newResponseTracingWriter(w, kResponseBodyCaptureBytes) : std::make_unique<ResponseRecordingWriter>(w);
  auto identified = RequestID(in);
  if (!identified) {
    // Without an id the request cannot be answered as logged; it ends here, unlogged.
    w.WriteHeader(500);
    return;
  }
  auto& [request, id] = *identified;
  const std::string client = GetRequestVexmorClient(request);

  logging::Fields request_fields = {{"method", request.method}, {"host", request.host}};
  // A "path" already in the context's fields is kept. Otherwise the target stored by
  // WithReceivedTarget is preferred to the request's own, which a layer in front may have
  // rewritten.
  if (!logging::GetFieldsFromContext(request.context).contains("path")) {
    const std::string* received = request.context.Value(kReceivedTargetKey);
    request_fields["path"] = received != nullptr ? *received : request.target;
  }
  if (s.audit_fields) {
    request_fields["request_id"] = id;
    // Configured fields are copied last, so one named "method" or "request_id" replaces the value
    // set above.
    for (const auto& [name, value] : s.fields) request_fields[name] = value;
  }
  request.context = logging::AddFields(request.context, request_fields);
  if (AuditEmitterInstalled()) request.context = WithAuditContext(request.context);
  // Set before the handler runs, because the handler may write the status, after which header
  // changes are not sent.
  SetHeader(w.Header(), s.request_id_header, id);

  std::shared_ptr<requestBodyTracer> body_tracer;
  if (s.trace) {
    // The tracer calls its body without a null check, so a request with no body gets an empty one.
    body_tracer =
        newRequestBodyTracer(request.body != nullptr ? request.body : StringBody(""), kRequestBodyCaptureBytes);
    request.body = body_tracer;
  }

  // The handler must get the recorder rather than w, or the status and size would go unseen.
  next(*recorder, request);

  // The line's fields cost more than the rest of a small request's logging: made only when the
  // line is written at the process's level now.
  if (logging::Enabled(s.line_level)) LogEnd(s, request, start, *recorder, w, client, body_tracer.get());
  std::optional<std::string_view> service_name;
  if (auto it = s.fields.find("service_name"); it != s.fields.end()) {
    // The view points into s.fields, which outlives this call. A service_name that is not a string
    // leaves the optional empty.
    if (const auto* text = std::get_if<std::string>(&it->second.variant())) service_name = *text;
  }
  emitAuditEvent(request, start_time, recorder->StatusCode, id, service_name, client);
}

void LogEnd(const Settings& s, const Request& request, std::chrono::steady_clock::time_point start,
            ResponseRecordingWriter& recorder, ResponseWriter& w, const std::string& client,
            requestBodyTracer* body_tracer) {
  logging::Fields end = {{"took", std::chrono::steady_clock::now() - start},
                         {"status_code", recorder.StatusCode},
                         {"source_ip", requestSourceIP(request)}};
  if (s.audit_fields) {
    end["sent_bytes"] = recorder.ResponseSize;
    end["client"] = client;
    if (s.trace) {
      // Holds what the handler actually read; a body it left unread shows as empty. body_tracer is
      // null outside trace mode, so it may be used only in this branch.
      end["request_body"] = presentBody(body_tracer->Recorded().Buffer());
      end["response_body"] = presentBody(static_cast<responseTracingWriter&>(recorder).BodyRecorder.Buffer());
      end["response_headers"] = HeaderMapText(w.Header());
      if (s.trace_request_headers) end["request_headers"] = HeaderMapText(request.headers);
    } else {
      end["log_audit"] = true;
      ContextLogFields fields(request.context);
      // Rewrites the context's fields, so it has to come before the line is written from that
      // context below.
      redactAuditLogFields(request, &fields);
    }
  }
  logging::FromContext(request.context).WithFields(end).Log(s.line_level, "HTTP call ended");
}

Middleware MakeLoggingMiddleware(Settings settings) {
  // Worked out once here, so that requests need no lookup of the level text. In trace mode the
  // text is not consulted.
  settings.line_level = settings.trace ? logging::Level::Trace : LineLevel(settings.level);
  auto shared = std::make_shared<const Settings>(std::move(settings));
  // Each handler made here holds its own reference to the settings, so they live as long as the
  // last of them.
  return [shared](Handler next) -> Handler {
    return [shared, next = std::move(next)](ResponseWriter& w, const Request& r) { LogRequest(*shared, next, w, r); };
  };
}

}  // namespace

Context WithReceivedTarget(const Context& ctx, std::string target) {
  return context::WithValue(ctx, kReceivedTargetKey, std::move(target));
}

Result<std::pair<Request, std::string>> RequestID(const Request& r) {
  // An id set by an outer layer is reused, so nested middlewares log and return the same one.
  if (const std::string* id = r.context.Value(kRequestIDKey)) return std::pair{r, *id};
  auto id = NewUUID();
  if (!id) return Fail(id.error());
  // The caller's request is const and stays without the id; only the returned copy carries it, so
  // later steps must use that copy.
  Request with_id = r;
  with_id.context = context::WithValue(r.context, kRequestIDKey, *id);
  return std::pair{std::move(with_id), *std::move(id)};
}

std::string RequestIDFromContext(const Context& ctx) {
  const std::string* id = ctx.Value(kRequestIDKey);
  return id != nullptr ? *id : std::string();
}

std::string GetRequestVexmorClient(const Request& r) {
  if (auto client = HeaderValue(r.headers, "X-Vexmor-Client"); client && !client->empty()) return std::string(*client);
  return std::string(HeaderValue(r.headers, "User-Agent").value_or(""));
}

Middleware LoggingMiddleware(std::string request_id_header, logging::Fields fields, std::string_view level,
                             bool trace_request_headers, bool audit_fields) {
  if (text::ToLowerASCII(level) == "trace") {
    return TracingMiddleware(std::move(request_id_header), std::move(fields), trace_request_headers, audit_fields);
  }
  return DefaultLoggingMiddleware(std::move(request_id_header), std::move(fields), std::string(level),
                                  trace_request_headers, audit_fields);
}

// Called directly with level "trace", this writes the line at trace level but captures no bodies,
// since the trace flag stays false; LoggingMiddleware sends that text to TracingMiddleware
// instead.
Middleware DefaultLoggingMiddleware(std::string request_id_header, logging::Fields fields, std::string level,
                                    bool trace_request_headers, bool audit_fields) {
  return MakeLoggingMiddleware(
      {std::move(request_id_header), std::move(fields), std::move(level), false, trace_request_headers, audit_fields});
}

Middleware TracingMiddleware(std::string request_id_header, logging::Fields fields, bool trace_request_headers,
                             bool audit_fields) {
  return MakeLoggingMiddleware(
      {std::move(request_id_header), std::move(fields), "trace", true, trace_request_headers, audit_fields});
}

size_t CappedBuffer::Write(std::string_view bytes) {
  // With SizeBytes 10 and 8 bytes held, a write of 5 keeps 2 and still returns 5. The size check
  // also keeps the subtraction from being reached once the buffer is full.
  if (buffer_.size() < SizeBytes) buffer_.append(bytes.substr(0, SizeBytes - buffer_.size()));
  return bytes.size();
}

void ResponseRecordingWriter::WriteHeader(int status_code) {
  StatusCode = status_code;
  Writer.WriteHeader(status_code);
}

Result<size_t> ResponseRecordingWriter::Write(std::string_view bytes) {
  // Goes to the wrapped writer without passing through WriteHeader here. When a handler writes a
  // body and no status, StatusCode is right because it starts at 200, the status then sent.
  auto n = Writer.Write(bytes);
  if (n) ResponseSize += static_cast<int64_t>(*n);
  return n;
}

Result<size_t> responseTracingWriter::Write(std::string_view bytes) {
  auto n = ResponseRecordingWriter::Write(bytes);
  // Only bytes the wrapped writer took are recorded: if it takes 60 of 100, the first 60 are kept.
  // A failed write records nothing.
  if (n) BodyRecorder.Write(bytes.substr(0, *n));
  return n;
}

std::unique_ptr<responseTracingWriter> newResponseTracingWriter(ResponseWriter& writer, size_t capacity) {
  return std::make_unique<responseTracingWriter>(writer, capacity);
}

Result<size_t> requestBodyTracer::Read(char* buf, size_t size) {
  auto n = body_->Read(buf, size);
  // Only the n bytes just read are valid in buf, not all of size; after a failed read buf is not
  // looked at.
  if (n) bodyRecorder.Write(std::string_view(buf, *n));
  return n;
}

// Shared ownership lets LogRequest hold on to the tracer and read its copy after the handler is
// done with the request.
std::shared_ptr<requestBodyTracer> newRequestBodyTracer(std::shared_ptr<Body> body, size_t capacity) {
  return std::make_shared<requestBodyTracer>(std::move(body), capacity);
}

void MetricResponseWriter::WriteHeader(int status_code) {
  StatusCode = status_code;
  Writer.WriteHeader(status_code);
}

// The result refers to writer without owning it, so writer must outlive it.
MetricResponseWriter NewMetricResponseWriter(ResponseWriter& writer) { return MetricResponseWriter(writer); }

// Counts bytes, not characters: a body of 2000 bytes gives its first 750, a shorter one comes back
// whole. The result is a copy that does not depend on the recorder.
std::string presentBody(std::string_view body) { return std::string(body.substr(0, kPresentedBodyBytes)); }

}  // namespace vexmor::httputil
