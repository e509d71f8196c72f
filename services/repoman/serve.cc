/*
 * Assembles the HTTP handler of the registry API and the metrics it reports. Serve loads the API
 * document, puts the operations behind the chain from APIMiddlewares, and mounts the health,
 * metrics, profiling and specification endpoints beside it. ReadBodyFirst builds a separate,
 * smaller router that runs the same early checks on a request and reports how much body may be
 * read for it. The two metric objects are shared by the middleware chain and RegisterMetrics.
 */
#include "services/repoman/serve.h"

#include "pkg/api/apiserver/binding.h"
#include "pkg/httputil/logging_middleware.h"
#include "pkg/httputil/metrics.h"
#include "pkg/httputil/pprof.h"
#include "services/repoman/api/server.h"
#include "services/repoman/api/spec.h"
#include "services/repoman/api/swagger.h"
#include "services/repoman/controller.h"
#include "services/repoman/respond.h"

namespace vexmor::repoman {

std::vector<httputil::Middleware> APIMiddlewares(const logging::Logger& logger,
                                                 const std::shared_ptr<const openapi::Document>& document,
                                                 const ServeOptions& options) {
  // Validation runs before logging, so a refused request gets neither a request id nor a log line;
  // credentials are left to authentication. The body is read and checked only after that, for a
  // caller who is known and up to a size no registry operation needs more than.
  ::vexmor::api::ValidationOptions validation{
      .authenticate = [](const httputil::Request&, const openapi::SecurityRequirement&) { return Error{}; },
      .defer_body = true};
  // Order matters, the first entry being the outermost. Metrics sit inside authentication, so a
  // request stopped by validation or authentication is not counted, while one refused for its body
  // is.
  return {::vexmor::api::OapiRequestValidatorWithOptions(document, std::move(validation)),
          httputil::LoggingMiddleware("X-Request-ID", {{"service_name", "replication_api"}}, options.audit_log_level,
                                      options.trace_request_headers, /*audit_fields=*/true),
          ::vexmor::api::AuthMiddleware(logger, document, options.auth),
          ::vexmor::api::MetricsMiddleware(document, APIRequestDuration(), APIRequestsTotal()),
          ::vexmor::api::OapiRequestBodyValidator(document, {.max_body_bytes = api::kMaxRequestBodyBytes})};
}

namespace {

// Where the check of ReadBodyFirst leaves its verdict: the body limit, 0 while not let through.
const ContextKey<std::shared_ptr<size_t>> kBodyFirstKey;

// An answer nobody hears: the check's refusals are given again, and logged, by the handler.
class DiscardedAnswer final : public httputil::ResponseWriter {
 public:
  httputil::Headers& Header() override { return header_; }
  void WriteHeader(int) override {}
  // Claims the full length as written, so code that checks the result, such as writeResponse, sees
  // success and logs nothing.
  Result<size_t> Write(std::string_view bytes) override { return bytes.size(); }

