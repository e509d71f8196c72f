#pragma once
// The tiered file cache's implementation, shared by its source files.

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "pkg/pyramid/directory.h"
#include "pkg/pyramid/download.h"
#include "pkg/pyramid/file_tracker.h"
#include "pkg/pyramid/tier_fs.h"
#include "platform/metrics/metrics.h"

namespace vexmor::pyramid {

// Directories offered for removal once emptied: a bounded queue that never makes the offering side
// wait, and whose consumer stops when the queue is closed.
class DirQueue {
 public:
  explicit DirQueue(size_t capacity) : capacity_(capacity) {}
  // False, with nothing queued, when the queue is full or closed.
  bool TryPush(std::string dir);
  // The next directory; none once the queue is closed (directories still queued are dropped).
  std::optional<std::string> Pop();
  void Close();

 private:
  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<std::string> dirs_;
  bool closed_ = false;
};

// One cached file.
struct localFileRef {
  std::string storageID;
  std::string storage_namespace;        // as the caller passed it
  std::string filename;                 // as the caller passed it
  std::string fullPath;                 // local path
  params::RelativePath fsRelativePath;  // below the instance directory
};

class TierFS final : public FS, public std::enable_shared_from_this<TierFS> {
 public:
  TierFS(const params::FSParams& params, std::string fsLocalBaseDir);
  ~TierFS() override;

  Error Close() override;
  Result<std::unique_ptr<StoredFile>> Create(const Context& ctx, const std::string& storageID,
                                             const std::string& storage_namespace) override;
  Result<bool> Exists(const Context& ctx, const std::string& storageID, const std::string& storage_namespace,
                      const std::string& filename) override;
  Result<std::string> GetRemoteURI(const Context& ctx, const std::string& filename) override;
  Result<std::unique_ptr<File>> Open(const Context& ctx, const std::string& storageID,
                                     const std::string& storage_namespace, const std::string& filename) override;

  // Start-up: the scan of files already present, then the directory-cleanup thread.
  Error handleExistingFiles();
  void start();
  // The eviction's callback.
  void removeFromLocal(const params::RelativePath& path, int64_t size);
  void setEviction(std::shared_ptr<params::Eviction> eviction) { eviction_ = std::move(eviction); }

 private:
  Result<localFileRef> newLocalFileRef(const std::string& storageID, const std::string& storage_namespace,
                                       const std::string& filename) const;
  block::ObjectPointer objPointer(const std::string& storageID, const std::string& storage_namespace,
                                  const std::string& filename) const;
  Result<std::unique_ptr<LocalFile>> openOrDownload(const Context& ctx, const localFileRef& ref);
  Error ensureFileExists(const Context& ctx, const localFileRef& ref);
  Error downloadFromStorage(const Context& ctx, const localFileRef& ref);
  Result<std::unique_ptr<File>> wrapFile(const localFileRef& ref, std::unique_ptr<LocalFile> file,
                                         std::function<void()> release);
  // Registers a file now on disk with the eviction; a file refused at once is removed when the
  // last reference to it is released. Returns whether it was accepted.
  bool storeLocalFile(const params::RelativePath& rel_path, int64_t size);
  Error walkExisting(const std::string& dir, const std::string& rel_dir);
  Error store(const Context& ctx, const std::string& storageID, const std::string& storage_namespace,
              const std::string& ns_path, const std::string& original_path, const std::string& filename);
  void deleteLocalCacheFile(const params::RelativePath& path);
  void dirDeleteWorker();

  const logging::Logger logger_;
  const block::AdapterPtr adapter_;
  std::shared_ptr<params::Eviction> eviction_;
  SharedDownloads downloads_;
  directory syncDir_;
  fileTracker fileTracker_;
  const std::string fsName_;
  const std::string fsLocalBaseDir_;
  const std::string remotePrefix_;
  DirQueue dirDeleteCh_{1000};
  std::thread dirDeleteWorker_;
  std::once_flag closed_;
  Error close_result_;

  // This instance's metric series.
  const std::shared_ptr<metrics::Counter> hits_, misses_, exists_;
  const std::shared_ptr<metrics::Counter> dirQueueFull_, fileRemovalErrors_, dirRemovalErrors_;
  const std::shared_ptr<metrics::Histogram> evictionBytes_, downloadBytes_;

  friend class WRFile;
};

}  // namespace vexmor::pyramid
