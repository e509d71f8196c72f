#pragma once
// What range files need of the tiered file cache: opening a cached file for reading, asking object
// storage whether a file exists, its remote name, and writing a new file through a workspace file
// that is then stored under its final name (kept locally and uploaded).

#include <memory>
#include <string>
#include <string_view>

#include "pkg/graveler/committed/committed.h"
#include "platform/context/context.h"
#include "platform/errors/errors.h"
#include "platform/sstable/file.h"
#include "platform/sstable/writer.h"

namespace vexmor::graveler::sstable {

// A workspace file being written. Calling order: Write and Sync any number of times, then exactly
// one of Store or Abort; Close may come before either.
// Close closes the local file; closing a closed file is no error.
class StoredFile : public ::vexmor::sstable::WritableFile {
 public:
  // Moves the file into the cache under filename and uploads it. A file is stored at most once.
  virtual Error Store(const Context& ctx, const std::string& filename) = 0;
  // Removes the workspace file; nothing is uploaded.
  virtual Error Abort(const Context& ctx) = 0;
};

// Safe for concurrent use.
class FS {
 public:
  virtual ~FS() = default;

  // The cached file, fetched from object storage on a miss. A missing object is an error that wraps
  // the storage adapter's not-found value.
  virtual Result<std::unique_ptr<::vexmor::sstable::ReadableFile>> Open(const Context& ctx,
                                                                        const committed::StorageID& storage_id,
                                                                        const committed::Namespace& ns,
                                                                        const std::string& filename) = 0;
  // Whether object storage holds the file; the local copy is not looked at.
  virtual Result<bool> Exists(const Context& ctx, const committed::StorageID& storage_id,
                              const committed::Namespace& ns, const std::string& filename) = 0;
  virtual Result<std::string> GetRemoteURI(const Context& ctx, const std::string& filename) = 0;
  // A new workspace file for the namespace.
  virtual Result<std::unique_ptr<StoredFile>> Create(const Context& ctx, const committed::StorageID& storage_id,
                                                     const committed::Namespace& ns) = 0;
};

}  // namespace vexmor::graveler::sstable
