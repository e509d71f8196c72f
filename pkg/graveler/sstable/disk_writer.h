#pragma once
// Writes one metarange or range file into a workspace file of the tiered cache, names it by a
// content hash of its records and metadata, and stores it under that name.

#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/block/digest.h"
#include "pkg/graveler/committed/committed.h"
#include "pkg/graveler/graveler.h"
#include "pkg/graveler/sstable/fs.h"
#include "platform/context/context.h"
#include "platform/errors/errors.h"

namespace vexmor::sstable {
class TableWriter;
}

namespace vexmor::graveler::sstable {

using Properties = std::map<std::string, std::string>;

// The collector that copies props into the table's user properties when the table is finished,
// under the name "static". props is read then, so entries set until the end reach the table.
std::function<std::unique_ptr<::vexmor::sstable::PropertyCollector>()> NewStaticCollector(
    std::shared_ptr<Properties> props);

// The id of a range: the running hash's digest in lower-case hexadecimal. Records enter the hash
// as they are written, each key and value as its decimal length, its bytes and "|"; at Close the
// metadata follows in the identity encoding's string-map form. The block layout does not enter it.
class DiskWriter final : public committed::RangeWriter {
 public:
  // Failure: "opening file: %w" when the workspace file cannot be created.
  static Result<std::unique_ptr<DiskWriter>> New(const Context& ctx, std::shared_ptr<FS> fs,
                                                 const committed::StorageID& storage_id, const committed::Namespace& ns,
                                                 block::Hasher hash, const Metadata& metadata);
  ~DiskWriter() override;

  Error Abort() override;
  Result<committed::WriteResult> Close() override;
  uint64_t GetApproximateSize() const override;
  void SetMetadata(std::string key, std::string value) override;
  // Between the two sizes a key ends a range when its 64-bit FNV-1a hash is divisible by the
  // raggedness truncated to an integer; a raggedness below 1 counts as 1 (every key ends it).
  bool ShouldBreakAtKey(std::string_view key, const committed::Params& params) const override;
  Error WriteRecord(const committed::Record& record) override;

  FS& GetFS() const { return *fs_; }
  StoredFile& GetStoredFile() const { return *file_; }

 private:
  DiskWriter(const Context& ctx, std::shared_ptr<FS> fs, std::unique_ptr<StoredFile> file, block::Hasher hash,
             const Metadata& metadata);
  // Hands the filled buffer to the hashing thread, after the previous one is done.
  Error StartHash();
  // Waits for the hashing thread and hashes what is left.
  Error FinishHash();

  const Context ctx_;
  const std::shared_ptr<FS> fs_;
  std::unique_ptr<StoredFile> file_;
  std::shared_ptr<Properties> props_;
  std::unique_ptr<::vexmor::sstable::TableWriter> writer_;
  std::string first_;
  std::string last_;
  int64_t count_ = 0;
  block::Hasher hash_;
  // Bytes not yet handed to hash_ (the digest is the same either way). A full buffer is hashed on
  // another thread while the next one fills, so hashing overlaps compressing and writing.
  std::string hash_buffer_;
  std::string hashing_;              // the buffer being hashed
  std::future<Error> pending_hash_;  // declared last: waited for before the buffers go
  bool closed_ = false;
};

}  // namespace vexmor::graveler::sstable
