#include "platform/httpclient/retry.h"

#include <time.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "platform/httpclient/client.h"
#include "platform/httpclient/errors.h"

namespace vexmor::httpclient {

namespace {

bool Permanent(const Error& err) {
  for (const Error& kind : {ErrTooManyRedirects, ErrUnsupportedScheme, ErrInvalidHeader, ErrUntrustedCertificate}) {
    if (errors::Is(err, kind)) return true;
  }
  return false;
}

bool RetriedStatus(int code) { return code == 429 || (code >= 500 && code != 501); }

std::optional<clock::TimePoint> ParseHTTPDate(std::string_view value) {
  // The three forms HTTP/1.1 allows: RFC 1123, RFC 850 and asctime.
  static constexpr const char* kForms[] = {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT",
                                           "%a %b %e %H:%M:%S %Y"};
  const std::string text(value);
  for (const char* form : kForms) {
    struct tm tm {};
    const char* end = strptime(text.c_str(), form, &tm);
    if (end == nullptr || *end != '\0') continue;
    return std::chrono::system_clock::from_time_t(timegm(&tm));
  }
  return std::nullopt;
}

class RetryingDoer final : public Doer {
 public:
  RetryingDoer(std::shared_ptr<Doer> inner, RetryOptions options)
      : inner_(std::move(inner)), options_(std::move(options)) {
    if (!options_.clock) options_.clock = clock::Real();
    options_.retry_max = std::max(options_.retry_max, 0);
  }

  Result<ResponsePtr> Do(Request req) override {
    const Context ctx = req.ctx;
    if (req.body && !req.body->Rewind()) {
      // A body that cannot start again is kept in memory so that every attempt can send it.
      auto bytes = ReadAllAndClose(req.body.get());
      if (!bytes) return Fail(bytes.error());
      req.body = BytesBody(std::move(*bytes));
    }
    const int attempts = 1 + options_.retry_max;
    Error last;
    for (int attempt = 1;; ++attempt) {
      if (Error done = ctx.Err()) return Fail(done);
      if (attempt > 1 && req.body && !req.body->Rewind()) return Fail(errors::New("cannot rewind the request body"));
      auto got = inner_->Do(req);
      if (got) {
        const ResponsePtr& rsp = *got;
        if (!RetriedStatus(rsp->status_code)) return got;
        last = errors::Errorf("unexpected HTTP status {}", rsp->status);
        if (rsp->body) rsp->body->Close();
      } else {
        if (Error done = ctx.Err()) return Fail(done);
        if (Permanent(got.error())) return got;
        last = got.error();
      }
      if (attempt >= attempts) break;
      const auto wait = Backoff(attempt, got ? got->get() : nullptr);
      Log(fmt::format("{} {} ({}): retrying in {}ms ({} left)", req.method, req.url.Redacted(), last.Message(),
                      std::chrono::duration_cast<std::chrono::milliseconds>(wait).count(), attempts - attempt));
      if (!options_.clock->Sleep(ctx, wait)) return Fail(ctx.Err());
    }
    const std::string url = req.url.Redacted();
    return Fail(errors::Wrapf(errors::Wrapf(last, "{} {} giving up after {} attempt(s)", req.method, url, attempts),
                              "{} \"{}\"", MethodTitle(req.method), url));
  }

 private:
  std::chrono::nanoseconds Backoff(int attempt, const Response* rsp) const {
    if (rsp != nullptr && (rsp->status_code == 429 || rsp->status_code == 503)) {
      if (auto asked = ParseRetryAfter(rsp->header.Get("Retry-After"), options_.clock->Now())) return *asked;
    }
    auto wait = options_.wait_min;
    for (int i = 1; i < attempt && wait < options_.wait_max; ++i) wait *= 2;
    return std::min(wait, options_.wait_max);
  }

  void Log(const std::string& message) const {
    if (options_.log) options_.log(message);
  }

  std::shared_ptr<Doer> inner_;
  RetryOptions options_;
};

}  // namespace

std::optional<std::chrono::nanoseconds> ParseRetryAfter(std::string_view value, clock::TimePoint now) {
  if (value.empty()) return std::nullopt;
  if (std::all_of(value.begin(), value.end(),
                  [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; })) {
    if (value.size() > 9) return std::chrono::seconds(999'999'999);
    int64_t seconds = 0;
    for (char c : value) seconds = seconds * 10 + (c - '0');
    return std::chrono::seconds(seconds);
  }
  if (auto at = ParseHTTPDate(value)) {
    return *at > now ? std::chrono::duration_cast<std::chrono::nanoseconds>(*at - now) : std::chrono::nanoseconds(0);
  }
  return std::nullopt;
}

std::shared_ptr<Doer> NewRetryingDoer(std::shared_ptr<Doer> inner, RetryOptions options) {
  return std::make_shared<RetryingDoer>(std::move(inner), std::move(options));
}

}  // namespace vexmor::httpclient
