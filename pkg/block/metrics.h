#pragma once
// The storage layer's metric. The process-wide registry is not reachable from this package, so the
// package describes its gauge vector and the start-up code hands it to the registry through
// RegisterMetrics. No operation changes the gauge, so it exports no samples.

#include <functional>
#include <string_view>
#include <vector>

namespace vexmor::block {

struct GaugeVecDesc {
  std::string_view name;
  std::string_view help;
  std::vector<std::string_view> labels;  // in order
};

inline const GaugeVecDesc kConcurrentOperationsGauge{
    "blockstore_concurrent_operations", "Number of concurrent blockstore operations",
    {"operation", "blockstore_type"}};

// Called once at start-up with the registry's gauge-vector registration.
inline void RegisterMetrics(const std::function<void(const GaugeVecDesc&)>& register_gauge_vec) {
  register_gauge_vec(kConcurrentOperationsGauge);
}

}  // namespace vexmor::block
