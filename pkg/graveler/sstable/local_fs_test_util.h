#pragma once
// A tiered file system over one local directory, for tests: a file of namespace ns named f lives at
// root/ns/f; "object storage" is that same directory, so Exists and Open see the same files.

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "pkg/graveler/sstable/fs.h"

namespace vexmor::graveler::sstable::testutil {

class LocalFS final : public FS {
 public:
  explicit LocalFS(std::filesystem::path root) : root_(std::move(root)) {}

  Result<std::unique_ptr<::vexmor::sstable::ReadableFile>> Open(const Context& ctx,
                                                                const committed::StorageID& storage_id,
                                                                const committed::Namespace& ns,
                                                                const std::string& filename) override;
  Result<bool> Exists(const Context& ctx, const committed::StorageID& storage_id, const committed::Namespace& ns,
                      const std::string& filename) override;
  Result<std::string> GetRemoteURI(const Context& ctx, const std::string& filename) override;
  Result<std::unique_ptr<StoredFile>> Create(const Context& ctx, const committed::StorageID& storage_id,
                                             const committed::Namespace& ns) override;

  std::filesystem::path PathOf(const committed::Namespace& ns, const std::string& filename) const {
    return root_ / ns / filename;
  }
  std::filesystem::path WorkspaceDir() const { return root_ / "workspace"; }
  // Makes the next Store fail, as a failed upload would.
  void FailNextStore() { fail_store_ = true; }

 private:
  const std::filesystem::path root_;
  std::atomic<int> next_workspace_file_{0};
  std::atomic<bool> fail_store_{false};
};

}  // namespace vexmor::graveler::sstable::testutil
