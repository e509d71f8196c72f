#pragma once
// Lists the objects under an "s3://bucket/prefix" URI in key order. In a bucket with versioning
// enabled it hands out the latest version of each object, addressed by its version id. One thread
// at a time: Walk moves the mark without a lock.

#include "pkg/block/s3/client.h"
#include "pkg/block/walker.h"

namespace vexmor::block::s3 {

class Walker final : public block::Walker {
 public:
  explicit Walker(std::shared_ptr<const Client> client) : client_(std::move(client)) { mark_.HasMore = true; }

  std::vector<ObjectStoreEntry> GetSkippedEntries() const override { return {}; }
  Mark Marker() const override { return mark_; }
  // Resumes through options.After (the continuation token of the options is not used). A walk
  // that ends normally leaves the mark empty; one stopped by an error keeps the last key handed out.
  Error Walk(const Context& ctx, const URL& storage_uri, const WalkOptions& options, const Callback& fn) override;

 private:
  Result<bool> isBucketVersioned(const Context& ctx, const std::string& bucket) const;
  Error walkRegular(const Context& ctx, const std::string& bucket, const std::string& prefix,
                    const std::string& base_path, const WalkOptions& options, const Callback& fn);
  Error walkVersioned(const Context& ctx, const std::string& bucket, const std::string& prefix,
                      const std::string& base_path, const WalkOptions& options, const Callback& fn);

  std::shared_ptr<const Client> client_;
  Mark mark_;
};

}  // namespace vexmor::block::s3
