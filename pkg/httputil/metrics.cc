#include "pkg/httputil/metrics.h"

#include "platform/httpclient/trace.h"

namespace vexmor::httputil {

const std::shared_ptr<metrics::GaugeVec>& ConcurrentRequests() {
  static const auto* gauge = new std::shared_ptr<metrics::GaugeVec>(
      metrics::NewGaugeVec({.name = "vexmor_concurrent_requests",
                            .help = "Number of concurrent requests being processed by vexmor (API and Gateway)"},
                           {"service", "operation"}));
  return *gauge;
}

Error RegisterMetrics(metrics::Registry& registry) {
  for (const auto& collector : {httpclient::OutInUseConns(), ConcurrentRequests()}) {
    if (Error err = registry.Register(collector)) return err;
  }
  return {};
}

Handler MetricsHandler(const metrics::Registry& registry) {
  return [&registry](ResponseWriter& w, const Request&) {
    auto text = registry.Text();
    if (!text)
      return WritePlainError(w, "An error has occurred while serving metrics:\n\n" + text.error().Message(), 500);
    SetHeader(w.Header(), "Content-Type", "text/plain; version=0.0.4; charset=utf-8");
    w.WriteHeader(200);
    (void)w.Write(*text);
  };
}

}  // namespace vexmor::httputil
