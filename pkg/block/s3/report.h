#pragma once
// Helpers shared by the adapter's operations; not part of the package's interface.

#include <chrono>
#include <optional>
#include <string>

#include "pkg/block/s3/adapter.h"

namespace vexmor::block::s3::internal {

// Observes one operation in the two S3 histograms when it goes out of scope, so that every return
// path, early failures included, is counted.
class OperationReport {
 public:
  OperationReport(std::string op, std::string storage_id)
      : op_(std::move(op)), storage_id_(std::move(storage_id)), start_(std::chrono::steady_clock::now()) {}
  ~OperationReport() {
    const std::string_view error = failed_ ? "true" : "false";
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start_;
    OperationDuration()->WithLabelValues({op_, storage_id_, error})->Observe(took.count());
    if (size_) OperationSize()->WithLabelValues({op_, storage_id_, error})->Observe(static_cast<double>(*size_));
  }
  OperationReport(const OperationReport&) = delete;
  OperationReport& operator=(const OperationReport&) = delete;

  void Failed() { failed_ = true; }
  void Size(int64_t size) { size_ = size; }

 private:
  std::string op_;
  std::string storage_id_;
  std::chrono::steady_clock::time_point start_;
  std::optional<int64_t> size_;
  bool failed_ = false;
};

// An ETag without the double quotes S3 wraps it in.
inline std::string TrimQuotes(std::string s) {
  while (!s.empty() && s.front() == '"') s.erase(s.begin());
  while (!s.empty() && s.back() == '"') s.pop_back();
  return s;
}

}  // namespace vexmor::block::s3::internal