 private:
  httputil::Headers header_;
};

}  // namespace

// The returned function gives the body limit for a request, or 0. It plants a shared 0 in the
// request's context and runs the small router; only the innermost handler raises the value, so an
// unmatched route, a failed check or a refusal by MayMirror all leave 0. The result is an empty
// function when a service is missing or the document does not load, so callers must test it before
// calling.
std::function<size_t(const httputil::Request&)> ReadBodyFirst(const logging::Logger& logger,
                                                              const ServeOptions& options) {
  if (!options.service || !options.auth.auth_service) return nullptr;
  auto document = api::GetSwagger();
  if (!document) return nullptr;  // Serve ends the process for it
  // Separate from the controller that Serve creates. Only MayMirror is called on it, and it gets a
  // DummySender whatever stats_address says.
  auto controller = std::make_shared<Controller>(logger, std::make_shared<stats::DummySender>(logger), options.service,
                                                 options.region, options.auth.auth_service);
  httputil::Router root;
  ::vexmor::api::ValidationOptions validation{
      .authenticate = [](const httputil::Request&, const openapi::SecurityRequirement&) { return Error{}; },
      .defer_body = true};
  // The same validator and authentication as in APIMiddlewares, in the same order, without
  // logging, metrics or the body check. A change to those checks there belongs here too, or the
  // two verdicts drift apart.
  httputil::Router checked = root.With({::vexmor::api::OapiRequestValidatorWithOptions(*document, validation),
                                        ::vexmor::api::AuthMiddleware(logger, *document, options.auth)});
  // The one operation of the registry that takes a body.
  checked.Method("POST", std::string(kBaseURL) + "/repositories/{repository}/mirrors",
                 [controller](httputil::ResponseWriter&, const httputil::Request& r) {
                   auto repository = ::vexmor::api::apiserver::PathParamText(r, "repository");
                   if (!repository || !controller->MayMirror(r, *repository)) return;
                   // The verdict comes from the context because this one handler serves every
                   // request; a captured variable would be shared between calls. Value gives a
                   // pointer to the stored shared_ptr, hence the two dereferences.
                   if (const auto* verdict = r.context.Value(kBodyFirstKey)) **verdict = api::kMaxRequestBodyBytes;
                 });
  return [handler = root.AsHandler()](const httputil::Request& r) -> size_t {
    auto verdict = std::make_shared<size_t>(0);
    // A copy, so the extra context value does not reach the caller's request.
    httputil::Request checking = r;
    checking.context = context::WithValue(r.context, kBodyFirstKey, verdict);
    DiscardedAnswer ignored;
    handler(ignored, checking);
    return *verdict;
  };
}

httputil::Handler Serve(const logging::Logger& logger, const ServeOptions& options) {
  logger.Info("Initialize OpenAPI server");
  auto document = api::GetSwagger();
  // Fatal ends the process, so the dereferences of document below happen only after a successful
  // load.
  if (!document) logger.WithError(document.error()).Fatal("Failed to load swagger spec");
  httputil::Router root;
  std::function<void(httputil::Router&)> register_operations = options.register_operations;
  // Operations supplied by the caller take precedence. Without them, the controller is built only
  // when both services are set; otherwise no operations are registered and just the mounts below
  // remain.
  if (!register_operations && options.service && options.auth.auth_service) {
    auto controller = std::make_shared<Controller>(logger, NewStatsSender(logger, options.stats_address),
                                                   options.service, options.region, options.auth.auth_service);
    register_operations = [controller](httputil::Router& router) {
      (void)api::HandlerWithOptions(controller, {.BaseURL = std::string(kBaseURL), .BaseRouter = router});
    };
  }
  if (register_operations) {
    // With yields a router that carries the chain. The mounts below go onto root itself, so they
    // do not pass through its validation, authentication, logging or metrics.
    httputil::Router chained = root.With(APIMiddlewares(logger, *document, options));
    register_operations(chained);
  }
  root.Mount("/_health", HealthHandler(options.health));
  root.Mount("/metrics", httputil::MetricsHandler(metrics::DefaultRegistry()));
  root.Mount("/_pprof/", httputil::ServePPROF);
  root.Mount("/openapi.json", swaggerSpecHandler);
  root.Mount("/swagger.json", swaggerSpecHandler);
  root.Mount(std::string(kBaseURL), InvalidAPIEndpointHandler);
  return root.AsHandler();
}

// An empty address selects the DummySender, so the controller still has an object to report to.
std::shared_ptr<stats::Sender> NewStatsSender(const logging::Logger& logger, const std::string& address) {
  if (address.empty()) return std::make_shared<stats::DummySender>(logger);
  return stats::NewHTTPSender(address, logger);
}

void ServeHealth(httputil::ResponseWriter& w, const httputil::Request&) {
  httputil::SetHeader(w.Header(), "Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(200);
  (void)w.Write("alive!");
}

// With no health function the answer is the constant one of ServeHealth. Otherwise health runs on
// each request, and an Error that tests true gives 503 with a fixed text; the error's own message
// is not passed on.
httputil::Handler HealthHandler(std::function<Error()> health) {
  if (!health) return ServeHealth;
  return [health = std::move(health)](httputil::ResponseWriter& w, const httputil::Request& r) {
    if (!health()) return ServeHealth(w, r);
    httputil::SetHeader(w.Header(), "Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(503);
    (void)w.Write("unhealthy");
  };
}

// An unknown endpoint is answered with 500, not 404, in the JSON form of writeError.
void InvalidAPIEndpointHandler(httputil::ResponseWriter& w, const httputil::Request& r) {
  writeError(w, r, 500, ErrInvalidAPIEndpoint.Message());
}

void swaggerSpecHandler(httputil::ResponseWriter& w, const httputil::Request&) {
  httputil::SetHeader(w.Header(), "Content-Type", "application/json");
  w.WriteHeader(200);
  (void)w.Write(api::GetSwaggerSpec());
}

// Created once, on the first call, and never deleted, so the reference stays valid even while
// other statics are destroyed at exit.
const std::shared_ptr<metrics::CounterVec>& APIRequestsTotal() {
  static const auto* counter = new std::shared_ptr<metrics::CounterVec>(metrics::NewCounterVec(
      {.name = "replication_api_requests_total", .help = "A counter for requests to the replication manager API"},
      {"code", "method"}));
  return *counter;
}

// Lives as long as the counter above. The buckets are bounds in seconds: a request of 0.3 seconds
// falls between 0.25 and 0.5.
const std::shared_ptr<metrics::HistogramVec>& APIRequestDuration() {
  static const auto* histogram = new std::shared_ptr<metrics::HistogramVec>(
      metrics::NewHistogramVec({.name = "replication_api_request_duration_seconds",
                                .help = "request durations for Replication Manager API",
                                .buckets = {0.01, 0.05, 0.1, 0.2, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60}},
                               {"operation", "code"}));
  return *histogram;
}

// Stops at the first error. If the histogram is refused, the counter stays registered.
Error RegisterMetrics(metrics::Registry& registry) {
  if (Error err = registry.Register(APIRequestsTotal())) return err;
  return registry.Register(APIRequestDuration());
}

}  // namespace vexmor::repoman
