#pragma once
// The read-only file handed out by Open and the workspace file handed out by Create.

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "pkg/logging/logging.h"
#include "pkg/pyramid/file.h"
#include "pkg/pyramid/local_file.h"
#include "pkg/pyramid/params/params.h"
#include "platform/context/context.h"

namespace vexmor::pyramid {

// A cached file opened for reading. Every read and stat counts as an access for the eviction. The
// open-file reference taken by Open is released by Close, or by the destructor of a file never
// closed.
class ROFile final : public File {
 public:
  ROFile(std::unique_ptr<LocalFile> file, std::shared_ptr<params::Eviction> eviction, params::RelativePath rPath,
         std::function<void()> closer)
      : file_(std::move(file)), eviction_(std::move(eviction)), rPath_(std::move(rPath)), closer_(std::move(closer)) {}
  ~ROFile() override;

  Error Close() override;
  Result<size_t> Read(std::span<char> buf) override;
  Result<size_t> ReadAt(std::span<char> buf, int64_t offset) override;
  Result<FileInfo> Stat() override;
  // Writing a cached file would corrupt it for every reader: a programming error that ends the
  // process.
  Error Sync() override;
  Result<size_t> Write(std::span<const char> data) override;
  const std::string& Name() const override { return file_->Name(); }
  Result<int64_t> Seek(int64_t offset, int whence) override { return file_->Seek(offset, whence); }

 private:
  std::unique_ptr<LocalFile> file_;
  const std::shared_ptr<params::Eviction> eviction_;
  const params::RelativePath rPath_;
  std::function<void()> closer_;  // empty once called
};

// A workspace file. Store and Abort may run on different threads (an Abort cancels a running
// Store); the other operations belong to one thread.
class WRFile final : public StoredFile {
 public:
  using StoreFn = std::function<Error(const Context&, const std::string&)>;
  using AbortFn = std::function<Error(const Context&)>;

  WRFile(std::unique_ptr<LocalFile> file, logging::Logger logger, StoreFn store, AbortFn abort)
      : file_(std::move(file)), logger_(std::move(logger)), store_(std::move(store)), abort_(std::move(abort)) {}
  // A file neither stored nor aborted is aborted, so its workspace file does not linger.
  ~WRFile() override;

  Error Abort(const Context& ctx) override;
  Error Close() override { return file_->Close(); }
  Result<size_t> Read(std::span<char> buf) override { return file_->Read(buf); }
  Result<size_t> ReadAt(std::span<char> buf, int64_t offset) override { return file_->ReadAt(buf, offset); }
  Result<FileInfo> Stat() override { return file_->Stat(); }
  Error Store(const Context& ctx, const std::string& filename) override;
  Error Sync() override { return file_->Sync(); }
  Result<size_t> Write(std::span<const char> data) override { return file_->Write(data); }
  const std::string& Name() const override { return file_->Name(); }
  Result<int64_t> Seek(int64_t offset, int whence) override { return file_->Seek(offset, whence); }

 private:
  // Closing a file that is already closed is no error here.
  Error idempotentClose();

  std::unique_ptr<LocalFile> file_;
  const logging::Logger logger_;
  const StoreFn store_;
  const AbortFn abort_;
  std::mutex mu_;  // guards the fields below
  std::function<void()> cancelStore_;
  bool persisted_ = false;
  bool aborted_ = false;
};

}  // namespace vexmor::pyramid
