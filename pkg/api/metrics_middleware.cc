#include <chrono>

#include "pkg/api/middleware.h"
#include "pkg/httputil/logging_middleware.h"
#include "pkg/httputil/metrics.h"
#include "platform/text/text.h"

namespace vexmor::api {
namespace {

// Lowers the gauge however the request leaves, an exception included.
class GaugeHold {
 public:
  explicit GaugeHold(std::shared_ptr<metrics::Gauge> gauge) : gauge_(std::move(gauge)) { gauge_->Inc(); }
  ~GaugeHold() { gauge_->Dec(); }
  GaugeHold(const GaugeHold&) = delete;
  GaugeHold& operator=(const GaugeHold&) = delete;

 private:
  std::shared_ptr<metrics::Gauge> gauge_;
};

}  // namespace

httputil::Middleware MetricsMiddleware(std::shared_ptr<const openapi::Document> document,
                                       std::shared_ptr<metrics::HistogramVec> duration,
                                       std::shared_ptr<metrics::CounterVec> requests) {
  auto finder = std::make_shared<const openapi::RouteFinder>(mustRouteFinder(logging::ContextUnavailable(), document));
  return [finder, duration, requests](httputil::Handler next) -> httputil::Handler {
    return
        [finder, duration, requests, next = std::move(next)](httputil::ResponseWriter& w, const httputil::Request& r) {
          // Requests that match no operation never get here in the API chain (validation answers
          // them); elsewhere they are counted without an operation.
          auto operation = finder->FindOperation(r.method, r.Path());
          const std::string_view operation_id = operation ? std::string_view((*operation)->operation_id) : "";
          httputil::MetricResponseWriter mrw = httputil::NewMetricResponseWriter(w);
          // The counter is the outer layer: it counts with the status written, also when the handler throws.
          struct Count {
            const std::shared_ptr<metrics::CounterVec>& requests;
            const httputil::MetricResponseWriter& mrw;
            std::string method;
            ~Count() { requests->WithLabelValues({std::to_string(mrw.StatusCode), method})->Inc(); }
          } count{requests, mrw, text::ToLowerASCII(r.method)};
          const auto start = std::chrono::steady_clock::now();
          {
            const GaugeHold hold(httputil::ConcurrentRequests()->WithLabelValues({"api", operation_id}));
            next(mrw, r);
          }
          const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
          duration->WithLabelValues({operation_id, std::to_string(mrw.StatusCode)})->Observe(spent.count());
        };
  };
}

}  // namespace vexmor::api
