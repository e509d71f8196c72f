// The file driver: objects are files under one directory. Writes go to a hidden temporary file
// that is then linked (no overwrite) or renamed (overwrite) into place, so a reader never sees a
// half-written object and two writers of one key with IfNotExists never both succeed, whether
// they share a process or not.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

#include <fmt/format.h>

#include "deltorn/blob/mux.h"
#include "deltorn/internal/util/path/path.h"

namespace deltorn::blob {

namespace errors = vexmor::errors;

namespace {

// Write names its temporary files with this prefix and Scan skips names that start with it. Both
// must use the same value, or unfinished files would show up in listings.
constexpr std::string_view kTempPrefix = ".tmp-vexmor-";

// Takes the error code as an argument so that callers capture errno right after the failing call,
// before cleanup such as close can overwrite it.
Error Errno(std::string_view op, const std::string& path, int code) {
  return errors::Errorf("{} {}: {}", op, path, std::strerror(code));
}

// Owns the descriptor and closes it when the reader is destroyed, even if the object was not read
// to its end.
class FdReader final : public Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  ~FdReader() override { ::close(fd_); }
  Result<size_t> Read(std::span<char> buf) override {
    for (;;) {
      // A result of 0 is the end of the file, and a short count is passed on as it is. Only a call
      // interrupted by a signal is repeated.
      const ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return vexmor::Fail(errors::Errorf("read: {}", std::strerror(errno)));
    }
  }

 private:
  const int fd_;
};

// Each thread has its own generator, so no lock is needed. A clash between two names is still
// possible in principle and is caught by O_EXCL when the file is created.
std::string RandomSuffix() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format("{:016x}", rng());
}

// One write call may accept only part of the bytes: of 10 bytes with 4 taken, the view shrinks to
// the last 6 and the loop goes on.
Error WriteAllFd(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errno("write", path, errno);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Creates missing parents first by recursion. For /a/b/c where only /a exists, the calls go down
// to /a, which returns at once, and then /a/b and /a/b/c are made on the way back.
Error MkdirAll(const std::string& dir) {
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? Error() : errors::Errorf("{} is not a directory", dir);
  }
  const size_t slash = dir.find_last_of('/');
  // A slash at position 0 means the parent is the root, which needs no creating.
  if (slash != std::string::npos && slash > 0) {
    if (Error e = MkdirAll(dir.substr(0, slash))) return e;
  }
  // Another writer may create the directory between the stat above and this call, so EEXIST counts
  // as success.
  if (::mkdir(dir.c_str(), 0750) != 0 && errno != EEXIST) return Errno("mkdir", dir, errno);
  return {};
}

// The directory name is constant and is the only state, so concurrent calls meet only in the file
// system. Methods taking a key pass it through Path before touching a file.
class FileBucket final : public Bucket {
 public:
  explicit FileBucket(std::string dir) : dir_(std::move(dir)) {}

