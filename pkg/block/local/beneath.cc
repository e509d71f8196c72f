/*
 * Opens, stats, creates, lists and removes files so that the kernel itself keeps name resolution
 * beneath a base directory. Opens meet in OpenRelative, which makes the path relative to an open
 * base descriptor, tries openat2 and, on ENOSYS, walks the components by hand. Operations that
 * change a name (mkdir, unlink, rename) open the parent directory first and act on the last
 * component through that descriptor, so a later change to the path cannot redirect them. Paths
 * must arrive clean and within the base, because the relative part is cut off by length alone.
 * Refused links become ErrBadPathTraversal, while other failures keep their errno in a PathError.
 */
#include "pkg/block/local/beneath.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <utility>

#include <linux/openat2.h>

#include "pkg/block/local/adapter.h"
#include "pkg/block/random.h"
#include "platform/fspath/fspath.h"

namespace vexmor::block::local {

namespace {

// When set, OpenAt2 reports ENOSYS without entering the kernel, so OpenRelative takes the same
// fallback as on a kernel lacking the call.
std::atomic<bool> g_component_walk{false};

Error Escaped(std::string_view path, std::string_view base) {
  return errors::WithCauses(
      fmt::format("{}: {} leaves {} through a symbolic link", ErrBadPathTraversal.Message(), path, base),
      {ErrBadPathTraversal});
}

// The path relative to base: "." for base itself.
std::string Relative(const std::string& base, const std::string& path) {
  if (path == base) return ".";
  // Cuts base and the slash after it: base "/data" with "/data/a/b" gives "a/b". For base "/" the
  // slash is the base, so one character goes. The prefix is not compared, and a path shorter than
  // the cut makes substr throw.
  return path.substr(base == "/" ? 1 : base.size() + 1);
}

// Empty pieces are dropped, so "a//b/" gives {"a", "b"}, but "." is kept: the base itself comes
// out as the single component ".".
std::vector<std::string> Components(std::string_view rel) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= rel.size()) {
    size_t slash = rel.find('/', start);
    if (slash == std::string_view::npos) slash = rel.size();
    if (slash > start) out.emplace_back(rel.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

// openat2 with resolution beneath dirfd; -1 with errno ENOSYS where the kernel lacks it.
int OpenAt2(int dirfd, const std::string& rel, int flags, mode_t mode) {
  if (g_component_walk.load()) {
    errno = ENOSYS;
    return -1;
  }
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  // openat2 fails with EINVAL on a nonzero mode without O_CREAT, where plain open would ignore it.
  how.mode = (flags & O_CREAT) != 0 ? mode : 0;
  // Relative links that stay beneath dirfd are followed. One that leaves it, or any absolute link,
  // fails with EXDEV, and a magic link with ELOOP; IsLinkRefusal relies on these two codes.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  int fd;
  do {
    // EAGAIN means that a concurrent rename or mount kept the kernel from proving that a ".."
    // stayed beneath dirfd, so the same call may succeed when repeated.
    fd = static_cast<int>(::syscall(SYS_openat2, dirfd, rel.c_str(), &how, sizeof how));
  } while (fd < 0 && errno == EAGAIN);
  return fd;
}

// Without openat2: one component at a time, none of them followed when it is a link.
int OpenByComponents(int dirfd, const std::string& rel, int flags, mode_t mode) {
  const auto parts = Components(rel);
  if (parts.empty()) return ::openat(dirfd, ".", flags | O_CLOEXEC, mode);
  // A duplicate, so the loop can close cur at every step while the caller's dirfd stays open.
  int cur = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (cur < 0) return -1;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    int next = ::openat(cur, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // Saved before the close, which may overwrite errno.
    const int saved = errno;
    ::close(cur);
    if (next < 0) {
      // O_DIRECTORY | O_NOFOLLOW on a link reports ENOTDIR; tell a link from a file.
      errno = saved;
      return -1;
    }
    cur = next;
  }
  // The last component gets the caller's flags. Without O_PATH or O_DIRECTORY, a link here fails
  // with ELOOP because of O_NOFOLLOW.
  int fd = ::openat(cur, parts.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  const int saved = errno;
  if (fd >= 0 && (flags & O_PATH) != 0) {
    // O_PATH | O_NOFOLLOW opens the link itself rather than refusing it.
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISLNK(st.st_mode)) {
      ::close(fd);
      ::close(cur);
      // The same code that O_NOFOLLOW gives for a link opened without O_PATH, so IsLinkRefusal
      // treats both alike.
      errno = ELOOP;
      return -1;
    }
  }
  ::close(cur);
  errno = saved;
  return fd;
}

// Whether a failure with errnum came from a link on the way rather than from what the path names.
bool IsLinkRefusal(int dirfd, const std::string& rel, int errnum) {
  if (errnum == EXDEV || errnum == ELOOP) return true;
  if (errnum != ENOTDIR) return false;
  // The component walk reports a link where a directory was wanted as ENOTDIR.
  const auto parts = Components(rel);
  int cur = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  bool link = false;
  // Walks again, looking at each component before entering it. For "a/l/f" with l a link, a is
  // entered and l ends the search with true; if l is a plain file, its open fails, cur becomes -1
  // and the next turn breaks with false.
  for (const auto& part : parts) {
    struct stat st {};
    if (cur < 0 || ::fstatat(cur, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) break;
    if (S_ISLNK(st.st_mode)) {
      link = true;
      break;
    }
    int next = ::openat(cur, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(cur);
    cur = next;
  }
  if (cur >= 0) ::close(cur);
  return link;
}

Result<File> OpenRelative(const File& dir, const std::string& base, const std::string& path, int flags, mode_t mode) {
  const std::string rel = Relative(base, path);
  int fd = OpenAt2(dir.fd(), rel, flags, mode);
  if (fd < 0 && errno == ENOSYS) fd = OpenByComponents(dir.fd(), rel, flags, mode);
  if (fd < 0) {
    // Taken before IsLinkRefusal, whose own system calls change errno.
    const int errnum = errno;
    if (IsLinkRefusal(dir.fd(), rel, errnum)) return Fail(Escaped(path, base));
    return Fail(MakePathError("open", path, errnum));
  }
  return File(fd);
}

Result<File> OpenBase(const std::string& base) {
  // Links in the base path are followed here, as no O_NOFOLLOW or resolve rule applies. O_PATH
  // needs no read permission and is enough for a descriptor that only anchors later calls.
  int fd = ::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(MakePathError("open", base, errno));
  return File(fd);
}

}  // namespace

void ForceComponentWalkForTesting(bool on) { g_component_walk.store(on); }

Result<File> OpenBeneath(const std::string& base, const std::string& path, int flags, mode_t mode) {
  auto dir = OpenBase(base);
  if (!dir) return dir;
  return OpenRelative(*dir, base, path, flags, mode);
}

Result<File> OpenBaseDirectory(const std::string& base) { return OpenBase(base); }

// The mode is fixed at 0, so these flags should not include O_CREAT: a file made here would have
// no permission bits.
Result<File> OpenBeneathAt(const File& base_dir, const std::string& base, const std::string& path, int flags) {
  return OpenRelative(base_dir, base, path, flags, 0);
}

Result<struct stat> StatBeneath(const std::string& base, const std::string& path) {
  // O_PATH lets a file be examined without permission to read it, and fstat then reports on the
  // very object that was resolved.
  auto file = OpenBeneath(base, path, O_PATH);
  if (!file) return Fail(file.error());
  struct stat st {};
  if (::fstat(file->fd(), &st) != 0) return Fail(MakePathError("stat", path, errno));
  return st;
}

Result<struct stat> LstatBeneath(const std::string& base, const std::string& path) {
  // The parent of base lies outside it and cannot be opened beneath it, so base itself takes the
  // other route.
  if (path == base) return StatBeneath(base, path);
  auto parent = OpenBeneath(base, fspath::DirName(path), O_PATH | O_DIRECTORY);
  if (!parent) return Fail(parent.error());
  const std::string name = path.substr(path.rfind('/') + 1);
  struct stat st {};
  if (::fstatat(parent->fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return Fail(MakePathError("lstat", path, errno));
  }
  return st;
}

Error MkdirAllBeneath(const std::string& base, const std::string& dir, mode_t mode) {
  auto root = OpenBase(base);
  if (!root) return root.error();
  // For base "/data" and dir "/data/a/b" this makes a inside /data, opens /data/a, then makes b
  // through that descriptor. The base itself must already exist.
  const auto parts = Components(Relative(base, dir));
  std::string at = base;
  File parent = std::move(*root);
  for (const auto& part : parts) {
    const std::string next = fspath::JoinPath({at, part});
    // Made through the parent's descriptor, so the name is created where it was resolved; an
    // existing name is then opened beneath the base, links and all.
    if (::mkdirat(parent.fd(), part.c_str(), mode) != 0 && errno != EEXIST) {
      return MakePathError("mkdir", next, errno);
    }
    // EEXIST also covers a name held by a plain file; O_DIRECTORY makes this open fail in that
    // case.
    auto opened = OpenBeneath(base, next, O_PATH | O_DIRECTORY);
    if (!opened) return opened.error();
    parent = std::move(*opened);
    at = next;
  }
  return {};
}

Error UnlinkBeneath(const std::string& base, const std::string& path) {
  // The path must lie below base and not be base, since its parent is what gets opened.
  auto parent = OpenBeneath(base, fspath::DirName(path), O_PATH | O_DIRECTORY);
  if (!parent) return parent.error();
  const std::string name = path.substr(path.rfind('/') + 1);
  // Without AT_REMOVEDIR the call refuses directories.
  if (::unlinkat(parent->fd(), name.c_str(), 0) != 0) return MakePathError("remove", path, errno);
  return {};
}

Result<Replacement> Replacement::Create(const std::string& base, const std::string& path, mode_t mode) {
  // This descriptor is kept in the Replacement, so the temporary file and the final rename use the
  // same directory even if its path changes meanwhile.
  auto dir = OpenBeneath(base, fspath::DirName(path), O_PATH | O_DIRECTORY);
  if (!dir) return Fail(dir.error());
  std::string name = path.substr(path.rfind('/') + 1);
  struct stat st {};
  if (::fstatat(dir->fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    // Found now rather than when the rename fails after the whole copy.
    if (S_ISDIR(st.st_mode)) return Fail(MakePathError("open", path, EISDIR));
    // The link itself would be replaced, but a link that leads out of the base is refused as
    // every other access through it is.
    if (S_ISLNK(st.st_mode)) {
      auto target = OpenBeneath(base, path, O_PATH);
      // Only an escape stops the call. A dangling link within the base fails with not-found here
      // and is simply replaced.
      if (!target && errors::Is(target.error(), ErrBadPathTraversal)) return Fail(target.error());
    }
  }
  for (int attempt = 0;; ++attempt) {
    char random[8];
    if (Error err = RandomBytes(random)) return Fail(err);
    std::string temp = ".vexmor-tmp-";
    // The unsigned type matters: byte 0xff prints as "ff", while a negative char would print as
    // "-1". Eight bytes give 16 hex digits.
    for (unsigned char c : random) temp += fmt::format("{:02x}", c);
    const int fd = ::openat(dir->fd(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) return Replacement(std::move(*dir), File(fd), path, std::move(name), std::move(temp));
    // Only a name collision is retried, and attempts 0 to 3 make four tries in all.
    if (errno != EEXIST || attempt == 3) return Fail(MakePathError("open", path, errno));
  }
}

Replacement::Replacement(File dir, File file, std::string path, std::string name, std::string temp)
    : dir_(std::move(dir)),
      file_(std::move(file)),
      path_(std::move(path)),
      name_(std::move(name)),
      temp_(std::move(temp)) {}

Replacement::Replacement(Replacement&& other) noexcept
    : dir_(std::move(other.dir_)),
      file_(std::move(other.file_)),
      path_(std::move(other.path_)),
      name_(std::move(other.name_)),
      temp_(std::exchange(other.temp_, {})) {}

Replacement::~Replacement() {
  // Members are destroyed after this body, so dir_ is still open here.
  if (!temp_.empty()) (void)::unlinkat(dir_.fd(), temp_.c_str(), 0);
}

Error Replacement::Commit() {
  // A failed close can be the first sign of a failed write.
  if (Error err = file_.Close(path_)) return err;
  if (::renameat(dir_.fd(), temp_.c_str(), dir_.fd(), name_.c_str()) != 0) {
    return MakePathError("rename", path_, errno);
  }
  // Cleared only once the rename has worked: after a failed close or rename the name remains, and
  // the destructor removes the temporary file.
  temp_.clear();
  return {};
}

Result<std::vector<std::string>> ReadDirBeneath(const std::string& base, const std::string& dir) {
  auto file = OpenBeneath(base, dir, O_RDONLY | O_DIRECTORY);
  if (!file) return Fail(file.error());
  // fdopendir takes over its descriptor and closedir closes it, so it gets a duplicate and the
  // File keeps its own.
  const int fd = ::fcntl(file->fd(), F_DUPFD_CLOEXEC, 0);
  DIR* d = fd < 0 ? nullptr : ::fdopendir(fd);
  if (d == nullptr) {
    const int errnum = errno;
    // A failed fdopendir does not take the descriptor over, so it is closed here.
    if (fd >= 0) ::close(fd);
    return Fail(MakePathError("open", dir, errnum));
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(d)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(d);
  // readdir gives names in no set order. The comparison is by bytes, so "B" comes before "a".
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace vexmor::block::local
