#pragma once
// The replication service's HTTP handler: the registry API under its base path, behind the API
// middleware chain, and beside it, without that chain, the health answer, the metrics page and the
// OpenAPI document.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/api/middleware.h"
#include "pkg/auth/service.h"
#include "pkg/httputil/router.h"
#include "pkg/logging/logging.h"
#include "pkg/stats/stats.h"
#include "platform/metrics/metrics.h"
#include "services/repoman/service.h"

namespace vexmor::repoman {

// Base path of the registry API.
inline constexpr std::string_view kBaseURL = "/service/replication/v1";

inline const Error ErrInvalidAPIEndpoint = errors::New("invalid API endpoint");

struct ServeOptions {
  std::string audit_log_level{};       // logging.audit_log_level: the request log's level text
  bool trace_request_headers = false;  // logging.trace_request_headers
  std::string stats_address{};         // stats.address: the usage-statistics endpoint; empty: none
  std::string region{};                // region: the service's own
  std::shared_ptr<Service> service{};  // the registry store
  // Registers the registry operations, each under kBaseURL, on a router whose routes pass the API
  // middleware chain. Unset: the four mirror operations of a Controller over service, region and
  // auth.auth_service (which authorises each of them), when both services are given. None registered: every path under
  // kBaseURL gets InvalidAPIEndpointHandler.
  std::function<void(httputil::Router& api)> register_operations{};
  // Authentication of callers: access keys, the auth service, cookie sessions and their settings.
  ::vexmor::api::AuthDependencies auth{};
  // Why the service cannot do its work now (a store that cannot take writes); unset or none:
  // healthy. Asked on every health request, so it must be cheap.
  std::function<Error()> health{};
};

// Builds the root router, once, at start-up:
//   a registry operation (method and path)         the operation, behind the API chain
//   kBaseURL and every other path under it          InvalidAPIEndpointHandler
//   "/_health" and below                            HealthHandler(options.health)
//   "/metrics" and below                            the process-wide metrics registry
//   "/_pprof/" and below                            ServePPROF
//   "/openapi.json", "/swagger.json" and below      the OpenAPI document
//   anything else                                   404 "404 page not found"
// The API chain is, outermost first: request validation against the OpenAPI document (which
// checks no credentials and leaves the body alone), request logging (request ids in
// "X-Request-ID", the field "service_name" = "replication_api"), authentication, the API metrics,
// and validation of the body: refused unread with 401 when no user was authenticated and 413 when
// longer than api::kMaxRequestBodyBytes. A document that cannot be loaded ends the process.
httputil::Handler Serve(const logging::Logger& logger, const ServeOptions& options);

// For ServerOptions::read_body_first: a mirror creation whose caller authenticates and may mirror
// the repository named in the path has its body (up to api::kMaxRequestBodyBytes) read by the
// server before the handler runs, so that a caller trickling it holds no thread. The check runs
// the API chain's validation and authentication on the header fields alone; every other request,
// and one that fails the check, is left to the handler, which reads its body (or refuses it
// unread) as before. The handler checks everything again, the body's permissions included.
std::function<size_t(const httputil::Request&)> ReadBodyFirst(const logging::Logger& logger,
                                                              const ServeOptions& options);

// The middlewares every registry operation passes, outermost first.
std::vector<httputil::Middleware> APIMiddlewares(const logging::Logger& logger,
                                                 const std::shared_ptr<const openapi::Document>& document,
                                                 const ServeOptions& options);

// The usage-statistics sender of the registry: an HTTPSender towards address, or, when it is
// empty, a DummySender that only writes trace lines.
std::shared_ptr<stats::Sender> NewStatsSender(const logging::Logger& logger, const std::string& address);

// 200 "alive!" in plain text.
void ServeHealth(httputil::ResponseWriter& w, const httputil::Request& r);
// ServeHealth while health (unset: always) finds nothing wrong; otherwise 503 "unhealthy" in plain
// text, so that a probe takes the service out of rotation, or restarts it, while it cannot write.
// The reason is for the log of the store that failed, not for the caller.
httputil::Handler HealthHandler(std::function<Error()> health);
// 500 {"message": "invalid API endpoint"}.
void InvalidAPIEndpointHandler(httputil::ResponseWriter& w, const httputil::Request& r);
// 200 with the OpenAPI document as "application/json".
void swaggerSpecHandler(httputil::ResponseWriter& w, const httputil::Request& r);

// The registry API's metrics, for the API metrics middleware: requests by "code" and "method", and
// their durations by "operation" and "code".
const std::shared_ptr<metrics::CounterVec>& APIRequestsTotal();
const std::shared_ptr<metrics::HistogramVec>& APIRequestDuration();
// Registers them; called once at start-up with the default registry.
Error RegisterMetrics(metrics::Registry& registry);

}  // namespace vexmor::repoman