  Result<ReaderPtr> NewReader(const Context&, const std::string& key) override {
    auto path = Path(key);
    if (!path) return vexmor::Fail(path.error());
    const int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      // ENOTDIR arises when a parent in the key is itself a file, such as "a/b" where "a" is an
      // object. No such object can exist then, so it is reported as missing.
      if (errno == ENOENT || errno == ENOTDIR) return vexmor::Fail(errors::Wrapf(ErrNotFound, "{}", key));
      return vexmor::Fail(Errno("open", *path, errno));
    }
    struct stat st {};
    // Opening a directory for reading succeeds, so the type must be checked afterwards. A
    // directory is not an object, in line with Exists and List.
    if (::fstat(fd, &st) == 0 && !S_ISREG(st.st_mode)) {
      ::close(fd);
      return vexmor::Fail(errors::Wrapf(ErrNotFound, "{}", key));
    }
    return ReaderPtr(std::make_unique<FdReader>(fd));
  }

  Error Write(const Context&, const std::string& key, Reader& data, const WriterOptions& options) override {
    auto upload = ApplyBeforeWrite(options);
    if (!upload) return upload.error();
    auto path = Path(key);
    if (!path) return path.error();
    // Path puts a "/" before the key, so a slash is always found. With the root directory as
    // bucket, key "x" gives "/x" and an empty dir, which MkdirAll accepts.
    const size_t slash = path->find_last_of('/');
    const std::string dir = path->substr(0, slash);
    if (Error e = MkdirAll(dir)) return e;
    // The temporary file lies in the target's own directory because link and rename work only
    // within one file system.
    const std::string tmp = dir + "/" + std::string(kTempPrefix) + RandomSuffix();
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return Errno("create", tmp, errno);
    auto copied = vexmor::block::CopyTo(data, [&](std::string_view bytes) { return WriteAllFd(fd, bytes, tmp); });
    Error err = copied ? Error() : copied.error();
    // The content is flushed before the file gets its real name; in the other order, a crash could
    // leave the name pointing at incomplete data.
    if (!err && ::fsync(fd) != 0) err = Errno("sync", tmp, errno);
    // The descriptor is closed on every path, but a close failure is reported only if nothing
    // failed earlier, so the first cause is kept.
    if (::close(fd) != 0 && !err) err = Errno("close", tmp, errno);
    // After a link the temporary name is a second name for the same file, and after a failure it
    // is a leftover; the unlink below removes it in both cases. After a rename it is already gone,
    // and the unlink result is ignored.
    if (!err) {
      if (upload->IfNotExists) {
        // link fails when the name exists: the atomic "create if absent" of a file system.
        if (::link(tmp.c_str(), path->c_str()) != 0) {
          err = errno == EEXIST ? errors::Wrapf(ErrFailedPrecondition, "{} exists", key) : Errno("link", *path, errno);
        }
      } else if (::rename(tmp.c_str(), path->c_str()) != 0) {
        err = Errno("rename", *path, errno);
      }
    }
    ::unlink(tmp.c_str());
    return err;
  }

  Result<bool> Exists(const Context&, const std::string& key) override {
    auto path = Path(key);
    if (!path) return vexmor::Fail(path.error());
    struct stat st {};
    if (::stat(path->c_str(), &st) == 0) return S_ISREG(st.st_mode);
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return vexmor::Fail(Errno("stat", *path, errno));
  }

  // Each page scans and sorts the matching files anew, so no listing state is kept between calls.
  // The cost of one page grows with the number of matching keys, not with page_size.
  Result<ListPage> List(const Context&, const std::string& prefix, const std::string& page_token,
                        int page_size) override {
    std::vector<ListObject> all;
    if (Error e = Scan("", prefix, all)) return vexmor::Fail(e);
    std::sort(all.begin(), all.end(), [](const ListObject& a, const ListObject& b) { return a.Key < b.Key; });
    // Finds the first key after the token. With a, b, c and token "b" the page starts at c, and it
    // does so even if b has been deleted since the last page.
    auto from = std::upper_bound(all.begin(), all.end(), page_token,
                                 [](const std::string& token, const ListObject& o) { return token < o.Key; });
    if (page_token.empty()) from = all.begin();
    ListPage page;
    const size_t limit = page_size > 0 ? static_cast<size_t>(page_size) : 1000;
    for (; from != all.end() && page.Objects.size() < limit; ++from) page.Objects.push_back(*from);
    // A token is set only when keys remain. The limit is at least 1, so the page cannot be empty
    // here and back() is valid.
    if (from != all.end()) page.NextPageToken = page.Objects.back().Key;
    return page;
  }

 private:
  // Rejects a key before it is joined to the directory, so a key such as "../x" cannot name a file
  // outside the bucket.
  Result<std::string> Path(const std::string& key) const {
    if (Error e = internal::util::path::CheckRelative(key)) return vexmor::Fail(e);
    return dir_ + "/" + key;
  }

  // Every regular file below rel (a directory relative to the root, "" or ending in "/") whose key
  // begins with prefix; temporary files of writes in progress are left out.
  Error Scan(const std::string& rel, const std::string& prefix, std::vector<ListObject>& out) const {
    const std::string dir = dir_ + "/" + rel;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) {
      // A subdirectory may be removed after its parent listed it; it then simply contributes no
      // keys.
      if (errno == ENOENT) return {};
      return Errno("open directory", dir, errno);
    }
    Error err;
    while (dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name == "." || name == ".." || name.starts_with(kTempPrefix)) continue;
      const std::string key = rel + name;
      struct stat st {};
      // lstat does not follow symbolic links, so a link is neither a directory nor a regular file
      // here and is left out. The recursion therefore cannot run in a circle through links.
      if (::lstat((dir + name).c_str(), &st) != 0) continue;  // removed meanwhile
      if (S_ISDIR(st.st_mode)) {
        // With prefix "p/0" the directory "p/" is entered because the prefix starts with it, and
        // with prefix "p" because it starts with the prefix. "a/" matches neither way and is
        // skipped whole.
        const std::string sub = key + "/";
        // Descend only where keys with the prefix can lie.
        if (sub.starts_with(prefix) || prefix.starts_with(sub)) {
          // Leaves the loop instead of returning, so the directory handle is still closed below.
          if ((err = Scan(sub, prefix, out))) break;
        }
      } else if (S_ISREG(st.st_mode) && key.starts_with(prefix)) {
        out.push_back(
            {key,
             std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
                 std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec))),
             static_cast<uint64_t>(st.st_size)});
      }
    }
    ::closedir(d);
    return err;
  }

  const std::string dir_;  // no trailing "/"
};

}  // namespace

// Trailing slashes are cut first, so "/data/x//" becomes "/data/x", while a lone "/" stays.
// Relative paths are refused, which keeps the bucket independent of the process's working
// directory.
Result<BucketPtr> OpenFileBucket(const std::string& dir, bool create_dir) {
  std::string clean = dir;
  while (clean.size() > 1 && clean.ends_with('/')) clean.pop_back();
  if (clean.empty() || clean.front() != '/') {
    return vexmor::Fail(errors::Errorf("open file bucket: {} is not an absolute directory", dir));
  }
  struct stat st {};
  if (::stat(clean.c_str(), &st) != 0) {
    // Only a missing directory may be created. Other stat failures, such as denied access, are
    // reported even with create_dir.
    if (errno != ENOENT || !create_dir) return vexmor::Fail(Errno("open file bucket", clean, errno));
    if (Error e = MkdirAll(clean)) return vexmor::Fail(e);
  } else if (!S_ISDIR(st.st_mode)) {
    return vexmor::Fail(errors::Errorf("open file bucket: {} is not a directory", clean));
  }
  // The root is stored as an empty string because the methods add "/" themselves; key "x" then
  // gives "/x" and not "//x".
  return BucketPtr(std::make_shared<FileBucket>(clean == "/" ? "" : clean));
}

}  // namespace deltorn::blob
