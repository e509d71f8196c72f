#pragma once
// Listing of the blobs under a storage URI through the Blob service's flat listing, in the order
// the service returns them. Accounts with a hierarchical namespace keep directory markers there
// (empty blobs with the metadata hdi_isfolder=true); the walker leaves them out.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pkg/block/azure/client.h"
#include "pkg/block/walker.h"

namespace vexmor::block::azure {

// The container URL (scheme, host and first path segment) and the prefix after it of a storage
// URI; a URI without a path fails with ErrInvalidAzureStorageURL.
Result<std::pair<URL, std::string>> extractAzurePrefix(const URL& url);

class DataLakeWalker final : public Walker {
 public:
  DataLakeWalker(std::shared_ptr<ServiceClient> client, bool skip_out_of_order)
      : client_(std::move(client)), skip_out_of_order_(skip_out_of_order) {
    mark_.HasMore = true;
  }

  std::vector<ObjectStoreEntry> GetSkippedEntries() const override { return skipped_; }
  Mark Marker() const override { return mark_; }
  Error Walk(const Context& ctx, const URL& storage_uri, const WalkOptions& options, const Callback& fn) override;

 private:
  std::shared_ptr<ServiceClient> client_;
  Mark mark_;
  std::vector<ObjectStoreEntry> skipped_;  // grows across walks
  bool skip_out_of_order_;
};

}  // namespace vexmor::block::azure
