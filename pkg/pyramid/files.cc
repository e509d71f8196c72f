/*
 * Wraps a local file in two kinds of handle. The read-only one reports its reads and stats to the
 * eviction and gives its reference back on Close. The workspace one settles its fate under a
 * mutex: Store or Abort sets its flag first, and the slow work then runs outside the lock.
 */
#include "pkg/pyramid/files.h"

#include "pkg/block/errors.h"
#include "pkg/pyramid/errors.h"
#include "pkg/pyramid/names.h"

namespace vexmor::pyramid {

// ---- ROFile ----

ROFile::~ROFile() {
  if (closer_) (void)Close();
}

Error ROFile::Close() {
  if (!closer_) return errors::Wrap(ErrFileClosed, "close " + file_->Name());
  Error err = file_->Close();
  auto closer = std::move(closer_);
  closer_ = nullptr;
  // Runs after the descriptor is closed, because dropping the last reference may remove the file
  // from disk.
  closer();
  return err;
}

Result<size_t> ROFile::Read(std::span<char> buf) {
  eviction_->Touch(rPath_);
  return file_->Read(buf);
}

Result<size_t> ROFile::ReadAt(std::span<char> buf, int64_t offset) {
  eviction_->Touch(rPath_);
  return file_->ReadAt(buf, offset);
}

Result<FileInfo> ROFile::Stat() {
  eviction_->Touch(rPath_);
  return file_->Stat();
}

Error ROFile::Sync() { block::Panic("should never write to a read-only file"); }

Result<size_t> ROFile::Write(std::span<const char>) { block::Panic("should never write to a read-only file"); }

// ---- WRFile ----

WRFile::~WRFile() {
  bool settled;
  {
    std::lock_guard lock(mu_);
    settled = persisted_ || aborted_;
  }
  if (!settled) (void)Abort(context::Background());
}

Error WRFile::idempotentClose() {
  if (file_->Closed()) return {};
  if (auto err = file_->Close()) return errors::Wrap(err, "closing file");
  return {};
}

Error WRFile::Store(const Context& ctx, const std::string& filename) {
  {
    std::lock_guard lock(mu_);
    if (aborted_) return ErrFileAborted;
    if (persisted_) return ErrFilePersisted;
    // Set before the name is checked, so even a Store refused for a bad name bars a later Store or
    // Abort.
    persisted_ = true;
  }
  if (auto err = validateFilename(filename)) return err;
  if (auto err = idempotentClose()) return err;
  auto [derived, cancel] = context::WithCancel(ctx);
  {
    std::lock_guard lock(mu_);
    cancelStore_ = [this, filename, cancel] {
      if (logger_.IsTracing()) logger_.WithField("filename", filename).Trace("Cancelling store context");
      cancel();
    };
  }
  // Runs without the lock, so an Abort on another thread can take cancelStore_ and end the upload
  // through the derived context.
  Error err = store_(derived, filename);
  {
    std::lock_guard lock(mu_);
    cancelStore_ = nullptr;
  }
  cancel();
  return err;
}

Error WRFile::Abort(const Context& ctx) {
  std::function<void()> cancel;
  Error result;
  {
    std::lock_guard lock(mu_);
    cancel = std::move(cancelStore_);
    cancelStore_ = nullptr;
    if (persisted_) {
      result = ErrFilePersisted;
    } else {
      aborted_ = true;
    }
  }
  if (!result) {
    result = idempotentClose();
    if (!result) result = abort_(ctx);
  }
  if (cancel) cancel();
  return result;
}

}  // namespace vexmor::pyramid
