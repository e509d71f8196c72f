#include "pkg/kv/cosmosdb/client.h"

#include <algorithm>
#include <charconv>
#include <random>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pkg/kv/request_context.h"
#include "platform/cosmos/auth.h"
#include "platform/httpclient/errors.h"
#include "platform/httpclient/retry.h"

namespace vexmor::kv::cosmosdb {

namespace {

constexpr std::string_view kAPIVersion = "2020-11-05";
// Marks a request that could not be signed: the credential's own failure, which its source has
// already had the chance to retry.
const Error kUnauthorized = errors::New("the request could not be authorized");

// A throttled call (429) was not acted on; 408 and 5xx answers may come after the service did.
bool RetryableStatus(int status, bool idempotent) {
  if (!idempotent) return status == 429;
  return status == 408 || status == 429 || (status >= 500 && status != 501 && status < 600);
}

// A failure of the exchange itself that another attempt may not meet. A request that cannot be
// built, a peer whose certificate is not trusted or a loop of redirects will fail again.
bool RetryableFailure(const Error& err, bool idempotent) {
  // Without a connection, or before the handshake ended, nothing reached the service.
  if (!idempotent) return errors::Is(err, httpclient::ErrConnect) || errors::Is(err, httpclient::ErrTLS);
  return !errors::Is(err, kUnauthorized) && !errors::Is(err, httpclient::ErrInvalidRequest) &&
         !errors::Is(err, httpclient::ErrUntrustedCertificate) && !errors::Is(err, httpclient::ErrTooManyRedirects) &&
         !errors::Is(err, httpclient::ErrCanceled);
}

std::optional<int64_t> Milliseconds(std::string_view text) {
  int64_t ms = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
  if (ec != std::errc() || end != text.data() + text.size() || ms < 0) return std::nullopt;
  return ms;
}

Error AnswerError(const Call& call, const httpclient::URL& url, const Answer& answer) {
  ResponseError info{.StatusCode = answer.status, .ErrorCode = {}, .ActivityID = answer.header.Get("x-ms-activity-id")};
  std::string message;
  auto doc = nlohmann::json::parse(answer.body, nullptr, false);
  if (doc.is_object()) {
    if (auto code = doc.find("code"); code != doc.end() && code->is_string()) info.ErrorCode = code->get<std::string>();
    if (auto msg = doc.find("message"); msg != doc.end() && msg->is_string()) message = msg->get<std::string>();
  }
  // The service's message may be long; the head of it is enough to tell what happened.
  if (message.size() > 512) message.resize(512);
  std::string text =
      fmt::format("{} {}: RESPONSE {} {}, ERROR CODE: {}", call.method, url.Redacted(), answer.status,
                  httpclient::StatusText(answer.status), info.ErrorCode.empty() ? "UNAVAILABLE" : info.ErrorCode);
  if (!message.empty()) text += ": " + message;
  return errors::Typed(std::move(text), std::move(info));
}

}  // namespace

int StatusOf(const Error& err) {
  const auto* answer = errors::As<ResponseError>(err);
  return answer != nullptr ? answer->StatusCode : -1;
}

Client::Client(ClientConfig config) : config_(std::move(config)) {
  if (!config_.clock) config_.clock = clock::Real();
  config_.max_retries = std::max(config_.max_retries, 0);
  if (config_.request_timeout <= std::chrono::nanoseconds::zero()) config_.request_timeout = kDefaultRequestTimeout;
}

Result<Answer> Client::Do(const Context& caller_ctx, const Call& call) {
  const RequestContext request(caller_ctx, config_.request_timeout);
  const Context& ctx = request.ctx();
  for (int retry = 0;; ++retry) {
    auto answer = Attempt(ctx, call);
    bool again =
        !ctx.Err() && retry < config_.max_retries &&
        (answer ? RetryableStatus(answer->status, call.idempotent) : RetryableFailure(answer.error(), call.idempotent));
    clock::Duration delay{};
    if (again) {
      delay = Delay(retry, answer ? &*answer : nullptr);
      // A wait that outlasts the deadline would only end in it: the failure at hand says more.
      const auto deadline = ctx.Deadline();
      again = !deadline || Context::Clock::now() + delay < *deadline;
    }
    if (!again) {
      if (answer && answer->status / 100 != 2) {
        httpclient::URL url = config_.endpoint;
        url.escaped_path = call.path;
        return Fail(AnswerError(call, url, *answer));
      }
      return answer;
    }
    if (!config_.clock->Sleep(ctx, delay)) return Fail(ctx.Err());
  }
}

// What a throttled answer asks for, capped; otherwise a delay that doubles with every retry,
// jittered so that clients throttled together do not come back together.
clock::Duration Client::Delay(int retry, const Answer* throttled) const {
  const clock::Duration cap = config_.max_retry_delay;
  if (throttled != nullptr) {
    for (const char* name : {"x-ms-retry-after-ms", "retry-after-ms"}) {
      if (auto ms = Milliseconds(throttled->header.Get(name))) {
        return std::min<clock::Duration>(std::chrono::milliseconds(*ms), cap);
      }
    }
    if (auto after = httpclient::ParseRetryAfter(throttled->header.Get("Retry-After"), config_.clock->Now())) {
      return std::min<clock::Duration>(*after, cap);
    }
  }
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_real_distribution<double> jitter(0.8, 1.3);
  const auto base =
      std::chrono::duration<double, std::nano>(config_.retry_delay) * double(int64_t{1} << std::min(retry, 16));
  return std::min<clock::Duration>(std::chrono::duration_cast<clock::Duration>(base * jitter(rng)), cap);
}

Result<Answer> Client::Attempt(const Context& ctx, const Call& call) {
  const std::string date = cosmos::FormatDate(config_.clock->Now());
  auto authorization = config_.authorize(ctx, call.method, call.resource_type, call.resource_link, date);
  if (!authorization) {
    return Fail(errors::WithCauses(authorization.error().Message(), {authorization.error(), kUnauthorized}));
  }

  httpclient::Request req;
  req.method = call.method;
  req.url = config_.endpoint;
  req.url.escaped_path = call.path;
  req.url.raw_query.clear();
  req.header = call.header;
  req.header.Set("x-ms-date", date);
  req.header.Set("x-ms-version", std::string(kAPIVersion));
  req.header.Set("Authorization", *std::move(authorization));
  req.header.Set("Accept", "application/json");
  if (call.body) {
    if (!req.header.Has("Content-Type")) req.header.Set("Content-Type", "application/json");
    req.body = httpclient::BytesBody(*call.body);
  }
  req.ctx = ctx;

  auto rsp = config_.doer->Do(std::move(req));
  if (!rsp) return Fail(rsp.error());
  auto body = httpclient::ReadAllAndClose((*rsp)->body.get(), kMaxAnswerBytes);
  if (!body) return Fail(body.error());
  return Answer{.status = (*rsp)->status_code, .header = std::move((*rsp)->header), .body = *std::move(body)};
}

}  // namespace vexmor::kv::cosmosdb
