#pragma once
// The stream copier: cuts a reader into fixed-size chunks, stages each chunk as a block through a
// block writer, several at a time, and commits the list of blocks at the end. Memory is bounded by
// concurrency x block size: buffers are made lazily, reused, and never more than that many exist.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pkg/block/azure/client.h"
#include "pkg/block/reader.h"

namespace vexmor::block::azure {

// What receives the blocks: the blob itself for an upload, or a multipart part's records.
class blockWriter {
 public:
  virtual ~blockWriter() = default;
  virtual Result<CommitResult> CommitBlockList(const Context& ctx, const std::vector<std::string>& ids,
                                               const std::optional<std::string>& tier) = 0;
  virtual Result<StageResult> StageBlock(const Context& ctx, const std::string& id, std::string_view body) = 0;
};

struct UploadStreamOptions {
  int64_t BlockSize = 4 << 20;
  int Concurrency = 4;
  std::optional<std::string> AccessTier;
};

// A pool of at most max buffers of size bytes each.
class mmbPool {
 public:
  mmbPool(int max, int64_t size) : max_(max), size_(static_cast<size_t>(size)) {}
  // A free buffer: one handed back, else a new one while fewer than max exist, else waits.
  std::string* Acquire();
  void Release(std::string* buffer);
  // Waits until every buffer is back and forgets them.
  void Free();
  // The number of buffers created so far (never more than max).
  int Count() const;

 private:
  const int max_;
  const size_t size_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<std::string>> all_;
  std::vector<std::string*> free_;
};

// Block ids of one copier: a random UUID in bytes 0..15 of 64, a big-endian counter in bytes
// 16..19, zeros after; 88 characters of standard base64.
class id {
 public:
  id();
  std::string next();
  const std::vector<std::string>& issued() const { return all_; }

 private:
  std::string u_;
  uint32_t num_ = 0;
  std::vector<std::string> all_;
};

// Stages the reader's bytes through to and commits them. The first staging failure ("write error:
// ..."), a read failure or the end of ctx stops the reading; the running stagings are waited for
// and nothing is committed. Empty input commits an empty list.
Result<CommitResult> copyFromReader(const Context& ctx, Reader& reader, blockWriter& to, const UploadStreamOptions& o);

// For tests: the most buffers one copyFromReader call created, over the calls of this process.
int PeakCopierBuffers();

}  // namespace vexmor::block::azure
