#pragma once
// A small client of DynamoDB's JSON protocol: each operation is one signed POST whose body and
// answer are JSON documents. It retries throttling answers, server errors and network failures up
// to the configured attempts, and caps the requests in flight to the one host it talks to.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/aws/credentials.h"
#include "platform/aws/sigv4.h"
#include "platform/clock/clock.h"
#include "platform/context/context.h"
#include "platform/errors/errors.h"
#include "platform/httpclient/http.h"

namespace vexmor::kv::dynamodb {

// An answer with an error status. Found with errors::As<ServiceError>.
struct ServiceError {
  int StatusCode = 0;
  std::string Code;  // "ThrottlingException", without the service's namespace
  std::string Message;
  std::string RequestID;
};

// Whether err carries a service answer with this code.
bool HasCode(const Error& err, std::string_view code);
// Whether err carries a throttling answer (the standard retryer's list of throttling codes).
bool IsThrottle(const Error& err);

struct ClientConfig {
  httpclient::URL endpoint;
  std::string region;
  aws::ProviderPtr credentials;
  int max_attempts = 3;
  // Requests in flight at once, each on its own connection; 0: no limit.
  int max_connections = 0;
  std::shared_ptr<httpclient::Doer> doer;
  std::shared_ptr<clock::Clock> clock;
  // The whole of one operation, retries and their waits included, when the caller's context sets
  // no deadline of its own. Not positive: kDefaultRequestTimeout.
  std::chrono::nanoseconds request_timeout{0};
};

inline constexpr std::chrono::seconds kDefaultRequestTimeout{30};

class Client {
 public:
  explicit Client(ClientConfig config);

  // Sends operation op ("GetItem") with input and returns the decoded answer. A service error is a
  // ServiceError whose text names the operation, status and code. A conditional write is not
  // idempotent: sent again after its first attempt landed, it fails its condition and would
  // report a write that happened as refused. Such a call is retried only after an answer or a
  // failure that shows the service did not act on it (throttled, or no connection made).
  Result<nlohmann::json> Call(const Context& ctx, std::string_view op, const nlohmann::json& input,
                              bool idempotent = true);

 private:
  Result<nlohmann::json> Attempt(const Context& ctx, std::string_view op, const std::string& body);
  Error Acquire(const Context& ctx);
  void Release();
  clock::Duration Backoff(int attempt);

  ClientConfig config_;
  std::mutex mu_;
  std::condition_variable slot_freed_;
  int in_flight_ = 0;
};

}  // namespace vexmor::kv::dynamodb
