#pragma once
// Serialises the creation of directories and files under a cache instance's directory with the
// removal of emptied directories, so a directory made for a file cannot vanish before the file is
// in it.

#include <memory>
#include <mutex>
#include <string>

#include "pkg/pyramid/local_file.h"
#include "platform/errors/errors.h"

namespace vexmor::pyramid {

class directory {
 public:
  // ceilingDir (cleaned) is never created or removed, and nothing outside it is removed.
  explicit directory(std::string ceilingDir) : ceilingDir_(CleanPath(ceilingDir)) {}

  // A new file beside target, named after target's last element plus "." random ".tmp", created
  // exclusively with mode 0600 and open for reading and writing; missing parents are made first.
  Result<std::unique_ptr<LocalFile>> createTempFile(const std::string& target);
  // Moves from onto to. When the move fails but to exists, the copy in place wins: from is removed
  // and the result of that removal is returned.
  Error renameFile(const std::string& from, const std::string& to);
  // Removes dir when empty, then each parent it leaves empty, up to but not including the ceiling.
  // A missing directory ends the walk with success.
  Error deleteDirRecIfEmpty(const std::string& dir);

 private:
  // Creates the parent of path (mode 0777 before umask) unless it is the ceiling. Holds mu_.
  Error ensureParentDir(const std::string& path);
  // Whether dir lies strictly below the ceiling.
  bool below(const std::string& dir) const;

  const std::string ceilingDir_;
  std::mutex mu_;
};

}  // namespace vexmor::pyramid
