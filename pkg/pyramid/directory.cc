/*
 * Creates, renames and removes files and directories below a ceiling directory, with one mutex
 * held through each public operation. Making a parent and putting a file in it is thus one step as
 * seen by deleteDirRecIfEmpty, which cannot remove the parent in between. That holds only for
 * callers sharing the same directory object.
 */
#include "pkg/pyramid/directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <random>

#include "pkg/pyramid/errors.h"

namespace vexmor::pyramid {
namespace {

// Reads at most one entry: opening and listing a huge directory just to learn it is not empty
// would be wasted work.
Result<bool> isDirEmpty(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Fail(OSError("open", dir, errno));
  bool empty = true;
  // readdir returns null both at the end and on failure; only errno, cleared beforehand, tells
  // them apart.
  errno = 0;
  while (struct dirent* entry = ::readdir(d)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    empty = false;
    break;
  }
  // Saved before closedir, which may change errno.
  int err = errno;
  ::closedir(d);
  if (empty && err != 0) return Fail(OSError("readdirent", dir, err));
  return empty;
}

std::string RandomPart() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  // Up to ten digits. Clashes are possible, and O_EXCL in createTempFile catches them.
  return std::to_string(rng() % 10'000'000'000ULL);
}

}  // namespace

bool directory::below(const std::string& dir) const {
  if (ceilingDir_ == ".") {
    return dir != "." && dir != ".." && !dir.starts_with("/") && !dir.starts_with("../");
  }
  if (ceilingDir_ == "/") return dir.size() > 1 && dir.starts_with("/");
  // The slash test keeps siblings out: below "/cache", "/cache/a" counts, but "/cache2" and
  // "/cache" itself do not.
  return dir.size() > ceilingDir_.size() && dir.starts_with(ceilingDir_) && dir[ceilingDir_.size()] == '/';
}

Error directory::ensureParentDir(const std::string& path) {
  std::string parent = DirPath(path);
  if (parent == ceilingDir_) return {};
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) return errors::Wrap(errors::Errorf("mkdir {}: {}", parent, ec.message()), "creating dir");
  return {};
}

Result<std::unique_ptr<LocalFile>> directory::createTempFile(const std::string& target) {
  std::lock_guard lock(mu_);
  if (auto err = ensureParentDir(target)) return Fail(err);
  auto slash = target.find_last_of('/');
  // "a/b" splits into prefix "a/" and base "b", giving a name like "a/b.123.tmp". Staying in the
  // target's directory lets a later rename avoid crossing file systems.
  std::string prefix = slash == std::string::npos ? target : target.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  if (slash == std::string::npos) prefix.clear();
  for (int attempt = 0;; ++attempt) {
    std::string name = prefix + base + "." + RandomPart() + ".tmp";
    int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return std::make_unique<LocalFile>(fd, std::move(name));
    int err = errno;
    if (err == EINTR) continue;
    // A taken name gets a new random part until attempt reaches 10000; other errors, apart from an
    // interrupted open, end the loop at once.
    if (err != EEXIST || attempt >= 10000) return Fail(OSError("open", name, err));
  }
}

Error directory::renameFile(const std::string& from, const std::string& to) {
  std::lock_guard lock(mu_);
  if (auto err = ensureParentDir(to)) return err;
  if (::rename(from.c_str(), to.c_str()) == 0) return {};
  // Kept because the stat below may overwrite errno, and the caller should see why the rename
  // failed.
  int rename_errno = errno;
  struct stat st;
  if (::stat(to.c_str(), &st) != 0) return OSError("rename " + from, to, rename_errno);
  if (::unlink(from.c_str()) != 0) return OSError("remove", from, errno);
  return {};
}

Error directory::deleteDirRecIfEmpty(const std::string& dir) {
  std::lock_guard lock(mu_);
  // With ceiling "/c" and dir "/c/a/b", the walk tries "/c/a/b", then "/c/a", and stops at "/c".
  for (std::string d = CleanPath(dir); d != ceilingDir_ && below(d); d = DirPath(d)) {
    auto empty = isDirEmpty(d);
    if (!empty) {
      if (errors::Is(empty.error(), ErrNotExist)) return {};
      return empty.error();
    }
    if (!*empty) return {};
    if (::rmdir(d.c_str()) != 0) return OSError("remove", d, errno);
  }
  return {};
}

}  // namespace vexmor::pyramid
