/*
 * Serves files of object storage from a local directory kept within a byte budget. Open takes a
 * reference, tries the local copy, downloads on a miss through a call shared by concurrent
 * openers, then registers the size with the eviction and returns a read-only handle. Evicted or
 * refused files are deleted through the tracker, which waits for open handles; a worker thread
 * then prunes directories left empty. At start-up the existing tree is walked first, so that files
 * from an earlier run count against the budget.
 */
#include "pkg/pyramid/tier_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <span>
#include <vector>

#include "pkg/pyramid/errors.h"
#include "pkg/pyramid/eviction.h"
#include "pkg/pyramid/files.h"
#include "pkg/pyramid/metrics.h"
#include "pkg/pyramid/names.h"
#include "pkg/pyramid/tier_fs_impl.h"

namespace vexmor::pyramid {

// ---- DirQueue ----

bool DirQueue::TryPush(std::string dir) {
  std::lock_guard lock(mu_);
  // Refuses instead of waiting when full, because the caller runs inside the tracker's delete
  // callback with its lock held.
  if (closed_ || dirs_.size() >= capacity_) return false;
  dirs_.push_back(std::move(dir));
  changed_.notify_one();
  return true;
}

std::optional<std::string> DirQueue::Pop() {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return closed_ || !dirs_.empty(); });
  // Closing wins over queued entries, so directories still waiting are dropped and shutdown is not
  // held up by them.
  if (closed_) return std::nullopt;
  std::string dir = std::move(dirs_.front());
  dirs_.pop_front();
  return dir;
}

void DirQueue::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  // Wakes a Pop that sleeps on an empty queue; without it the join in TierFS::Close would never
  // return.
  changed_.notify_all();
}

// ---- construction ----

TierFS::TierFS(const params::FSParams& params, std::string fsLocalBaseDir)
    : logger_(params.Logger),
      adapter_(params.Adapter),
      eviction_(params.Eviction),
      syncDir_(fsLocalBaseDir),
      fileTracker_([this](const params::RelativePath& p) { deleteLocalCacheFile(p); }),
      fsName_(params.FSName),
      fsLocalBaseDir_(std::move(fsLocalBaseDir)),
      remotePrefix_(params.RemotePrefix),
      hits_(CacheHitsTotal()->WithLabelValues({fsName_, "Hit"})),
      misses_(CacheHitsTotal()->WithLabelValues({fsName_, "Miss"})),
      exists_(CacheHitsTotal()->WithLabelValues({fsName_, "Exists"})),
      dirQueueFull_(ErrorsTotal()->WithLabelValues({fsName_, "DirDeleteQueueFull"})),
      fileRemovalErrors_(ErrorsTotal()->WithLabelValues({fsName_, "FileRemoval"})),
      dirRemovalErrors_(ErrorsTotal()->WithLabelValues({fsName_, "DirRemoval"})),
      evictionBytes_(EvictionBytes()->WithLabelValues({fsName_})),
      downloadBytes_(DownloadBytes()->WithLabelValues({fsName_})) {}

// Nobody hears a failure here; owners that care call Close first.
TierFS::~TierFS() { (void)Close(); }

// Builds an instance in a fixed order: directory, object, eviction, scan of existing files, worker
// thread. A failure on the way returns an error and the half-built instance is destroyed, which
// closes it.
Result<std::shared_ptr<FS>> NewFS(params::FSParams& params) {
  std::string base = JoinPath(params.BaseDir, params.FSName);
  std::error_code ec;
  std::filesystem::create_directories(base.empty() ? "." : base, ec);
  if (ec) {
    auto cause = errors::Errorf("mkdir {}: {}", base, ec.message());
    return Fail(errors::WithCauses(fmt::format("creating base dir: {} - {}", base, cause.Message()), {cause}));
  }
  auto fs = std::make_shared<TierFS>(params, CleanPath(base));
  // An eviction supplied by the caller was already taken by the constructor and gets no callback
  // here.
  if (!params.Eviction) {
    // The fraction is cut off: 1048576 bytes with a proportion of 0.3 give 314572.
    const auto capacity =
        static_cast<int64_t>(static_cast<double>(params.TotalAllocatedBytes) * params.DiskAllocProportion);
    // A plain pointer: the instance owns the eviction and stops it before going away, and a
    // callback that shared ownership could end up destroying the instance on the eviction's thread.
    TierFS* self = fs.get();
    auto eviction = newBoundedEviction(
        capacity, [self](const params::RelativePath& p, int64_t size) { self->removeFromLocal(p, size); });
    if (!eviction) return Fail(errors::Wrap(eviction.error(), "creating eviction control"));
    params.Eviction = *eviction;
    // Has to happen before the scan below, which registers files through the instance's eviction.
    fs->setEviction(*eviction);
    params.Logger
        .WithFields({{"cache_name", params.FSName},
                     {"cache_max_bytes", capacity},
                     {"cache_local_dir", base},
                     {"disk_alloc_ratio", params.DiskAllocProportion},
                     {"total_alloc_bytes", params.TotalAllocatedBytes}})
        .Info("Initialized local cache for committed data");
  }
  // The worker is not running yet, so directories queued for files refused here are not pruned
  // while the walk is still reading the tree.
  if (auto err = fs->handleExistingFiles()) return Fail(errors::Wrap(err, "handling existing files"));
  fs->start();
  return fs;
}

