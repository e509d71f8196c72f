#pragma once
// The retrying decorator that clients install in front of the pooled client.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clock/clock.h"
#include "platform/httpclient/http.h"

namespace vexmor::httpclient {

struct RetryOptions {
  // Attempts are 1 + retry_max; a negative value counts as 0.
  int retry_max = 4;
  std::chrono::nanoseconds wait_min = std::chrono::seconds(1);
  std::chrono::nanoseconds wait_max = std::chrono::seconds(30);
  // Time source of the waits between attempts; the real clock when null.
  std::shared_ptr<clock::Clock> clock;
  // Receives the layer's progress messages; may be empty.
  std::function<void(const std::string&)> log;
};

// Sends each request through inner, again while the outcome asks for it: a network-level failure
// other than too many redirects, an unsupported scheme, an invalid header or an untrusted
// certificate, or an answer 429 or 5xx except 501. Waits wait_min doubling up to wait_max between
// attempts, or what "Retry-After" of a 429 or 503 says (seconds or an HTTP date, uncapped). Every
// attempt sends the body from its start. When the attempts are used up the call fails with
// "<method> <url> giving up after <n> attempt(s)" around the last failure; a retried status never
// reaches the caller as an answer. A context that ends stops the waits and attempts, and the call
// fails with the context's error. A failure while reading an answer's body is retried only when
// inner reads it before returning (NewBufferingDoer).
std::shared_ptr<Doer> NewRetryingDoer(std::shared_ptr<Doer> inner, RetryOptions options);

// The delay a "Retry-After" value asks for at now: seconds (not negative) or an HTTP date, a date in
// the past giving zero. Empty when the value is neither.
std::optional<std::chrono::nanoseconds> ParseRetryAfter(std::string_view value, clock::TimePoint now);

}  // namespace vexmor::httpclient
