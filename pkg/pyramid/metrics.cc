/*
 * Builds the cache's four metrics on first use and hands out references to them. Each accessor
 * holds its metric in a function-local static, so cache instances share one vector and differ by
 * label values alone. RegisterMetrics calls the accessors itself, so it works whether or not a
 * cache was created before.
 */
#include "pkg/pyramid/metrics.h"

#include <vector>

namespace vexmor::pyramid {
namespace {

// 1024 up to 4194304, by factors of 4.
std::vector<double> SizeBuckets() {
  std::vector<double> buckets;
  // The size of the vector ends the loop, not the bound's value: seven bounds, 1024, 4096, 16384,
  // 65536, 262144, 1048576 and 4194304.
  for (double b = 1024; buckets.size() < 7; b *= 4) buckets.push_back(b);
  return buckets;
}

}  // namespace

const std::shared_ptr<metrics::CounterVec>& CacheHitsTotal() {
  // Initialised once even when threads race to the first call, and the returned reference stays
  // valid while the program runs.
  static const auto v = metrics::NewCounterVec(
      {.namespace_ = "", .subsystem = "", .name = "tier_fs_cache_hits_total", .help = "TierFS cache hits total count"},
      {"fsName", "status"});
  return v;
}

const std::shared_ptr<metrics::CounterVec>& ErrorsTotal() {
  static const auto v = metrics::NewCounterVec(
      {.namespace_ = "", .subsystem = "", .name = "tier_fs_errors_total", .help = "TierFS errors by type"},
      {"fsName", "type"});
  return v;
}

const std::shared_ptr<metrics::HistogramVec>& EvictionBytes() {
  static const auto v = metrics::NewHistogramVec({.namespace_ = "",
                                                  .subsystem = "",
                                                  .name = "tier_fs_eviction_bytes",
                                                  .help = "TierFS evicted object size by bytes",
                                                  .buckets = SizeBuckets()},
                                                 {"fsName"});
  return v;
}

const std::shared_ptr<metrics::HistogramVec>& DownloadBytes() {
  static const auto v = metrics::NewHistogramVec({.namespace_ = "",
                                                  .subsystem = "",
                                                  .name = "tier_fs_download_bytes",
                                                  .help = "TierFS download from block-store object size by bytes",
                                                  .buckets = SizeBuckets()},
                                                 {"fsName"});
  return v;
}

Error RegisterMetrics(metrics::Registry& registry) {
  // The explicit conversions give the counters and histograms one element type, which the braced
  // list needs.
  for (const std::shared_ptr<const metrics::Collector>& c :
       {std::shared_ptr<const metrics::Collector>(CacheHitsTotal()),
        std::shared_ptr<const metrics::Collector>(ErrorsTotal()),
        std::shared_ptr<const metrics::Collector>(EvictionBytes()),
        std::shared_ptr<const metrics::Collector>(DownloadBytes())}) {
    // Stops at the first refusal; metrics registered before it stay registered.
    if (auto err = registry.Register(c)) return err;
  }
  return {};
}

}  // namespace vexmor::pyramid