void TierFS::start() {
  dirDeleteWorker_ = std::thread([this] { dirDeleteWorker(); });
}

Error TierFS::Close() {
  // Concurrent callers wait until the first has finished, and later ones get the same stored
  // result. The queue is closed before the join so that the worker's Pop returns. The eviction
  // stops last; if it removes a file in the meantime, the file goes but its directory stays,
  // counted as a full queue.
  std::call_once(closed_, [this] {
    downloads_.CancelAll();
    dirDeleteCh_.Close();
    if (dirDeleteWorker_.joinable()) dirDeleteWorker_.join();
    if (eviction_) close_result_ = eviction_->Close();
  });
  return close_result_;
}

// ---- reading ----

block::ObjectPointer TierFS::objPointer(const std::string& storageID, const std::string& storage_namespace,
                                        const std::string& filename) const {
  return block::ObjectPointer{storageID, storage_namespace, JoinPath(remotePrefix_, filename),
                              block::IdentifierTypeRelative};
}

Result<localFileRef> TierFS::newLocalFileRef(const std::string& storageID, const std::string& storage_namespace,
                                             const std::string& filename) const {
  auto ns_path = parseNamespacePath(storageID, storage_namespace);
  if (!ns_path) return Fail(errors::Wrap(ns_path.error(), "parse namespace"));
  if (auto err = validateFilename(filename)) return Fail(err);
  // A namespace path "bucket/repo" and the file "_vexmor/range1" give
  // "bucket/repo/_vexmor/range1", which is both the place below the base directory and the key for
  // tracker, eviction and downloads.
  std::string rel = JoinPath(*ns_path, filename);
  return localFileRef{storageID, storage_namespace, filename, JoinPath(fsLocalBaseDir_, rel), rel};
}

Result<bool> TierFS::Exists(const Context& ctx, const std::string& storageID, const std::string& storage_namespace,
                            const std::string& filename) {
  // Counts the question, whatever the answer; the local copy is not consulted.
  exists_->Inc();
  return adapter_->Exists(ctx, objPointer(storageID, storage_namespace, filename));
}

Result<std::string> TierFS::GetRemoteURI(const Context&, const std::string& filename) {
  return JoinPath(remotePrefix_, filename);
}

Result<std::unique_ptr<File>> TierFS::Open(const Context& ctx, const std::string& storageID,
                                           const std::string& storage_namespace, const std::string& filename) {
  auto ref = newLocalFileRef(storageID, storage_namespace, filename);
  if (!ref) return Fail(ref.error());
  // Taken before the file is looked up, so an eviction during the download or just after it marks
  // the file instead of unlinking it before it can be opened.
  auto release = fileTracker_.Open(ref->fsRelativePath);
  auto file = openOrDownload(ctx, *ref);
  if (!file) {
    // No handle will exist to drop the reference, so it is dropped here; that may carry out a
    // removal requested meanwhile.
    release();
    return Fail(file.error());
  }
  return wrapFile(*ref, std::move(*file), std::move(release));
}

Result<std::unique_ptr<LocalFile>> TierFS::openOrDownload(const Context& ctx, const localFileRef& ref) {
  auto file = LocalFile::Open(ref.fullPath, O_RDONLY);
  if (file) {
    if (logger_.IsTracing()) {
      logger_
          .WithFields({{"storageID", ref.storageID},
                       {"namespace", ref.storage_namespace},
                       {"file", ref.filename},
                       {"fullpath", ref.fullPath}})
          .Trace("opened locally");
    }
    hits_->Inc();
    return file;
  }
  // Only a missing file leads to a download. Other errors, such as denied permission, are
  // returned, since fetching the file again would hide them.
  if (!errors::Is(file.error(), ErrNotExist)) return Fail(errors::Wrap(file.error(), "open file"));
  misses_->Inc();
  if (auto err = ensureFileExists(ctx, ref)) return Fail(err);
  file = LocalFile::Open(ref.fullPath, O_RDONLY);
  if (!file) return Fail(errors::Wrap(file.error(), "open file after download"));
  return file;
}

