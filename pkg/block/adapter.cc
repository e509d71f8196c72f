/*
 * Supplies the shared defaults of the block adapters: the modification time of a put, the basic
 * namespace info for a storage type, and the operations an adapter may leave out.
 */
#include "pkg/block/adapter.h"

#include <fmt/format.h>

#include "pkg/block/errors.h"

namespace vexmor::block {

Time GetMtime(const PutResponse* response) {
  // A null response and one without ModTime both fall back to the current time, so repeated calls
  // can then give different answers.
  if (response != nullptr && response->ModTime) return *response->ModTime;
  return std::chrono::system_clock::now();
}

// The block:: qualifier is needed because inside the member function the plain name finds the
// member itself.
Time PutResponse::GetMtime() const { return block::GetMtime(this); }

StorageNamespaceInfo DefaultStorageNamespaceInfo(std::string_view t) {
  StorageNamespaceInfo info;
  info.ValidityRegex = fmt::format("^{}://", t);
  info.Example = fmt::format("{}://example-bucket/", t);
  info.PreSignSupport = true;
  info.ImportSupport = true;
  info.ImportValidityRegex = fmt::format("^{}://", t);
  return info;
}

// This and the next two are the answers of adapters that do not override them.
Result<std::string> Adapter::GetRegion(const Context&, const std::string&, const std::string&) {
  return Fail(ErrOperationNotSupported);
}

Result<std::map<std::string, std::string>> Adapter::GetStorageCredentials(const Context&,
                                                                          const std::vector<ObjectPointer>&,
                                                                          AccessMode) {
  return Fail(ErrOperationNotSupported);
}

Result<ListMultipartUploadsResponse> Adapter::ListMultipartUploads(const Context&, const ObjectPointer&,
                                                                   const ListMultipartUploadsOpts&) {
  return Fail(ErrOperationNotSupported);
}

}  // namespace vexmor::block
