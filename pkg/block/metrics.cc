#include "pkg/block/metrics.h"

namespace vexmor::block {

const std::shared_ptr<metrics::GaugeVec>& ConcurrentOperations() {
  static const auto gauge = metrics::NewGaugeVec(
      {.namespace_ = "", .subsystem = "", .name = "blockstore_concurrent_operations",
       .help = "Number of concurrent blockstore operations"},
      {"operation", "blockstore_type"});
  return gauge;
}

Error RegisterMetrics(metrics::Registry& registry) { return registry.Register(ConcurrentOperations()); }

}  // namespace vexmor::block
