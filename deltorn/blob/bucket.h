#pragma once
// The portable blob storage the log library reads and writes through: a bucket of keyed objects,
// opened by URL through a mux that picks the driver by scheme. Drivers sit on the system's storage
// code (local files, the S3 client), so the library has no storage client of its own.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/block/errors.h"
#include "pkg/block/reader.h"
#include "platform/context/context.h"
#include "platform/errors/errors.h"

namespace deltorn::blob {

using vexmor::Context;
using vexmor::Error;
using vexmor::Result;
using vexmor::block::Reader;
using vexmor::block::ReaderPtr;

// A missing object; the storage layer's own not-found error.
inline const Error& ErrNotFound = vexmor::block::ErrDataNotFound;
// A conditional write met an existing object.
inline const Error ErrFailedPrecondition = vexmor::errors::New("blob: failed precondition");

struct ListObject {
  std::string Key;
  std::chrono::system_clock::time_point ModTime;
  uint64_t Size = 0;
};

struct ListPage {
  std::vector<ListObject> Objects;           // ascending by key
  std::optional<std::string> NextPageToken;  // none: this was the last page
};

// The storage's own upload settings, which a write may adjust before it starts.
struct UploadOptions {
  // Store only when no object of the key exists, atomically at the storage; else
  // ErrFailedPrecondition.
  bool IfNotExists = false;
};

struct WriterOptions {
  std::function<Error(UploadOptions&)> BeforeWrite;
};

// The upload settings after the write's BeforeWrite hook adjusted them.
inline Result<UploadOptions> ApplyBeforeWrite(const WriterOptions& options) {
  UploadOptions upload;
  if (options.BeforeWrite) {
    if (Error e = options.BeforeWrite(upload)) return vexmor::Fail(e);
  }
  return upload;
}

// A storage's own error that also carries a portable code (ErrNotFound, ErrFailedPrecondition),
// its text unchanged.
inline Error WithCode(const Error& err, const Error& code) {
  return vexmor::errors::WithCauses(err.Message(), {err, code});
}

// Safe for concurrent use. Keys are relative to the bucket's root.
class Bucket {
 public:
  virtual ~Bucket() = default;
  // The whole object; ErrNotFound (maybe wrapped) when it is missing.
  virtual Result<vexmor::block::ReaderPtr> NewReader(const Context& ctx, const std::string& key) = 0;
  // Stores everything data yields as the object. A failure of data leaves no new object.
  virtual Error Write(const Context& ctx, const std::string& key, vexmor::block::Reader& data,
                      const WriterOptions& options) = 0;
  virtual Result<bool> Exists(const Context& ctx, const std::string& key) = 0;
  // The page of objects whose keys begin with prefix, nested keys included, at page_token (empty:
  // the first page), at most page_size of them.
  virtual Result<ListPage> List(const Context& ctx, const std::string& prefix, const std::string& page_token,
                                int page_size) = 0;
};

using BucketPtr = std::shared_ptr<Bucket>;

// Every key of inner is prefixed with prefix; listings hand keys back without it.
BucketPtr NewPrefixedBucket(BucketPtr inner, std::string prefix);

}  // namespace deltorn::blob
