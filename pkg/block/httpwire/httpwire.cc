#include "pkg/block/httpwire/httpwire.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>

#include "platform/httpclient/client.h"

namespace vexmor::block::httpwire {

namespace {

// A streamed request body: exactly length bytes of the reader, or an error when it ends sooner.
class LengthBody final : public httpclient::BodyReader {
 public:
  LengthBody(Reader& reader, int64_t length) : reader_(reader), length_(length), left_(length) {}
  Result<size_t> Read(char* buf, size_t size) override {
    const size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(size), left_));
    if (want == 0) return size_t{0};
    auto got = reader_.Read(std::span<char>(buf, want));
    if (!got) return Fail(errors::Wrap(got.error(), "read body"));
    // The body ended before the length it was announced with.
    if (*got == 0) return Fail(errors::Wrap(ErrUnexpectedEOF, "read body"));
    left_ -= static_cast<int64_t>(*got);
    return *got;
  }
  std::optional<int64_t> Length() const override { return length_; }

 private:
  Reader& reader_;
  const int64_t length_;
  int64_t left_;
};

// A borrowed in-memory body: known length, rewindable.
class ViewBody final : public httpclient::BodyReader {
 public:
  explicit ViewBody(std::string_view bytes) : bytes_(bytes) {}
  Result<size_t> Read(char* buf, size_t size) override {
    const size_t n = std::min(size, bytes_.size() - pos_);
    std::memcpy(buf, bytes_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  std::optional<int64_t> Length() const override { return static_cast<int64_t>(bytes_.size()); }
  bool Rewind() override {
    pos_ = 0;
    return true;
  }

 private:
  std::string_view bytes_;
  size_t pos_ = 0;
};

class Response final : public HttpResponse {
 public:
  explicit Response(httpclient::Response& rsp) : body_(std::move(rsp.body)) {
    status_code = rsp.status_code;
    const size_t space = rsp.status.find(' ');
    status = space == std::string::npos ? std::string() : rsp.status.substr(space + 1);
    for (const auto& [name, value] : rsp.header.Entries()) {
      std::string lower = name;
      std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      headers[lower] = value;
    }
  }
  ~Response() override {
    if (body_) body_->Close();
  }

  Result<size_t> Read(std::span<char> buf) override {
    if (!body_) return size_t{0};
    return body_->Read(buf.data(), buf.size());
  }

 private:
  std::shared_ptr<httpclient::BodyReader> body_;
};

}  // namespace

std::optional<Time> ParseHTTPTime(const std::string& text) {
  if (text.empty()) return std::nullopt;
  if (auto iso = ParseRFC3339(text)) return *iso;
  std::tm tm{};
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S", &tm);
  if (end == nullptr) return std::nullopt;
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

std::shared_ptr<httpclient::Doer> NewHTTPClient(bool skip_verify, std::chrono::nanoseconds stall_timeout) {
  // libcurl counts its low-speed time in whole seconds.
  const auto stall_seconds = std::max(std::chrono::seconds(1), std::chrono::ceil<std::chrono::seconds>(stall_timeout));
  // An upload streams its body and cannot be sent again, so a kept connection that the server has
  // just closed would fail it: drop kept connections before common servers give up on them (5 s
  // for many HTTP stacks, about 20 s for S3 itself).
  // The idle time covers waits for the answer and for body bytes the reader asked for; the
  // low-speed time covers a request body that the peer stops taking.
  return httpclient::NewClient(
      {.idle_conn_timeout = std::chrono::seconds(4),
       .low_speed_limit = 1,
       .low_speed_time = stall_seconds,
       .read_idle_timeout = std::max<std::chrono::nanoseconds>(stall_timeout, std::chrono::seconds(1)),
       .follow_redirects = false,
       .insecure_skip_verify = skip_verify});
}

Result<std::unique_ptr<HttpResponse>> Send(httpclient::Doer& http, const Context& ctx, const HttpRequest& req) {
  auto url = httpclient::ParseURL(req.url);
  if (!url) return Fail(errors::Errorf("storage request: invalid URL \"{}\"", httpclient::RedactURL(req.url)));
  httpclient::Request out;
  out.method = req.method;
  out.url = *std::move(url);
  for (const auto& [name, value] : req.headers) out.header.Add(name, value);
  if (req.body != nullptr) {
    out.body = std::make_shared<LengthBody>(*req.body, req.body_length);
  } else if (req.body_bytes) {
    out.body = httpclient::BytesBody(*req.body_bytes);
  } else if (req.body_view) {
    out.body = std::make_shared<ViewBody>(*req.body_view);
  }
  out.ctx = ctx;
  auto rsp = http.Do(std::move(out));
  if (!rsp) return Fail(rsp.error());
  return std::unique_ptr<HttpResponse>(std::make_unique<Response>(**rsp));
}

}  // namespace vexmor::block::httpwire
