#pragma once
// A small client of the Cosmos DB REST API (SQL API): one signed request per call, with the
// service client's retry policy. Requests are authorised by the account key or by a token of the
// platform's credentials; the key never leaves the authorizer.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clock/clock.h"
#include "platform/context/context.h"
#include "platform/errors/errors.h"
#include "platform/httpclient/http.h"

namespace vexmor::kv::cosmosdb {

// An error answer of the service. Found with errors::As<ResponseError>.
struct ResponseError {
  int StatusCode = 0;
  std::string ErrorCode;   // the answer's "code" ("Conflict"), empty when it has none
  std::string ActivityID;  // x-ms-activity-id, empty when absent
};

// The HTTP status of the service's error answer inside err, or -1 when err is no such answer.
int StatusOf(const Error& err);

struct Answer {
  int status = 0;
  httpclient::Header header;
  std::string body;
};

// One REST call. The resource link is what the signature covers: the path of the addressed
// resource without its leading "/" ("dbs/d/colls/c/docs/id"), or that of the parent of a feed
// ("dbs/d/colls/c" for a create or a query of documents, "" for the databases).
struct Call {
  std::string method;
  std::string resource_type;  // "dbs", "colls", "docs"
  std::string resource_link;
  std::string path;  // escaped, with its leading "/"
  httpclient::Header header;
  std::optional<std::string> body;
  // Whether sending the call twice does what sending it once does. A conditional write is not:
  // when its first attempt landed, the second fails its condition and would report a write that
  // happened as refused. Such a call is retried only when the service cannot have acted on it.
  bool idempotent = true;
};

// Signs one request: the Authorization header's value for the verb, resource type, resource link
// and x-ms-date value, or why none can be made.
using Authorizer =
    std::function<Result<std::string>(const Context& ctx, std::string_view verb, std::string_view resource_type,
                                      std::string_view resource_link, std::string_view date)>;

struct ClientConfig {
  httpclient::URL endpoint;
  Authorizer authorize;
  std::shared_ptr<httpclient::Doer> doer;
  std::shared_ptr<clock::Clock> clock;  // the real clock when null
  // Retries after the first attempt of requests the service throttled (429), timed out (408) or
  // could not serve (5xx but 501), and of network failures.
  int max_retries = 3;
  std::chrono::milliseconds retry_delay{800};
  std::chrono::seconds max_retry_delay{60};
  // The whole of one call, retries and their waits included, when the caller's context sets no
  // deadline of its own. Not positive: kDefaultRequestTimeout.
  std::chrono::nanoseconds request_timeout{0};
};

inline constexpr std::chrono::seconds kDefaultRequestTimeout{30};

// The largest answer read; a page of query results is at most a few megabytes.
inline constexpr size_t kMaxAnswerBytes = 32u << 20;

class Client {
 public:
  explicit Client(ClientConfig config);

  // Sends the call, again while the retry policy asks for it, each attempt signed anew, all within
  // the caller's deadline or the request time-out. A retry whose wait would pass that deadline is
  // not made: the last failure is returned. A 2xx answer is returned; any other is a ResponseError ("<METHOD> <url>:
  // RESPONSE 404 Not Found, ERROR CODE: NotFound"); a network failure is the transport's error.
  Result<Answer> Do(const Context& ctx, const Call& call);

 private:
  Result<Answer> Attempt(const Context& ctx, const Call& call);
  clock::Duration Delay(int retry, const Answer* throttled) const;

  ClientConfig config_;
};

}  // namespace vexmor::kv::cosmosdb
