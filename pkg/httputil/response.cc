/*
 * Keeps a handler's answer in memory and turns it into HTTP/1.1 bytes. The first WriteHeader, or
 * the first Write in its place, fixes the status and copies the header fields, while the body goes
 * on growing. SerializeResponse works from the finished body, so its full length can be written
 * ahead of it. SerializeRefusal builds its answer from a status alone, without a writer.
 */
#include "pkg/httputil/response.h"

#include <strings.h>

#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

namespace vexmor::httputil {

namespace {

bool NoBody(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

std::string ReasonPhrase(int status) {
  namespace http = boost::beast::http;
  // The range check comes before the cast, which would turn a negative status into a huge number;
  // a code Beast has no name for, such as 299, becomes "status code 299".
  if (status >= 100 && status <= 999 && http::int_to_status(static_cast<unsigned>(status)) != http::status::unknown) {
    auto reason = http::obsolete_reason(static_cast<http::status>(status));
    return std::string(reason.data(), reason.size());
  }
  return fmt::format("status code {}", status);
}

bool Named(std::string_view name, std::string_view want) {
  return name.size() == want.size() && ::strncasecmp(name.data(), want.data(), want.size()) == 0;
}

// A field name is a token; a value holds no line break and no NUL.
bool SafeField(std::string_view name, std::string_view value) {
  if (name.empty()) return false;
  for (char c : name) {
    if (c <= ' ' || c == ':' || c == 0x7f) return false;
  }
  // The length 3 is given because the literal holds a NUL, at which a string_view made without it
  // would end.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

void StatusLine(std::string& out, int status) {
  out += fmt::format("HTTP/1.1 {:03d} {}\r\n", status, ReasonPhrase(status));
}

}  // namespace

void BufferedResponseWriter::WriteHeader(int status_code) {
  if (status_ != 0) return;
  status_ = status_code;
  sent_headers_ = headers_;
}

Result<size_t> BufferedResponseWriter::Write(std::string_view bytes) {
  if (status_ == 0) WriteHeader(200);
  body_.append(bytes);
  return bytes.size();
}

std::string SerializeResponse(const BufferedResponseWriter& w, const SerializeOptions& options) {
  const int status = w.Status();
  const bool no_body = NoBody(status);
  std::string out;
  out.reserve(256 + (options.head || no_body ? 0 : w.Body().size()));
  StatusLine(out, status);
  bool has_type = false;
  for (const auto& [name, value] : w.SentHeaders()) {
    // The body goes out in one piece with the length counted here, so framing fields set by the
    // handler could contradict it.
    if (Named(name, "Content-Length") || Named(name, "Connection") || Named(name, "Transfer-Encoding")) continue;
    if (!SafeField(name, value)) continue;
    has_type = has_type || Named(name, "Content-Type");
    out.append(name).append(": ").append(value).append("\r\n");
  }
  if (!no_body) {
    if (!has_type && !w.Body().empty()) out += "Content-Type: text/plain; charset=utf-8\r\n";
    out += fmt::format("Content-Length: {}\r\n", w.Body().size());
  }
  if (!options.keep_alive) {
    out += "Connection: close\r\n";
  } else if (options.http10) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  if (!no_body && !options.head) out += w.Body();
  return out;
}

std::string SerializeRefusal(int status) {
  const std::string text = fmt::format("{} {}", status, ReasonPhrase(status));
  std::string out;
  StatusLine(out, status);
  out += fmt::format("Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: {}\r\n\r\n{}",
                     text.size(), text);
  return out;
}

}  // namespace vexmor::httputil
