#pragma once
// Helpers shared by the adapter's files; not part of the package's interface.

#include <memory>
#include <string>

#include "pkg/block/gs/adapter.h"
#include "pkg/block/metrics.h"

namespace vexmor::block::gs {

// The two gs histograms.
const OperationHistograms& Histograms();

namespace internal {

// The adapter's operation metrics; Fail marks the operation failed and passes the error on.
class Report : public block::OperationReport {
 public:
  Report(std::string op, std::string storage_id)
      : block::OperationReport(Histograms(), std::move(op), std::move(storage_id)) {}
  std::unexpected<Error> Fail(Error err) {
    Failed();
    return std::unexpected<Error>(std::move(err));
  }
};

// An object's bytes as they arrive.
class BodyStream final : public Reader {
 public:
  explicit BodyStream(std::shared_ptr<httpclient::BodyReader> body) : body_(std::move(body)) {}
  ~BodyStream() override;
  Result<size_t> Read(std::span<char> buf) override;

 private:
  std::shared_ptr<httpclient::BodyReader> body_;
};

// "<upload>.part_00001" and "<upload>.multipart".
std::string PartName(const std::string& upload_id, int part_number);
std::string MarkerName(const std::string& upload_id);
// The object's MD5 in lower-case hex; empty when the service reports none.
std::string PartETag(const gcs::ObjectAttrs& attrs);

// The Content-Disposition of a download named filename: "attachment; filename=..." by RFC 2045
// and RFC 2231.
std::string ContentDispositionAttachment(std::string_view filename);

}  // namespace internal
}  // namespace vexmor::block::gs
