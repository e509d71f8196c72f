#pragma once
// Files named by a path that must stay beneath a base directory (the adapter's root, or an
// allowed external prefix). The path is checked lexically before it gets here; these functions
// make the system resolve it the same way: a symbolic link on the way that leads out of the base
// (or any link at all where the kernel cannot resolve beneath a directory) fails the call with
// ErrBadPathTraversal instead of being followed. The base itself is the operator's and is trusted.

#include <sys/stat.h>

#include <string>
#include <vector>

#include "pkg/block/local/file.h"

namespace vexmor::block::local {

// Opens path (clean, absolute, within base) with the given open flags (O_CLOEXEC is added).
Result<File> OpenBeneath(const std::string& base, const std::string& path, int flags, mode_t mode = 0);
// The base directory, opened once for several OpenBeneathAt calls.
Result<File> OpenBaseDirectory(const std::string& base);
// As OpenBeneath, resolving through base_dir, which OpenBaseDirectory(base) returned.
Result<File> OpenBeneathAt(const File& base_dir, const std::string& base, const std::string& path, int flags);
// The status of what path names, links within base followed.
Result<struct stat> StatBeneath(const std::string& base, const std::string& path);
// The status of what path names, a final link not followed (links before it are, within base).
Result<struct stat> LstatBeneath(const std::string& base, const std::string& path);
// Creates dir and its missing parents beneath base.
Error MkdirAllBeneath(const std::string& base, const std::string& dir, mode_t mode);
// Removes the file path names (a final link is removed, not followed).
Error UnlinkBeneath(const std::string& base, const std::string& path);
// The names in a directory, "." and ".." left out, sorted.
Result<std::vector<std::string>> ReadDirBeneath(const std::string& base, const std::string& dir);

// A new file for a path beneath base, written under a temporary name in the same directory and
// then put in place by renaming it over the path. A name already there, a hard link to a file
// elsewhere included, is replaced and never written through; readers see the old file or the
// whole new one. The temporary name begins with ".", so listings that skip hidden names never
// show it. Dropped without Commit, the temporary file is removed.
class Replacement {
 public:
  // Fails with a not-found error when the directory of path is missing, and with "Is a directory"
  // when path names a directory.
  static Result<Replacement> Create(const std::string& base, const std::string& path, mode_t mode);
  Replacement(Replacement&& other) noexcept;
  Replacement& operator=(Replacement&&) = delete;
  ~Replacement();

  int fd() const { return file_.fd(); }
  // Closes the file and renames it over the path.
  Error Commit();

 private:
  Replacement(File dir, File file, std::string path, std::string name, std::string temp);

  File dir_;
  File file_;
  std::string path_;
  std::string name_;
  std::string temp_;  // empty once renamed or handed to another object
};

// On: resolve one component at a time, as where the kernel has no openat2 (tests only).
void ForceComponentWalkForTesting(bool on);

}  // namespace vexmor::block::local
