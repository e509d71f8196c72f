/*
 * Stands in for the tiered cache with plain files under one root directory. Create hands out a
 * numbered file in the workspace directory, and Store closes it and renames it into its namespace,
 * where Open and Exists then find it. The files share the file system's one-shot failure flag, so
 * a LocalFS must outlive the files it creates.
 */
#include "pkg/graveler/sstable/local_fs_test_util.h"

#include <cstdio>
#include <system_error>

#include "pkg/block/errors.h"

namespace vexmor::graveler::sstable::testutil {
namespace {

namespace fs = std::filesystem;

// f_ is null once the file is closed, and also when fopen fails; in both cases Write reports an
// error. f_ is declared after path_, so the path is set before fopen reads it.
class WorkspaceFile final : public StoredFile {
 public:
  WorkspaceFile(fs::path path, fs::path target_dir, std::atomic<bool>& fail_store)
      : path_(std::move(path)),
        target_dir_(std::move(target_dir)),
        fail_store_(fail_store),
        f_(std::fopen(path_.c_str(), "wb")) {}
  // Nobody hears a failure here; callers that care call Close first.
  ~WorkspaceFile() override { (void)Close(); }

  Error Write(std::string_view bytes) override {
    if (f_ == nullptr) return errors::New("write to a closed file");
    if (std::fwrite(bytes.data(), 1, bytes.size(), f_) != bytes.size()) return errors::New("short write");
    return {};
  }
  Error Sync() override { return f_ != nullptr && std::fflush(f_) != 0 ? errors::New("flush failed") : Error{}; }
  Error Close() override {
    if (f_ == nullptr) return {};
    const int rc = std::fclose(f_);
    f_ = nullptr;
    return rc != 0 ? errors::New("close failed") : Error{};
  }
  Error Store(const Context&, const std::string& filename) override {
    if (stored_) return errors::New("file is persisted");
    // Set before the work starts, so a Store that fails uses up the file too: a second Store or an
    // Abort is then refused.
    stored_ = true;
    // Closing first flushes the stdio buffer, so the renamed file holds every byte written.
    if (Error err = Close()) return err;
    // The exchange clears the flag as it reads it, so one FailNextStore call fails exactly one
    // Store that gets this far.
    if (fail_store_.exchange(false)) {
      fs::remove(path_);
      return errors::New("upload refused");
    }
    std::error_code ec;
    fs::create_directories((target_dir_ / filename).parent_path(), ec);
    // Overwrites ec, but a target directory that could not be made shows up here as a failed
    // rename.
    fs::rename(path_, target_dir_ / filename, ec);
    return ec ? errors::New(ec.message()) : Error{};
  }
  Error Abort(const Context&) override {
    if (stored_) return errors::New("file is persisted");
    (void)Close();  // the file is removed next, whatever its last flush did
    std::error_code ec;
    fs::remove(path_, ec);
    return ec ? errors::New(ec.message()) : Error{};
  }

 private:
  const fs::path path_;
  const fs::path target_dir_;
  std::atomic<bool>& fail_store_;
  std::FILE* f_;
  bool stored_ = false;
};

}  // namespace

Result<std::unique_ptr<::vexmor::sstable::ReadableFile>> LocalFS::Open(const Context&, const committed::StorageID&,
                                                                       const committed::Namespace& ns,
                                                                       const std::string& filename) {
  const fs::path path = PathOf(ns, filename);
  // Checked before opening so that a missing file carries the storage adapter's not-found value,
  // which callers test for with errors::Is.
  if (!fs::exists(path)) return Fail(errors::Wrap(block::ErrDataNotFound, "read from block storage"));
  return ::vexmor::sstable::OpenLocalFile(path.string());
}

Result<bool> LocalFS::Exists(const Context&, const committed::StorageID&, const committed::Namespace& ns,
                             const std::string& filename) {
  return fs::exists(PathOf(ns, filename));
}

Result<std::string> LocalFS::GetRemoteURI(const Context&, const std::string& filename) { return filename; }

Result<std::unique_ptr<StoredFile>> LocalFS::Create(const Context&, const committed::StorageID&,
                                                    const committed::Namespace& ns) {
  std::error_code ec;
  fs::create_directories(WorkspaceDir(), ec);
  if (ec) return Fail(errors::New(ec.message()));
  // The atomic counter gives concurrent Create calls different names: workspace/0, workspace/1 and
  // so on.
  fs::path path = WorkspaceDir() / std::to_string(next_workspace_file_++);
  return std::make_unique<WorkspaceFile>(std::move(path), root_ / ns, fail_store_);
}

}  // namespace vexmor::graveler::sstable::testutil
