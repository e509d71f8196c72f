#pragma once
// The HTTP layer under the API clients: a libcurl transport that keeps connections open between
// requests, and the retrying decorator that the service installs in front of it. Free of libcurl
// so that clients can include it.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/api/apiruntime/http.h"
#include "platform/clock/clock.h"
#include "platform/errors/errors.h"

namespace vexmor::api::transport {

// Failures of a send that no retry can mend. The errors returned by the transport wrap one of
// these (found with errors::Is) besides their own text.
inline const Error ErrTooManyRedirects = errors::New("stopped after 10 redirects");
inline const Error ErrUnsupportedScheme = errors::New("unsupported protocol scheme");
inline const Error ErrInvalidHeader = errors::New("invalid header field");
inline const Error ErrUntrustedCertificate = errors::New("server certificate is not trusted");
// Nothing arrived on the connection for the read idle time. A network-level failure: retried.
inline const Error ErrReadIdleTimeout = errors::New("i/o timeout");

struct TransportOptions {
  // Idle connections kept per host for reuse; a negative value keeps none.
  int max_idle_conns_per_host = 30;
  // Not positive: no limit. Otherwise a request fails when nothing arrives on its connection for
  // this long, while waiting for the answer's head as well as while reading its body.
  std::chrono::nanoseconds read_idle_timeout{0};
};

// The pooled transport. Settings beyond the options are fixed: 30 s to connect (TLS handshake
// included), TCP keep-alive every 30 s, at most 100 idle connections in all, an idle connection
// dropped after 90 s, HTTP/2 when the server offers it during the TLS handshake, proxies from the
// environment, TLS peers always verified, only http and https, the path sent exactly as built,
// header fields with CR or LF refused, up to 10 redirects. No overall time-out: the request's
// context ends the exchange, at once, and Do then fails with an error wrapping the context's error.
// The answer's body is read whole before Do returns. Safe for concurrent use.
std::shared_ptr<apiruntime::HttpRequestDoer> NewPooledDoer(TransportOptions options);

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
// other than those above, or an answer 429 or 5xx except 501. Waits wait_min doubling up to
// wait_max between attempts, or what "Retry-After" of a 429 or 503 says (seconds or an HTTP date,
// uncapped). Every attempt sends the body from its start. When the attempts are used up the call
// fails with "<method> <url> giving up after <n> attempt(s)" around the last failure; a retried
// status never reaches the caller as an answer. A context that ends stops the waits and attempts,
// and the call fails with the context's error.
std::shared_ptr<apiruntime::HttpRequestDoer> NewRetryingDoer(std::shared_ptr<apiruntime::HttpRequestDoer> inner,
                                                             RetryOptions options);

// The delay a "Retry-After" value asks for at now: seconds (not negative) or an HTTP date, a date in
// the past giving zero. Empty when the value is neither.
std::optional<std::chrono::nanoseconds> ParseRetryAfter(std::string_view value, clock::TimePoint now);

namespace internal {
// "GET" -> "Get": how a failed request is named at the head of its error text.
std::string MethodTitle(std::string_view method);
}  // namespace internal

}  // namespace vexmor::api::transport
