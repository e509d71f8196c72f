/*
 * Connects the Parquet checkpoint code to the table's bucket, store and snapshot through small
 * adapters. For reading, the log directory's bucket is opened and its objects are handed over
 * whole, in memory. For writing, writeCheckpoint wraps the store and the snapshot for one call and
 * passes them on with a bucket opener. Failures come back to the caller as errors.
 */
#include "deltorn/checkpoints.h"

#include "deltorn/blob/bucket.h"
#include "deltorn/checkpoint/checkpoint_writer.h"
#include "platform/context/context.h"

namespace deltorn {

namespace {

using vexmor::context::Background;

// An object being written to the bucket: its bytes are gathered and stored whole on Close, so a
// writer abandoned before Close leaves no object.
class BufferedBlobWriter final : public checkpoint::BlobWriter {
 public:
  BufferedBlobWriter(blob::BucketPtr bucket, std::string key) : bucket_(std::move(bucket)), key_(std::move(key)) {}
  Error Write(std::string_view data) override {
    data_.append(data);
    return {};
  }
  // Storage errors surface here, since Write only appends to memory. The buffer is moved out, so
  // call this once, after the last Write.
  Error Close() override {
    vexmor::block::StringReader reader(std::move(data_));
    data_.clear();
    return bucket_->Write(Background(), key_, reader, {});
  }

 private:
  const blob::BucketPtr bucket_;
  const std::string key_;
  std::string data_;
};

// The log directory's bucket as checkpoint files use it. The blob storage streams objects from
// their start only, while the Parquet reader needs their footer first: a checkpoint is read whole.
class LogBucket final : public checkpoint::Bucket {
 public:
  explicit LogBucket(blob::BucketPtr bucket) : bucket_(std::move(bucket)) {}
  Result<bool> Exists(std::string_view key) override { return bucket_->Exists(Background(), std::string(key)); }
  // Memory use grows with the object's size. The bytes are moved into the returned source, which
  // therefore does not need the blob reader that ends with this call.
  Result<std::unique_ptr<vexmor::parquet::Source>> NewReader(std::string_view key) override {
    auto reader = bucket_->NewReader(Background(), std::string(key));
    if (!reader) return vexmor::Fail(reader.error());
    auto data = vexmor::block::ReadAll(**reader);
    if (!data) return vexmor::Fail(data.error());
    return std::unique_ptr<vexmor::parquet::Source>(std::make_unique<vexmor::parquet::MemorySource>(*std::move(data)));
  }
  // Nothing reaches the bucket yet. The writer gets its own copy of the bucket pointer and of the
  // key, so the caller's key view may end after this call.
  Result<std::unique_ptr<checkpoint::BlobWriter>> NewWriter(std::string_view key) override {
    return std::unique_ptr<checkpoint::BlobWriter>(std::make_unique<BufferedBlobWriter>(bucket_, std::string(key)));
  }

 private:
  const blob::BucketPtr bucket_;
};

// Lets the checkpoint code write text lines through the table's store, with the overwrite choice
// passed on unchanged. It holds a reference, so the store must outlive it.
class StoreLines final : public checkpoint::LineWriter {
 public:
  explicit StoreLines(store::Store& store) : store_(store) {}
  Error Write(std::string_view name, const std::vector<std::string>& lines, bool overwrite) override {
    return store_.Write(std::string(name), iter::NewSliceIter(lines), overwrite);
  }

 private:
  store::Store& store_;
};

// Presents the snapshot through the interface that the checkpoint writer takes. Calls are
// forwarded and nothing is cached here, so results and errors are the snapshot's own.
class SnapshotRows final : public checkpoint::CheckpointSnapshot {
 public:
  explicit SnapshotRows(snapshotImp& snapshot) : snapshot_(snapshot) {}
  int64_t Version() const override { return snapshot_.Version(); }
  Result<action::Protocol> GetProtocol() override { return snapshot_.Protocol(); }
  Result<action::Metadata> GetMetadata() override { return snapshot_.Metadata(); }
  Result<std::vector<action::SetTransaction>> SetTransactions() override { return snapshot_.setTransactions(); }
  Result<std::vector<action::AddFile>> AllFiles() override { return snapshot_.AllFiles(); }
  Result<std::vector<action::RemoveFile>> Tombstones() override { return snapshot_.tombstones(); }
  Result<int64_t> NumOfFiles() override { return snapshot_.numOfFiles(); }

 private:
  snapshotImp& snapshot_;
};

}  // namespace

checkpoint::BucketOpener CheckpointBucketOpener(blob::URLMux* mux) {
  // The bucket is opened when the returned function is called, not when it is made, so a failure
  // to open it appears at that point.
  return [mux](std::string_view log_path) -> Result<std::shared_ptr<checkpoint::Bucket>> {
    auto bucket = store::OpenLogBucket(std::string(log_path), mux);
    if (!bucket) return vexmor::Fail(bucket.error());
    return std::shared_ptr<checkpoint::Bucket>(std::make_shared<LogBucket>(*std::move(bucket)));
  };
}

Result<CheckpointReaderPtr> newCheckpointReader(const std::string& log_path, blob::URLMux* mux) {
  auto reader = checkpoint::newCheckpointReader(log_path, CheckpointBucketOpener(mux));
  if (!reader) return vexmor::Fail(reader.error());
  return CheckpointReaderPtr(*std::move(reader));
}

Error writeCheckpoint(const std::string& log_path, store::Store& store, snapshotImp& snapshot, blob::URLMux* mux) {
  // Both adapters hold references and live in this stack frame, so they must not be used after the
  // call below returns.
  StoreLines lines(store);
  SnapshotRows rows(snapshot);
  return checkpoint::checkpoint(log_path, lines, rows, CheckpointBucketOpener(mux));
}

}  // namespace deltorn
