/*
 * Creates the shared concurrency gauge and an adapter's pair of histograms, and records an
 * operation when its report is destroyed. A report reads the clock at construction, collects an
 * outcome and perhaps a size while the operation runs, and turns them into labels and observations
 * in its destructor. It holds the histogram pair by reference, so the pair must outlive it.
 */
#include "pkg/block/metrics.h"

namespace vexmor::block {

const std::shared_ptr<metrics::GaugeVec>& ConcurrentOperations() {
  // The static local is built on the first call, thread-safely, so registration and later updates
  // reach the same gauge.
  static const auto gauge = metrics::NewGaugeVec({.namespace_ = "",
                                                  .subsystem = "",
                                                  .name = "blockstore_concurrent_operations",
                                                  .help = "Number of concurrent blockstore operations"},
                                                 {"operation", "blockstore_type"});
  return gauge;
}

Error RegisterMetrics(metrics::Registry& registry) { return registry.Register(ConcurrentOperations()); }

OperationHistograms NewOperationHistograms(std::string_view adapter) {
  const std::string name(adapter);
  return {metrics::NewHistogramVec({.namespace_ = "",
                                    .subsystem = "",
                                    .name = name + "_operation_duration_seconds",
                                    .help = "durations of outgoing " + name + " operations",
                                    .buckets = {}},
                                   {"operation", "storage_id", "error"}),
          metrics::NewHistogramVec({.namespace_ = "",
                                    .subsystem = "",
                                    .name = name + "_operation_size_bytes",
                                    .help = "handled sizes of outgoing " + name + " operations",
                                    .buckets = {1, 10, 100, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9}},
                                   {"operation", "storage_id", "error"})};
}

OperationReport::~OperationReport() {
  // The label is chosen only now because a failure may be marked at any moment before destruction.
  const std::string_view error = failed_ ? "true" : "false";
  // Converts to fractional seconds, so 250 ms is observed as 0.25.
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start_;
  histograms_.duration->WithLabelValues({op_, storage_id_, error})->Observe(took.count());
  // An unset size adds no observation, while a reported size of 0 is still counted.
  if (size_) histograms_.size->WithLabelValues({op_, storage_id_, error})->Observe(static_cast<double>(*size_));
}

}  // namespace vexmor::block
