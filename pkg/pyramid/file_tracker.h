#pragma once
// Counts the open handles of each cached file, so that a file chosen for removal while open
// disappears only when its last handle is released.

#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

#include "pkg/pyramid/params/params.h"

namespace vexmor::pyramid {

// Removes a file. Runs while the tracker's lock is held: it must not call the tracker or wait.
using deleteCallback = std::function<void(const params::RelativePath&)>;

class fileTracker {
 public:
  explicit fileTracker(deleteCallback del) : delete_(std::move(del)) {}

  // Takes a reference on path. The returned release function drops it; calling it again does
  // nothing, so a handle can never release somebody else's reference.
  std::function<void()> Open(const params::RelativePath& path);
  // Removes path now when nobody holds it, otherwise when the last reference is released.
  void Delete(const params::RelativePath& path);
  // References held on path now.
  int Refs(const params::RelativePath& path);

 private:
  struct tracked {
    int ref = 0;           // > 0 while tracked
    bool deleted = false;  // removal requested while open; never reset
  };
  void close(const params::RelativePath& path);

  std::mutex mu_;
  std::unordered_map<std::string, tracked> refMap_;
  const deleteCallback delete_;
};

}  // namespace vexmor::pyramid
