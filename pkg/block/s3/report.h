#pragma once
// Helpers shared by the adapter's operations; not part of the package's interface.

#include <string>

#include "pkg/block/metrics.h"
#include "pkg/block/s3/adapter.h"

namespace vexmor::block::s3 {

// The two S3 histograms.
const OperationHistograms& Histograms();

namespace internal {

// Observes one operation in the two S3 histograms when it goes out of scope.
class OperationReport : public block::OperationReport {
 public:
  OperationReport(std::string op, std::string storage_id)
      : block::OperationReport(Histograms(), std::move(op), std::move(storage_id)) {}
};

// An ETag without the double quotes S3 wraps it in.
inline std::string TrimQuotes(std::string s) {
  while (!s.empty() && s.front() == '"') s.erase(s.begin());
  while (!s.empty() && s.back() == '"') s.pop_back();
  return s;
}

}  // namespace internal
}  // namespace vexmor::block::s3
