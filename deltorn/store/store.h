#pragma once
// The log store: the library's access to one table's "_delta_log/" directory in blob storage.
// Names are keys relative to that directory (commit files, checkpoints, "_last_checkpoint"); a
// name written as a URL of the store's scheme or as an absolute path is turned into such a key and
// refused when it lies outside the directory or leaves it through "." or ".." segments.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "deltorn/iter/iter.h"
#include "platform/errors/errors.h"

namespace deltorn::blob {
class Bucket;
class URLMux;
}  // namespace deltorn::blob
namespace vexmor::httpclient {
struct URL;
}

namespace deltorn::store {

using vexmor::Error;
using vexmor::Result;

class FileMeta {
 public:
  FileMeta(std::string path, std::chrono::system_clock::time_point time_modified, uint64_t size)
      : path_(std::move(path)), time_modified_(time_modified), size_(size) {}
  // The key relative to the log directory.
  const std::string& Path() const { return path_; }
  std::chrono::system_clock::time_point TimeModified() const { return time_modified_; }
  uint64_t Size() const { return size_; }

 private:
  std::string path_;
  std::chrono::system_clock::time_point time_modified_;
  uint64_t size_;
};

// Safe for concurrent use; the iterators it returns are for one thread at a time.
class Store {
 public:
  virtual ~Store() = default;
  // Writes an empty object under the name, replacing one that exists.
  virtual Error Create(const std::string& name) = 0;
  virtual Result<bool> Exists(const std::string& name) = 0;
  // Always false: an object is visible only once written completely.
  virtual bool IsPartialWriteVisible(const std::string& name) = 0;
  // Every object of the directory (nested keys included) whose key sorts at or after the name's
  // key, in ascending key order; nothing is read before the first Next.
  virtual Result<iter::IterPtr<FileMeta>> ListFrom(const std::string& name) = 0;
  // The object's lines (line feeds split, a carriage return before one dropped, 256 MiB at most
  // per line: a longer one fails the read with iter::ErrTooLong). A missing object fails with an error that is both the
  // storage's not-found error and err::ErrFileNotFound.
  virtual Result<iter::IterPtr<std::string>> Read(const std::string& name) = 0;
  virtual Result<std::string> ResolvePathOnPhysicalStore(const std::string& name) = 0;
  // Always "": names built as Root() + file name are plain keys.
  virtual std::string Root() = 0;
  // Stores the lines, each followed by a line feed. Without overwrite an existing object fails the
  // write with err::ErrFileAlreadyExists and is left as it was. Closes lines after a success.
  virtual Error Write(const std::string& name, iter::IterPtr<std::string> lines, bool overwrite) = 0;
};

using StorePtr = std::shared_ptr<Store>;

// The store of the log directory URL, chosen by its scheme ("file", "azblob", "gs", "s3" and
// "vexmor"); buckets are opened through mux, or through the default mux when it is null.
Result<StorePtr> New(const std::string& path, blob::URLMux* mux);

Result<StorePtr> NewFileLogStore(const std::string& path, blob::URLMux* mux);
Result<StorePtr> NewAzureBlobLogStore(const std::string& path, blob::URLMux* mux);
Result<StorePtr> NewGCSLogStore(const std::string& path, blob::URLMux* mux);
Result<StorePtr> NewS3LogStore(const std::string& path, blob::URLMux* mux);
// The store of the product's S3-compatible endpoint: the URL's host is the bucket, its path the
// log directory.
Result<StorePtr> NewS3CompatLogStore(const vexmor::httpclient::URL& url, blob::URLMux* mux);

// The bucket of a log directory URL, as the stores and the checkpoint files open it: the URL
// converted to a bucket URL and opened through mux (the default mux when null).
Result<std::shared_ptr<blob::Bucket>> OpenLogBucket(const std::string& log_path, blob::URLMux* mux);

// The key of a name relative to the log directory basePath.
Result<std::string> relativePath(std::string_view scheme, std::string_view base_path, std::string_view name);
// The log directory's key prefix for a URL path: no leading "/", ending in "_delta_log/".
std::string handleLogDirPath(std::string_view p);

}  // namespace deltorn::store
