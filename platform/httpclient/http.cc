#include "platform/httpclient/http.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "platform/text/text.h"

namespace vexmor::httpclient {

namespace {

bool IsTokenChar(unsigned char c) { return std::isalnum(c) != 0 || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr; }

bool SameName(std::string_view a, std::string_view b) { return text::EqualFoldASCII(a, b); }

class Bytes final : public BodyReader {
 public:
  explicit Bytes(std::string bytes) : bytes_(std::move(bytes)) {}
  Result<size_t> Read(char* buf, size_t size) override {
    if (closed_) return Fail(errors::New("read on closed body"));
    const size_t n = std::min(size, bytes_.size() - offset_);
    std::memcpy(buf, bytes_.data() + offset_, n);
    offset_ += n;
    return n;
  }
  void Close() override { closed_ = true; }
  std::optional<int64_t> Length() const override { return static_cast<int64_t>(bytes_.size()); }
  bool Rewind() override {
    offset_ = 0;
    closed_ = false;
    return true;
  }

 private:
  std::string bytes_;
  size_t offset_ = 0;
  bool closed_ = false;
};

}  // namespace

bool IsSecretHeader(std::string_view name) {
  const std::string lower = text::ToLowerASCII(name);
  static constexpr std::string_view kWords[] = {"auth", "cookie",  "token",      "secret",   "passw",
                                                "key",  "session", "credential", "signature"};
  return std::ranges::any_of(kWords, [&](std::string_view w) { return lower.find(w) != std::string::npos; });
}

std::string RedactHeaderValue(std::string_view name, std::string_view value) {
  constexpr std::string_view kRedacted = "xxxxx";
  if (!IsSecretHeader(name)) return std::string(value);
  static constexpr std::string_view kSchemes[] = {"Basic", "Bearer", "Digest", "Negotiate", "AWS4-HMAC-SHA256"};
  const size_t space = value.find(' ');
  if (space != std::string_view::npos) {
    const std::string_view scheme = value.substr(0, space);
    if (std::ranges::any_of(kSchemes, [&](std::string_view s) { return SameName(s, scheme); })) {
      return std::string(scheme) + " " + std::string(kRedacted);
    }
  }
  return std::string(kRedacted);
}

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  if (!std::ranges::all_of(name, [](char c) { return IsTokenChar(static_cast<unsigned char>(c)); })) {
    return out;
  }
  bool upper = true;
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    c = static_cast<char>(upper ? std::toupper(u) : std::tolower(u));
    upper = c == '-';
  }
  return out;
}

void Header::Set(std::string_view name, std::string value) {
  Del(name);
  Add(name, std::move(value));
}

void Header::Add(std::string_view name, std::string value) {
  entries_.emplace_back(CanonicalHeaderKey(name), std::move(value));
}

void Header::Del(std::string_view name) {
  std::erase_if(entries_, [&](const auto& e) { return SameName(e.first, name); });
}

std::string Header::Get(std::string_view name) const {
  for (const auto& [key, value] : entries_) {
    if (SameName(key, name)) return value;
  }
  return "";
}

std::vector<std::string> Header::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [key, value] : entries_) {
    if (SameName(key, name)) out.push_back(value);
  }
  return out;
}

bool Header::Has(std::string_view name) const {
  return std::ranges::any_of(entries_, [&](const auto& e) { return SameName(e.first, name); });
}

std::shared_ptr<BodyReader> BytesBody(std::string bytes) { return std::make_shared<Bytes>(std::move(bytes)); }

Result<std::string> ReadAllAndClose(BodyReader* body, size_t limit) {
  std::string out;
  if (body == nullptr) return out;
  char buf[16384];
  for (;;) {
    auto n = body->Read(buf, sizeof buf);
    if (!n) {
      body->Close();
      return Fail(n.error());
    }
    if (*n == 0) break;
    if (*n > limit - out.size()) {
      body->Close();
      return Fail(errors::Errorf("the body is larger than {} bytes", limit));
    }
    out.append(buf, *n);
  }
  body->Close();
  return out;
}

std::string_view StatusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

}  // namespace vexmor::httpclient
