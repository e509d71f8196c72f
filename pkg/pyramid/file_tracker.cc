/*
 * Keeps one entry per open path under a single mutex, and runs the delete callback either at once
 * in Delete or when the last release finds the path marked for removal.
 */
#include "pkg/pyramid/file_tracker.h"

#include <atomic>
#include <memory>

namespace vexmor::pyramid {

std::function<void()> fileTracker::Open(const params::RelativePath& path) {
  {
    std::lock_guard lock(mu_);
    ++refMap_[path].ref;
  }
  // The flag is shared by the copies of the release function, so of two calls, even concurrent
  // ones, just one reaches close.
  auto released = std::make_shared<std::atomic<bool>>(false);
  return [this, path, released] {
    if (!released->exchange(true)) close(path);
  };
}

void fileTracker::close(const params::RelativePath& path) {
  std::lock_guard lock(mu_);
  auto it = refMap_.find(path);
  if (it == refMap_.end()) return;
  if (--it->second.ref > 0) return;
  bool deleted = it->second.deleted;
  refMap_.erase(it);
  if (deleted) delete_(path);
}

void fileTracker::Delete(const params::RelativePath& path) {
  std::lock_guard lock(mu_);
  if (auto it = refMap_.find(path); it != refMap_.end()) {
    it->second.deleted = true;
    return;
  }
  delete_(path);
}

int fileTracker::Refs(const params::RelativePath& path) {
  std::lock_guard lock(mu_);
  auto it = refMap_.find(path);
  return it == refMap_.end() ? 0 : it->second.ref;
}

}  // namespace vexmor::pyramid
