/*
 * Sends DynamoDB operations as signed HTTP POSTs and turns the answers into JSON or typed errors.
 * Call runs the retry loop under one context: Attempt signs, sends and decodes a single try, and
 * Backoff picks the pause before the next. Concurrent callers share the in_flight_ count, which
 * Acquire raises and Release lowers around the network part of an attempt. Error answers become
 * ServiceError values, whose codes the retry decision and the callers' HasCode and IsThrottle
 * tests read.
 */
#include "pkg/kv/dynamodb/client.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <random>

#include <fmt/format.h>

#include "pkg/kv/request_context.h"
#include "platform/httpclient/errors.h"

namespace vexmor::kv::dynamodb {

namespace {

constexpr std::string_view kTargetPrefix = "DynamoDB_20120810.";
constexpr std::string_view kContentType = "application/x-amz-json-1.0";
constexpr auto kMaxBackoff = std::chrono::seconds(20);
constexpr auto kBackoffBase = std::chrono::milliseconds(100);

constexpr std::array<std::string_view, 14> kThrottleCodes = {
    "Throttling",
    "ThrottlingException",
    "ThrottledException",
    "RequestThrottledException",
    "TooManyRequestsException",
    "ProvisionedThroughputExceededException",
    "TransactionInProgressException",
    "RequestLimitExceeded",
    "BandwidthLimitExceeded",
    "LimitExceededException",
    "RequestThrottled",
    "SlowDown",
    "PriorRequestNotComplete",
    "EC2ThrottledException",
};

// The code of an error answer: "__type" is "<namespace>#<code>", or the code alone.
std::string CodeOf(const nlohmann::json& doc) {
  auto it = doc.find("__type");
  if (it == doc.end() || !it->is_string()) return {};
  std::string type = it->get<std::string>();
  // "com.amazonaws.dynamodb.v20120810#ThrottlingException" is cut to "ThrottlingException", the
  // form that HasCode and kThrottleCodes compare with; without a '#' the text stays whole.
  if (auto hash = type.rfind('#'); hash != std::string::npos) type.erase(0, hash + 1);
  return type;
}

std::string MessageOf(const nlohmann::json& doc) {
  for (const char* name : {"message", "Message"}) {
    if (auto it = doc.find(name); it != doc.end() && it->is_string()) return it->get<std::string>();
  }
  return {};
}

}  // namespace

bool HasCode(const Error& err, std::string_view code) {
  const auto* service = errors::As<ServiceError>(err);
  return service != nullptr && service->Code == code;
}

bool IsThrottle(const Error& err) {
  const auto* service = errors::As<ServiceError>(err);
  return service != nullptr && std::ranges::find(kThrottleCodes, service->Code) != kThrottleCodes.end();
}

Client::Client(ClientConfig config) : config_(std::move(config)) {
  if (!config_.clock) config_.clock = clock::Real();
  if (config_.max_attempts <= 0) config_.max_attempts = 3;
  if (config_.request_timeout <= std::chrono::nanoseconds::zero()) config_.request_timeout = kDefaultRequestTimeout;
}

Result<nlohmann::json> Client::Call(const Context& caller_ctx, std::string_view op, const nlohmann::json& input,
                                    bool idempotent) {
  // One context spans all attempts, so retries and pauses use up the same time budget instead of
  // starting a new one each.
  const RequestContext request(caller_ctx, config_.request_timeout);
  const Context& ctx = request.ctx();
  const std::string body = input.dump();
  for (int attempt = 1;; ++attempt) {
    auto answer = Attempt(ctx, op, body);
    if (answer) return answer;
    // Once the context has ended, its error is returned in place of the attempt's own, which is
    // then most likely just a symptom, and no further try is made.
    if (Error done = ctx.Err()) return Fail(errors::Wrapf(done, "operation error DynamoDB: {}", op));
    const auto* service = errors::As<ServiceError>(answer.error());
    // Network failures and server-side faults may pass; a refused request will not. Only a
    // throttling answer or a connection never made show that a write was not applied.
    const bool unsent = errors::Is(answer.error(), httpclient::ErrConnect) ||
                        errors::Is(answer.error(), httpclient::ErrTLS) || IsThrottle(answer.error());
    // A 503 answer to a conditional PutItem is returned at once, since the write may have landed;
    // the same answer to a GetItem is tried again. A 400 that is no throttle is final for both.
    const bool retryable = unsent || (idempotent && (service == nullptr || service->StatusCode >= 500));
    if (!retryable || attempt >= config_.max_attempts) return answer;
    const clock::Duration wait = Backoff(attempt);
    // A wait that outlasts the deadline would only end in it: the failure at hand says more.
    if (auto deadline = ctx.Deadline(); deadline && Context::Clock::now() + wait >= *deadline) return answer;
    if (!config_.clock->Sleep(ctx, wait)) {
      return Fail(errors::Wrapf(ctx.Err(), "operation error DynamoDB: {}", op));
    }
  }
}

// Full jitter over a ceiling that doubles with every attempt, as the standard retryer does.
clock::Duration Client::Backoff(int attempt) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  // The ceiling is 100 ms after attempt 1, 200 ms after 2, 400 ms after 3, and stays at 20 s from
  // attempt 9 on, where doubling would give 25.6 s. Capping the shift at 20 keeps the product from
  // overflowing at high attempt numbers.
  const auto ceiling = std::min<clock::Duration>(kMaxBackoff, kBackoffBase * (int64_t{1} << std::min(attempt - 1, 20)));
  std::uniform_int_distribution<int64_t> pick(0, ceiling.count());
  return clock::Duration(pick(rng));
}

