#pragma once
// Lists the objects under a gs:// URI in name order, at every depth below it.

#include "pkg/block/gs/adapter.h"

namespace vexmor::block::gs {

class GCSWalker final : public Walker {
 public:
  explicit GCSWalker(ClientPtr client) : client_(std::move(client)) {}

  // Always none: the walk passes nothing over.
  std::vector<ObjectStoreEntry> GetSkippedEntries() const override { return {}; }
  // Zero before a walk and after one that reached the end; during and after a failed walk, the
  // last object handed out with HasMore set.
  Mark Marker() const override { return mark_; }
  // Hands every object whose name begins with the URI's path (leading slashes dropped) and sorts
  // after options.After to fn. ContinuationToken is not used.
  Error Walk(const Context& ctx, const URL& storage_uri, const WalkOptions& options, const Callback& fn) override;

 private:
  ClientPtr client_;
  Mark mark_;
};

}  // namespace vexmor::block::gs
