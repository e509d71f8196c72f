/*
 * Moves the bytes of one exchange between libcurl and an Exchange, which each callback gets as its
 * user pointer. ReadBody and SeekBody feed the request's body out; ReadHead takes the answer's
 * head line by line and WriteBody appends its body. The two receiving callbacks return the full
 * byte count, since libcurl fails the transfer on a different one.
 */
#include "pkg/api/apiruntime/curl_exchange.h"

#include <cctype>

#include <fmt/format.h>

namespace vexmor::api::apiruntime::curlwire {

namespace {

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())) != 0) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())) != 0) s.remove_suffix(1);
  return s;
}

}  // namespace

size_t ReadBody(char* buf, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  auto got = x->body->Read(buf, size * n);
  if (!got) {
    x->read_error = got.error();
    // Returning 0 would mean the end of the body, so a failure aborts instead and leaves its cause
    // in read_error for the doer.
    return CURL_READFUNC_ABORT;
  }
  return *got;
}

int SeekBody(void* user, curl_off_t offset, int origin) {
  auto* x = static_cast<Exchange*>(user);
  // Only a return to the very start is possible; other offsets and origins, or a failed Rewind,
  // are answered with CANTSEEK.
  if (offset == 0 && origin == SEEK_SET && x->body->Rewind()) return CURL_SEEKFUNC_OK;
  return CURL_SEEKFUNC_CANTSEEK;
}

size_t WriteBody(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  x->last_read = std::chrono::steady_clock::now();
  x->received.append(data, size * n);
  return size * n;
}


// Keeps the head of the last answer only: redirects and 1xx answers come first, each starting
// with a status line of its own.
size_t ReadHead(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  x->last_read = std::chrono::steady_clock::now();
  const std::string_view line = TrimSpace(std::string_view(data, size * n));
  if (line.starts_with("HTTP/")) {
    x->response = Response{};
    const size_t sp = line.find(' ');
    // "HTTP/1.1 404 Not Found" gives rest "404 Not Found", code "404" and reason "Not Found".
    // "HTTP/2 404" has no reason, so StatusText supplies one.
    const std::string_view rest = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
    const std::string_view code = rest.substr(0, rest.find(' '));
    for (char c : code) {
      if (std::isdigit(static_cast<unsigned char>(c)) != 0) x->response.status_code = x->response.status_code * 10 + (c - '0');
    }
    std::string_view reason = rest.size() > code.size() ? TrimSpace(rest.substr(code.size())) : std::string_view();
    if (reason.empty()) reason = StatusText(x->response.status_code);
    x->response.status = fmt::format("{} {}", code, reason);
  } else if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
    x->response.header.Add(TrimSpace(line.substr(0, colon)), std::string(TrimSpace(line.substr(colon + 1))));
  }
  return size * n;
}

std::string MethodTitle(std::string_view method) {
  std::string out(method);
  // Starts at 1: the first letter keeps its case, and an empty method stays empty.
  for (size_t i = 1; i < out.size(); ++i) out[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[i])));
  return out;
}

}  // namespace vexmor::api::apiruntime::curlwire