Error Client::Acquire(const Context& ctx) {
  // Release makes the same test, so without a limit the count is never touched.
  if (config_.max_connections <= 0) return {};
  std::unique_lock lock(mu_);
  // The count is read again after each wake-up, because another caller may have taken the freed
  // slot first.
  while (in_flight_ >= config_.max_connections) {
    if (Error done = ctx.Err()) return done;
    // Woken by a release; the timeout notices a context that ends meanwhile.
    slot_freed_.wait_for(lock, std::chrono::milliseconds(50));
  }
  ++in_flight_;
  return {};
}

void Client::Release() {
  if (config_.max_connections <= 0) return;
  {
    std::lock_guard lock(mu_);
    --in_flight_;
  }
  // One slot was freed, so one waiter is enough; notifying after the unlock spares it from waking
  // into a held mutex.
  slot_freed_.notify_one();
}

Result<nlohmann::json> Client::Attempt(const Context& ctx, std::string_view op, const std::string& body) {
  if (config_.region.empty()) {
    return Fail(errors::Errorf("operation error DynamoDB: {}, missing region: set the AWS region", op));
  }
  // Credentials are asked for on each attempt, so a retry signs with what the provider holds by
  // then.
  auto creds = config_.credentials
                   ? config_.credentials->Retrieve(ctx)
                   : Result<aws::ExpiringCredentials>(Fail(errors::New("no AWS credentials configured")));
  if (!creds) return Fail(errors::Wrapf(creds.error(), "operation error DynamoDB: {}", op));

  const std::string target = fmt::format("{}{}", kTargetPrefix, op);
  aws::SigningRequest signing{.method = "POST",
                              .path = config_.endpoint.escaped_path.empty() ? "/" : config_.endpoint.escaped_path,
                              .query = {},
                              .headers = {{"host", config_.endpoint.host},
                                          {"content-type", std::string(kContentType)},
                                          {"x-amz-target", target}},
                              .payload_hash = aws::Sha256Hex(body)};
  const aws::Scope scope{.region = config_.region, .service = "dynamodb", .time = config_.clock->Now()};
  const std::string authorization = aws::SignHeaders(signing, scope, creds->Keys, false);

  httpclient::Request req;
  req.method = "POST";
  req.url = config_.endpoint;
  // The signature covers the path, so the request must carry the very one that was signed,
  // including the "/" that replaces an empty path.
  req.url.escaped_path = signing.path;
  // Read after SignHeaders, so that any header the signer added is sent too. The host is signed
  // but not copied, as the URL already carries it.
  for (const auto& [name, value] : signing.headers) {
    if (name != "host") req.header.Set(name, value);
  }
  req.header.Set("Authorization", authorization);
  req.body = httpclient::BytesBody(body);
  req.ctx = ctx;

  // The slot is taken only after credentials and signing are done, and is kept until the body has
  // been read, because the connection is busy until then. Every path from here has to reach
  // Release, or the slot is lost for good.
  if (Error err = Acquire(ctx)) return Fail(errors::Wrapf(err, "operation error DynamoDB: {}", op));
  auto rsp = config_.doer->Do(std::move(req));
  Result<std::string> text = rsp ? httpclient::ReadAllAndClose((*rsp)->body.get()) : Fail(rsp.error());
  Release();
  // text also carries a failure of Do, so past this line rsp holds a response.
  if (!text) return Fail(errors::Wrapf(text.error(), "operation error DynamoDB: {}", op));

  const int status = (*rsp)->status_code;
  // Exceptions are off: malformed text gives a discarded value, which is not an object and so
  // fails the tests below.
  auto doc = nlohmann::json::parse(*text, nullptr, false);
  if (status / 100 == 2) {
    if (doc.is_discarded() || !doc.is_object()) {
      return Fail(errors::Errorf("operation error DynamoDB: {}, cannot decode the answer", op));
    }
    return doc;
  }
  ServiceError service{.StatusCode = status,
                       .Code = doc.is_object() ? CodeOf(doc) : std::string(),
                       .Message = doc.is_object() ? MessageOf(doc) : std::string(),
                       .RequestID = (*rsp)->header.Get("x-amzn-RequestId")};
  if (service.Code.empty()) {
    // An answer without a JSON error, from a proxy say: the reason phrase stands in for the code.
    std::string_view reason = (*rsp)->status;
    // "502 Bad Gateway" loses its number here and its spaces in the next step, leaving the code
    // "BadGateway".
    if (auto space = reason.find(' '); space != std::string_view::npos) reason.remove_prefix(space + 1);
    std::ranges::remove_copy(reason, std::back_inserter(service.Code), ' ');
  }
  std::string message = fmt::format(
      "operation error DynamoDB: {}, https response error StatusCode: {}, RequestID: {}, "
      "api error {}: {}",
      op, status, service.RequestID, service.Code, service.Message);
  return Fail(errors::Typed(std::move(message), std::move(service)));
}

}  // namespace vexmor::kv::dynamodb
