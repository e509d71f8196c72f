#include "pkg/block/adapter.h"

#include <fmt/format.h>

namespace vexmor::block {

Time GetMtime(const PutResponse* response) {
  if (response != nullptr && response->ModTime) return *response->ModTime;
  return std::chrono::system_clock::now();
}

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

}  // namespace vexmor::block
