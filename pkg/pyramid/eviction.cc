/*
 * Adapts a cost cache to track file sizes: Store and Touch feed it, and the entries it drops come
 * back through onEvict to the owner's callback. newBoundedEviction builds the object first,
 * because the cache's callbacks need its address.
 */
#include "pkg/pyramid/eviction.h"

#include <algorithm>

namespace vexmor::pyramid {

int64_t numCountersFor(int64_t capacity) {
  constexpr int64_t kFixedAbove = 100 * 1024 * 1024;
  // 50 MiB gives 52428800 / 10240 = 5120 counters; 1 MiB would give 102 and is raised to 1000.
  if (capacity >= kFixedAbove) return 10'000'000;
  return std::max<int64_t>(capacity / 10240, 1000);
}

// Close never fails; a destructor could not report it anyway.
boundedEviction::~boundedEviction() { (void)Close(); }

Error boundedEviction::Close() {
  // Set before the cache closes, so entries dropped during shutdown are not reported. cache_ is
  // null when its creation failed.
  closed_.store(true);
  if (cache_) cache_->Close();
  return {};
}

bool boundedEviction::Store(const params::RelativePath& path, int64_t size) { return cache_->Set(path, path, size); }

void boundedEviction::Touch(const params::RelativePath& path) { cache_->Touch(path); }

void boundedEviction::onEvict(const cache::CostItem& item) {
  if (closed_.load()) return;
  evictCallback_(item.value, item.cost);
}

void boundedEviction::Wait() { cache_->Wait(); }

Result<std::shared_ptr<boundedEviction>> newBoundedEviction(int64_t capacity, evictionCallback callback) {
  auto eviction = std::make_shared<boundedEviction>(std::move(callback));
  // A raw pointer, since a shared_ptr held by the cache's callbacks would form a cycle and keep
  // the object alive forever.
  boundedEviction* self = eviction.get();
  auto report = [self](const cache::CostItem& item) { self->onEvict(item); };
  auto built = cache::NewCostCache({.NumCounters = numCountersFor(capacity),
                                    .MaxCost = capacity,
                                    .BufferItems = 64,
                                    .OnEvict = report,
                                    .OnReject = report});
  if (!built) return Fail(errors::Wrap(built.error(), "creating cost-bounded cache"));
  eviction->cache_ = std::move(*built);
  return eviction;
}

}  // namespace vexmor::pyramid
