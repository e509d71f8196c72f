#pragma once
// The storage layer's metrics: a gauge of operations in flight per operation and adapter type, and
// the two histograms through which each remote adapter reports its outgoing operations.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/errors/errors.h"
#include "platform/metrics/metrics.h"

namespace vexmor::block {

// "blockstore_concurrent_operations" {operation, blockstore_type}.
const std::shared_ptr<metrics::GaugeVec>& ConcurrentOperations();

// Registers the storage metrics with the registry; start-up calls it once.
Error RegisterMetrics(metrics::Registry& registry);

// "<adapter>_operation_duration_seconds" ("durations of outgoing <adapter> operations", default
// buckets) and "<adapter>_operation_size_bytes" ("handled sizes of outgoing <adapter> operations",
// buckets 1, 10, ..., 1e9), both labelled {operation, storage_id, error}.
struct OperationHistograms {
  std::shared_ptr<metrics::HistogramVec> duration;
  std::shared_ptr<metrics::HistogramVec> size;
};
OperationHistograms NewOperationHistograms(std::string_view adapter);

// Observes one operation in an adapter's two histograms when it goes out of scope, so that every
// return path, early failures included, is counted.
class OperationReport {
 public:
  OperationReport(const OperationHistograms& histograms, std::string op, std::string storage_id)
      : histograms_(histograms),
        op_(std::move(op)),
        storage_id_(std::move(storage_id)),
        start_(std::chrono::steady_clock::now()) {}
  ~OperationReport();
  OperationReport(const OperationReport&) = delete;
  OperationReport& operator=(const OperationReport&) = delete;

  void Failed() { failed_ = true; }
  // Marks the report failed when err is set, and passes err on.
  Error Track(Error err) {
    if (err) failed_ = true;
    return err;
  }
  void Size(int64_t size) { size_ = size; }

 private:
  const OperationHistograms& histograms_;
  std::string op_;
  std::string storage_id_;
  std::chrono::steady_clock::time_point start_;
  std::optional<int64_t> size_;
  bool failed_ = false;
};

}  // namespace vexmor::block
