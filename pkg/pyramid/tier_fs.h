#pragma once
// A local-disk cache tier in front of object storage for immutable, content-named files (metarange
// and range files). Open hands out the local copy, downloading it once on a miss; the local copies
// stay within a byte budget, and a copy chosen for removal while open disappears on its last close.
// Create and StoredFile::Store write a file through a local workspace, upload it and move it into
// the cache.

#include <memory>
#include <string>

#include "pkg/pyramid/file.h"
#include "pkg/pyramid/params/params.h"
#include "platform/context/context.h"
#include "platform/errors/errors.h"

namespace vexmor::pyramid {

// Safe for concurrent use. Close last; every file handed out must be closed (or destroyed) before.
class FS {
 public:
  virtual ~FS() = default;
  // Stops the directory upkeep and the eviction. Local files stay for the next start.
  virtual Error Close() = 0;
  // A new workspace file of the namespace.
  virtual Result<std::unique_ptr<StoredFile>> Create(const Context& ctx, const std::string& storageID,
                                                     const std::string& storage_namespace) = 0;
  // Whether the file's remote object exists, asked of object storage even when cached.
  virtual Result<bool> Exists(const Context& ctx, const std::string& storageID, const std::string& storage_namespace,
                              const std::string& filename) = 0;
  // The remote prefix and the file name joined as a slash path.
  virtual Result<std::string> GetRemoteURI(const Context& ctx, const std::string& filename) = 0;
  // The cached file for reading, downloaded first when absent. A file missing from storage fails
  // with an error that wraps the adapter's block::ErrDataNotFound.
  virtual Result<std::unique_ptr<File>> Open(const Context& ctx, const std::string& storageID,
                                             const std::string& storage_namespace, const std::string& filename) = 0;
};

// Builds and starts an instance in BaseDir/FSName with a capacity of TotalAllocatedBytes x
// DiskAllocProportion bytes, taking over the files already there. Stores the eviction it builds
// into params.Eviction.
Result<std::shared_ptr<FS>> NewFS(params::FSParams& params);

}  // namespace vexmor::pyramid