Error TierFS::ensureFileExists(const Context& ctx, const localFileRef& ref) {
  // Keyed by the local path: two namespaces may hold files of the same name, and each needs its own
  // copy. The download runs under its own context, so that a caller giving up does not end it for
  // the others waiting on it; it ends when none of them waits any more.
  return downloads_.Run(ctx, ref.fsRelativePath, [&](const Context& download_ctx) -> Error {
    // Another caller's download may have finished between the failed open and this point, so the
    // file is looked for again. Such an open counts as both a miss and a hit.
    auto info = StatPath(ref.fullPath);
    if (info) {
      if (logger_.IsTracing()) logger_.WithField("fullpath", ref.fullPath).Trace("got lock; file exists after all");
      hits_->Inc();
      return {};
    }
    if (!errors::Is(info.error(), ErrNotExist)) return errors::Wrap(info.error(), "stat file");
    // The download has a context of its own, so the log fields of the caller that started it are
    // carried over.
    return downloadFromStorage(logging::AddFields(download_ctx, logging::GetFieldsFromContext(ctx)), ref);
  });
}

Error TierFS::downloadFromStorage(const Context& ctx, const localFileRef& ref) {
  if (logger_.IsTracing()) {
    logger_.WithFields({{"storageID", ref.storageID}, {"namespace", ref.storage_namespace}, {"file", ref.filename}})
        .Trace("get file from block storage");
  }
  // Asked for before any local file is created, so a missing object leaves nothing to clean up.
  auto reader = adapter_->Get(ctx, objPointer(ref.storageID, ref.storage_namespace, ref.filename));
  if (!reader) return errors::Wrap(reader.error(), "read from block storage");

  // Data goes to a temporary file first. The final path appears only after a complete copy, so an
  // opener that finds it never reads a partial download.
  auto tmp = syncDir_.createTempFile(ref.fullPath);
  if (!tmp) return errors::Wrap(tmp.error(), "creating temp file");
  const std::string tmp_path = (*tmp)->Name();
  auto copied = block::CopyTo(**reader, [&](std::string_view piece) -> Error {
    auto n = (*tmp)->Write(std::span<const char>(piece.data(), piece.size()));
    // A write error such as a full disk is handed back to the copy, so it arrives below as a copy
    // failure and the temporary file is removed.
    return n ? Error() : n.error();
  });
  if (!copied) {
    (void)(*tmp)->Close();
    ::unlink(tmp_path.c_str());
    return errors::Wrap(copied.error(), "copying data to file");
  }
  // Counts completed copies, including those whose close or rename fails afterwards.
  downloadBytes_->Observe(static_cast<double>(*copied));
  // Closed before the rename, because close can still report a failed write and such a file must
  // not reach the final path.
  if (auto err = (*tmp)->Close()) {
    ::unlink(tmp_path.c_str());
    return errors::Wrap(err, "closing temp file");
  }
  if (logger_.IsTracing()) {
    logger_
        .WithFields({{"storageID", ref.storageID},
                     {"namespace", ref.storage_namespace},
                     {"file", ref.filename},
                     {"tmp_fullpath", tmp_path},
                     {"fullpath", ref.fullPath}})
        .Trace("rename downloaded file");
  }
  if (auto err = syncDir_.renameFile(tmp_path, ref.fullPath)) return errors::Wrap(err, "rename temp file");
  return {};
}

// Turns an open local file into the handle given to the caller and takes over the reference: the
// handle's closer holds it on success, and it is released here on failure.
Result<std::unique_ptr<File>> TierFS::wrapFile(const localFileRef& ref, std::unique_ptr<LocalFile> file,
                                               std::function<void()> release) {
  auto info = file->Stat();
  if (!info) {
    release();
    (void)file->Close();
    return Fail(errors::Wrap(info.error(), "file stat"));
  }
  // A refused file is still served. The held reference makes Delete merely mark it, and the file
  // is unlinked when its last handle closes.
  if (!eviction_->Store(ref.fsRelativePath, info->Size)) {
    fileTracker_.Delete(ref.fsRelativePath);
    logger_
        .WithFields({{"storageID", ref.storageID},
                     {"namespace", ref.storage_namespace},
                     {"file", ref.filename},
                     {"full_path", ref.fullPath}})
        .Info("stored file immediately rejected from cache (delete but continue)");
  }
  return std::unique_ptr<File>(new ROFile(std::move(file), eviction_, ref.fsRelativePath, std::move(release)));
}

