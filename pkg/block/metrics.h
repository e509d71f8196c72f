#pragma once
// The storage layer's metric: a gauge of operations in flight per operation and adapter type.

#include <memory>

#include "platform/errors/errors.h"
#include "platform/metrics/metrics.h"

namespace vexmor::block {

// "blockstore_concurrent_operations" {operation, blockstore_type}.
const std::shared_ptr<metrics::GaugeVec>& ConcurrentOperations();

// Registers the storage metrics with the registry; start-up calls it once.
Error RegisterMetrics(metrics::Registry& registry);

}  // namespace vexmor::block
