#pragma once
// The per-operation metrics of the remote storage adapters: one duration and, for writes, one size
// observation under {operation, storage_id, error}, recorded however the operation returns.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/metrics/metrics.h"

namespace vexmor::block {

// "<adapter>_operation_duration_seconds" (the default buckets) and "<adapter>_operation_size_bytes"
// (1 to 1e9, each ten times the last), both under {operation, storage_id, error}.
inline std::shared_ptr<metrics::HistogramVec> NewOperationDurationVec(const std::string& adapter) {
  return metrics::NewHistogramVec({.namespace_ = "", .subsystem = "", .name = adapter + "_operation_duration_seconds",
                                   .help = "durations of outgoing " + adapter + " operations", .buckets = {}},
                                  {"operation", "storage_id", "error"});
}
inline std::shared_ptr<metrics::HistogramVec> NewOperationSizeVec(const std::string& adapter) {
  return metrics::NewHistogramVec({.namespace_ = "", .subsystem = "", .name = adapter + "_operation_size_bytes",
                                   .help = "handled sizes of outgoing " + adapter + " operations",
                                   .buckets = {1, 10, 100, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9}},
                                  {"operation", "storage_id", "error"});
}

// Observes one operation in the two histograms when it goes out of scope, so that every return
// path, early failures included, is counted.
class OperationReport {
 public:
  OperationReport(const std::shared_ptr<metrics::HistogramVec>& duration,
                  const std::shared_ptr<metrics::HistogramVec>& size, std::string op, std::string storage_id)
      : duration_(duration), size_vec_(size), op_(std::move(op)), storage_id_(std::move(storage_id)),
        start_(std::chrono::steady_clock::now()) {}
  ~OperationReport() {
    const std::string_view error = failed_ ? "true" : "false";
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start_;
    duration_->WithLabelValues({op_, storage_id_, error})->Observe(took.count());
    if (size_) size_vec_->WithLabelValues({op_, storage_id_, error})->Observe(static_cast<double>(*size_));
  }
  OperationReport(const OperationReport&) = delete;
  OperationReport& operator=(const OperationReport&) = delete;

  void Failed() { failed_ = true; }
  void Size(int64_t size) { size_ = size; }

 private:
  std::shared_ptr<metrics::HistogramVec> duration_;
  std::shared_ptr<metrics::HistogramVec> size_vec_;
  std::string op_;
  std::string storage_id_;
  std::chrono::steady_clock::time_point start_;
  std::optional<int64_t> size_;
  bool failed_ = false;
};

}  // namespace vexmor::block
