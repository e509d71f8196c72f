#pragma once
// The part every log store shares: one bucket rooted at the log directory.

#include <functional>
#include <mutex>

#include "deltorn/blob/bucket.h"
#include "deltorn/store/store.h"

namespace deltorn::store {

class baseStore {
 public:
  using BeforeWriteFn = std::function<Error(blob::UploadOptions&)>;
  using WriteErrorFn = std::function<Error(const Error&, const std::string&)>;

  baseStore(std::string log_dir, blob::BucketPtr bucket, BeforeWriteFn before_write, WriteErrorFn write_error)
      : logDir(std::move(log_dir)),
        bucket(std::move(bucket)),
        beforeWriteFn(std::move(before_write)),
        writeErrorFn(std::move(write_error)) {}

  Error Create(const std::string& key);
  Result<bool> Exists(const std::string& key);
  Result<iter::IterPtr<FileMeta>> ListFrom(const std::string& start_key);
  Result<iter::IterPtr<std::string>> Read(const std::string& key);
  // The write itself, once the store resolved the key and made its checks.
  Error Write(const std::string& key, iter::IterPtr<std::string> lines, bool overwrite);

  const std::string logDir;
  const blob::BucketPtr bucket;
  const BeforeWriteFn beforeWriteFn;  // null: none
  const WriteErrorFn writeErrorFn;    // null: failures are returned unchanged
};

// A store of one scheme over a baseStore; the local and S3 stores also guard writes that must not
// overwrite with an existence check under their mutex.
class SchemeStore : public Store {
 public:
  struct Options {
    std::string scheme;     // of names given as URLs ("file", "s3", ...)
    std::string base_path;  // what names are resolved against
    bool check_then_write = false;
    std::string check_failure_text;  // wraps a failed existence check
    // The log directory's URL as the store was opened with it, ending in "/": names under it are
    // keys below the directory whatever the scheme (the product's scheme has no other form).
    std::string dir_url;
  };
  SchemeStore(Options options, baseStore s) : options_(std::move(options)), s(std::move(s)) {}

  Error Create(const std::string& name) override;
  Result<bool> Exists(const std::string& name) override;
  bool IsPartialWriteVisible(const std::string&) override { return false; }
  Result<iter::IterPtr<FileMeta>> ListFrom(const std::string& name) override;
  Result<iter::IterPtr<std::string>> Read(const std::string& name) override;
  Result<std::string> ResolvePathOnPhysicalStore(const std::string& name) override;
  std::string Root() override { return ""; }
  Error Write(const std::string& name, iter::IterPtr<std::string> lines, bool overwrite) override;

 private:
  const Options options_;
  std::mutex mu_;  // serialises check-then-write

 public:
  baseStore s;
};

}  // namespace deltorn::store
