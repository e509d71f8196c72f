#pragma once
// The one HTTP client of the system, over libcurl (kept out of this header). Every outbound HTTP
// call, whatever the peer (the vexmor API, S3, DynamoDB, ...), goes through a client made here, so
// that all of them keep the same rules:
//   - only http and https, also when following a redirect;
//   - header names that are not tokens, and names or values holding CR, LF or NUL, are refused
//     before anything is sent;
//   - the path goes out exactly as built (no dot-segment removal, no re-escaping);
//   - TLS peers are verified unless the options name the insecure setting;
//   - connections are kept per origin and reused, name lookups and TLS sessions are shared by the
//     client's connections;
//   - the request's context ends the exchange at once, also while the body is being read, and its
//     deadline is the exchange's time-out;
//   - failures wrap the identities of errors.h, with the URL in redacted form in their text:
//     `Get "https://host/x": <cause>`;
//   - the hooks of a ClientTrace in the request's context see connections opened, obtained and
//     given back.
// Retries are a decorator (retry.h).

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/httpclient/http.h"

namespace vexmor::httpclient {

struct ClientOptions {
  // Idle connections kept per origin (scheme://host:port) for reuse; a negative value keeps none,
  // each request then opening and closing its own.
  int max_idle_conns_per_host = 30;
  // Idle connections kept in all, and how long one may stay idle before it is dropped.
  int max_idle_conns = 100;
  std::chrono::seconds idle_conn_timeout{90};
  // To connect, TLS handshake included. At least one second.
  std::chrono::seconds connect_timeout{30};
  // A transfer that moves fewer than low_speed_limit bytes per second, in either direction, for
  // low_speed_time fails with ErrTimeout: a peer that stalls cannot hold a request forever. A zero
  // time: no limit. Waiting for the answer's head counts, so a peer that thinks for longer than the
  // time before it answers must be given a longer one or none.
  int64_t low_speed_limit = 1;
  std::chrono::seconds low_speed_time{60};
  // Not positive: no limit. Otherwise a request fails with ErrTimeout when nothing arrives for this
  // long while the client waits for the peer (the answer's head, or body bytes the caller asked for).
  std::chrono::nanoseconds read_idle_timeout{0};
  // The whole exchange, head and body; zero: no limit besides the context's deadline.
  std::chrono::milliseconds timeout{0};
  // Up to 10 redirects followed, the method and body kept as curl does; off: a 3xx is the answer.
  bool follow_redirects = true;
  // Accept any certificate and host name. For test set-ups against self-signed servers only;
  // nothing defaults to it.
  bool insecure_skip_verify = false;
  // A PEM file of authorities trusted besides the system's; empty: the system's only.
  std::string ca_file{};
};

// A pooled client. Do returns once the answer's head has arrived; its body streams from the
// connection as the caller reads it, and the connection goes back to the pool when the body has
// been read to its end (closing it earlier closes the connection). A request body streams too: it
// is read as it is sent, and rewound when a redirect or a dead reused connection makes libcurl send
// it again. Without a body, POST, PUT and PATCH send "Content-Length: 0". "Expect" and "Accept"
// are sent only when the request sets them. Errors while reading the answer's body carry the same
// `Get "url": ` head as those of Do. Safe for concurrent use; responses are not.
std::shared_ptr<Doer> NewClient(ClientOptions options);

// Reads each answer's body whole before returning it (an in-memory, rewindable body), so that a
// failure while reading it is a failure of Do, which a retrying decorator above can retry; except
// the answers of requests whose context asks for a streamed answer.
std::shared_ptr<Doer> NewBufferingDoer(std::shared_ptr<Doer> inner);

// A context under which requests' answers are read by their caller as a stream (an object's
// content, which may be larger than memory): NewBufferingDoer hands them on unread, so a failure
// while reading reaches the reader instead of a retry.
Context WithStreamedAnswer(const Context& parent);
bool StreamedAnswer(const Context& ctx);

// "GET" -> "Get": how a failed request is named at the head of its error text.
std::string MethodTitle(std::string_view method);

}  // namespace vexmor::httpclient
