/*
 * Lets the range manager work on a tiered file system by wrapping that system and the files it
 * hands out. Reading goes through Open, which returns a file with exact reads; writing goes
 * through Create, then writes, sync and close, and ends in Store or Abort. Each wrapper owns its
 * file, while the file system is shared. Errors from below pass through unchanged except where
 * closing twice is made harmless.
 */
#include "services/mirroring/storage/tier_fs.h"

#include <mutex>

#include "pkg/pyramid/errors.h"

namespace vexmor::mirroring::storage {

namespace {

// A cached file for the table reader, which wants exact reads: a read cut short by the end of the
// file is an error here, not a short count.
class CachedRangeFile final : public ::vexmor::sstable::ReadableFile {
 public:
  explicit CachedRangeFile(std::unique_ptr<pyramid::File> file) : file_(std::move(file)) {}
  // Covers callers that drop the file without closing it; after an explicit Close this does
  // nothing. A destructor has no way to report the error, so it is dropped.
  ~CachedRangeFile() override { (void)Close(); }

  Error ReadAt(uint64_t offset, std::span<char> dst) override {
    size_t done = 0;
    // Each pass asks for what is still lacking. With a 10-byte file, 4 bytes from offset 7 yield
    // 3, then 0 at offset 10, which is the error; dst then holds the partial bytes. An empty dst
    // succeeds without a read.
    while (done < dst.size()) {
      auto n = file_->ReadAt(dst.subspan(done), static_cast<int64_t>(offset + done));
      if (!n) return n.error();
      if (*n == 0) return errors::Errorf("read {}: unexpected end of file at {}", file_->Name(), offset + done);
      done += *n;
    }
    return {};
  }
  Result<uint64_t> Size() override {
    auto info = file_->Stat();
    if (!info) return Fail(info.error());
    return static_cast<uint64_t>(info->Size);
  }
  Error Close() override {
    // The lock makes the check and the close one step, so two threads closing together reach the
    // underlying file once.
    std::lock_guard lock(mu_);
    if (closed_) return {};
    // Set before the close, so a failed close is reported once and not tried again; later calls
    // return success.
    closed_ = true;
    return file_->Close();
  }

 private:
  std::unique_ptr<pyramid::File> file_;
  std::mutex mu_;
  bool closed_ = false;
};

class StoredRangeFile final : public graveler::sstable::StoredFile {
 public:
  explicit StoredRangeFile(std::unique_ptr<pyramid::StoredFile> file) : file_(std::move(file)) {}
  Error Write(std::string_view bytes) override {
    size_t done = 0;
    // A write may take only part of the bytes, so the rest is offered again from where it stopped.
    // On an error the earlier part has already been written.
    while (done < bytes.size()) {
      auto n = file_->Write(std::span<const char>(bytes.data() + done, bytes.size() - done));
      if (!n) return n.error();
      done += *n;
    }
    return {};
  }
  Error Sync() override { return file_->Sync(); }
  Error Close() override {
    Error err = file_->Close();
    // Only the already-closed error counts as success; any other failure to close still reaches
    // the caller, who must not take the data as complete.
    return errors::Is(err, pyramid::ErrFileClosed) ? Error{} : err;
  }
  Error Store(const Context& ctx, const std::string& filename) override { return file_->Store(ctx, filename); }
  Error Abort(const Context& ctx) override { return file_->Abort(ctx); }

 private:
  std::unique_ptr<pyramid::StoredFile> file_;
};

class RangeFS final : public graveler::sstable::FS {
 public:
  explicit RangeFS(std::shared_ptr<pyramid::FS> fs) : fs_(std::move(fs)) {}

  Result<std::unique_ptr<::vexmor::sstable::ReadableFile>> Open(const Context& ctx,
                                                                const graveler::committed::StorageID& storage_id,
                                                                const graveler::committed::Namespace& ns,
                                                                const std::string& filename) override {
    auto file = fs_->Open(ctx, storage_id, ns, filename);
    if (!file) return Fail(file.error());
    // Ownership of the opened file passes to the wrapper, which closes it when destroyed.
    return std::unique_ptr<::vexmor::sstable::ReadableFile>(std::make_unique<CachedRangeFile>(std::move(*file)));
  }
  Result<bool> Exists(const Context& ctx, const graveler::committed::StorageID& storage_id,
                      const graveler::committed::Namespace& ns, const std::string& filename) override {
    return fs_->Exists(ctx, storage_id, ns, filename);
  }
  Result<std::string> GetRemoteURI(const Context& ctx, const std::string& filename) override {
    return fs_->GetRemoteURI(ctx, filename);
  }
  Result<std::unique_ptr<graveler::sstable::StoredFile>> Create(const Context& ctx,
                                                                const graveler::committed::StorageID& storage_id,
                                                                const graveler::committed::Namespace& ns) override {
    auto file = fs_->Create(ctx, storage_id, ns);
    if (!file) return Fail(file.error());
    return std::unique_ptr<graveler::sstable::StoredFile>(std::make_unique<StoredRangeFile>(std::move(*file)));
  }

 private:
  std::shared_ptr<pyramid::FS> fs_;
};

}  // namespace

std::shared_ptr<graveler::sstable::FS> NewRangeFS(std::shared_ptr<pyramid::FS> fs) {
  return std::make_shared<RangeFS>(std::move(fs));
}

}  // namespace vexmor::mirroring::storage
