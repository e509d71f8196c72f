#pragma once
// Metrics of the tiered file cache, labelled by instance name ("fsName").

#include <memory>

#include "platform/errors/errors.h"
#include "platform/metrics/metrics.h"

namespace vexmor::pyramid {

// "tier_fs_cache_hits_total" {fsName, status}: status "Hit", "Miss" or "Exists".
const std::shared_ptr<metrics::CounterVec>& CacheHitsTotal();
// "tier_fs_errors_total" {fsName, type}: "DirDeleteQueueFull", "FileRemoval", "DirRemoval".
const std::shared_ptr<metrics::CounterVec>& ErrorsTotal();
// "tier_fs_eviction_bytes" {fsName}: the size of each evicted or refused file.
const std::shared_ptr<metrics::HistogramVec>& EvictionBytes();
// "tier_fs_download_bytes" {fsName}: the bytes of each download from object storage.
const std::shared_ptr<metrics::HistogramVec>& DownloadBytes();

// Registers the four metrics; start-up calls it once.
Error RegisterMetrics(metrics::Registry& registry);

}  // namespace vexmor::pyramid