bool TierFS::storeLocalFile(const params::RelativePath& rel_path, int64_t size) {
  // The reference keeps the file in place while its registration is being decided. For a refused
  // file with no other holder the count goes to 1, Delete marks it, and release brings it to 0 and
  // unlinks it.
  auto release = fileTracker_.Open(rel_path);
  bool accepted = eviction_->Store(rel_path, size);
  if (!accepted) fileTracker_.Delete(rel_path);
  release();
  return accepted;
}

// ---- start-up scan ----

Error TierFS::handleExistingFiles() { return walkExisting(fsLocalBaseDir_, ""); }

// Depth first, in lexical order; symbolic links are not followed.
Error TierFS::walkExisting(const std::string& dir, const std::string& rel_dir) {
  const auto log = logger_.WithField("dir", fsLocalBaseDir_);
  auto vanished = [&](const std::string& path, const Error& err) {
    log.WithFields({{"path", path}, {"error", err}})
        .Warn("skipping not found file; another vexmor might be sharing this cache directory - which is UNSUPPORTED");
  };
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    auto err = OSError("open", dir, errno);
    if (errors::Is(err, ErrNotExist)) {
      vanished(dir, err);
      return {};
    }
    return errors::Wrap(err, "walking the fs dir");
  }
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error; only errno, cleared beforehand, tells
  // them apart.
  errno = 0;
  while (struct dirent* entry = ::readdir(d)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  // Saved at once, since closedir may change errno.
  int read_errno = errno;
  ::closedir(d);
  if (read_errno != 0) return errors::Wrap(OSError("readdirent", dir, read_errno), "walking the fs dir");
  // Gives the eviction the files in the same order on each start, whatever order the file system
  // lists them in. The directory is already closed, so descending does not hold one descriptor per
  // level.
  std::sort(names.begin(), names.end());

  for (const auto& name : names) {
    std::string path = dir + "/" + name;
    std::string rel = rel_dir.empty() ? name : rel_dir + "/" + name;
    struct stat st;
    // A symbolic link is looked at itself, so it is registered like a file with its own size and
    // never walked into.
    if (::lstat(path.c_str(), &st) != 0) {
      auto err = OSError("lstat", path, errno);
      if (!errors::Is(err, ErrNotExist)) return errors::Wrap(err, "walking the fs dir");
      vanished(path, err);
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      // Holds files being written when an earlier run ended. They were never stored, so they are
      // removed instead of being registered as cached content.
      if (name == "workspace") {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
        if (ec) return errors::Wrap(errors::Errorf("remove {}: {}", path, ec.message()), "removing dir");
        continue;
      }
      if (auto err = walkExisting(path, rel)) return err;
      continue;
    }
    if (!storeLocalFile(rel, st.st_size)) {
      log.WithFields({{"path", rel}, {"size", static_cast<int64_t>(st.st_size)}})
          .Warn("existing file immediately rejected from cache on startup (safe if cache size changed)");
    }
  }
  return {};
}

// ---- deletion ----

void TierFS::removeFromLocal(const params::RelativePath& path, int64_t size) {
  evictionBytes_->Observe(static_cast<double>(size));
  // Goes through the tracker and not straight to unlink, so a file evicted while being read stays
  // until its readers close it.
  fileTracker_.Delete(path);
}

// The tracker's delete callback, run with the tracker's lock held: it must not call the tracker,
// and it leaves pruning of directories to the worker.
void TierFS::deleteLocalCacheFile(const params::RelativePath& path) {
  std::string full = JoinPath(fsLocalBaseDir_, path);
  if (logger_.IsTracing()) logger_.WithField("path", full).Trace("Remove from local");
  if (::unlink(full.c_str()) == 0) {
    // A full queue does not bring the file back; just the pruning of its directory is skipped and
    // counted.
    if (!dirDeleteCh_.TryPush(DirPath(full))) dirQueueFull_->Inc();
    return;
  }
  auto err = OSError("remove", full, errno);
  // A file already gone is the wanted outcome, so it is not counted as a removal error.
  if (errors::Is(err, ErrNotExist)) {
    logger_.WithFields({{"error", err}, {"path", full}})
        .Debug("File already deleted, possibly async eviction callback");
    return;
  }
  logger_.WithFields({{"error", err}, {"path", full}}).Info("Removing file failed");
  fileRemovalErrors_->Inc();
}

void TierFS::dirDeleteWorker() {
  while (auto dir = dirDeleteCh_.Pop()) {
    // Runs on its own thread, so walking up through empty directories holds up neither the tracker
    // nor the eviction. A failure is counted and the loop goes on with the next directory.
    if (syncDir_.deleteDirRecIfEmpty(*dir)) dirRemovalErrors_->Inc();
  }
}

}  // namespace vexmor::pyramid
