#pragma once
// The cost-bounded eviction of a cache instance: keeps the total size of its files within the
// instance's capacity and reports each file it drops to a callback.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "pkg/cache/cost_cache.h"
#include "pkg/pyramid/params/params.h"

namespace vexmor::pyramid {

// Called with each file the eviction drops (evicted, or refused after it was queued) and its size.
using evictionCallback = std::function<void(const params::RelativePath&, int64_t)>;

// Access-frequency counters for a capacity: one per 10240 bytes, at least 1000, and 10000000 from
// 100 MiB up.
int64_t numCountersFor(int64_t capacity);

class boundedEviction final : public params::Eviction {
 public:
  explicit boundedEviction(evictionCallback callback) : evictCallback_(std::move(callback)) {}
  ~boundedEviction() override;

  Error Close() override;
  bool Store(const params::RelativePath& path, int64_t size) override;
  void Touch(const params::RelativePath& path) override;

  // The cache's report of a dropped entry; ignored once Close has begun.
  void onEvict(const cache::CostItem& item);
  // Blocks until every Store and Touch made before the call is applied and its callbacks returned.
  void Wait();

 private:
  friend Result<std::shared_ptr<boundedEviction>> newBoundedEviction(int64_t, evictionCallback);

  const evictionCallback evictCallback_;
  std::atomic<bool> closed_{false};
  // Last, so it stops (and its thread stops calling back) before the members above go away.
  std::unique_ptr<cache::CostCache> cache_;
};

Result<std::shared_ptr<boundedEviction>> newBoundedEviction(int64_t capacity, evictionCallback callback);

}  // namespace vexmor::pyramid
