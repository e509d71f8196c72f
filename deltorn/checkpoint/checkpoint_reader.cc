#include "deltorn/checkpoint/checkpoint_reader.h"

#include "deltorn/checkpoint/action_marshaller.h"
#include "deltorn/internal/util/path/path.h"
#include "platform/parquet/reader.h"

namespace deltorn::checkpoint {
namespace {

using vexmor::Fail;

// The end of the rows is the end of input for the iterators that log replay walks.
const Error ErrEndOfRows = vexmor::errors::WithCauses("EOF", {vexmor::parquet::ErrEndOfFile, iter::ErrEOF});

class defaultParquetIterater final : public ActionIterator {
 public:
  explicit defaultParquetIterater(std::unique_ptr<vexmor::parquet::FileReader> reader) : reader_(std::move(reader)) {}

  Result<std::optional<action::Action>> Next() override {
    if (!reader_) return Fail(vexmor::errors::New("checkpoint iterator used after Close"));
    auto row = reader_->Next();
    if (!row) return Fail(vexmor::errors::Is(row.error(), vexmor::parquet::ErrEndOfFile) ? ErrEndOfRows : row.error());
    action::SingleAction single;
    if (Error err = UnmarshalParquet(&single, std::move(*row)))
      return Fail(vexmor::errors::Wrap(err, "failed to read value"));
    return std::move(single).Unwrap();
  }

  // Releases the file (the reader owns the blob reader).
  Error Close() override {
    reader_.reset();
    return {};
  }

 private:
  std::unique_ptr<vexmor::parquet::FileReader> reader_;
};

class defaultCheckpointReader final : public checkpointReader {
 public:
  explicit defaultCheckpointReader(std::shared_ptr<Bucket> bucket) : bucket_(std::move(bucket)) {}

  Result<std::unique_ptr<ActionIterator>> Read(std::string_view name) override {
    // The name comes from the log directory's listing or "_last_checkpoint": it stays inside it.
    if (Error err = internal::util::path::CheckRelative(name)) return Fail(err);
    auto br = bucket_->NewReader(name);
    if (!br) return Fail(br.error());
    auto reader = vexmor::parquet::FileReader::Open(std::move(*br));
    if (!reader) return Fail(reader.error());
    return std::make_unique<defaultParquetIterater>(std::move(*reader));
  }

 private:
  std::shared_ptr<Bucket> bucket_;
};

}  // namespace

Result<std::unique_ptr<checkpointReader>> newCheckpointReader(std::string_view log_path, const BucketOpener& open) {
  auto bucket = open(log_path);
  if (!bucket) return Fail(bucket.error());
  return std::make_unique<defaultCheckpointReader>(std::move(*bucket));
}

}  // namespace deltorn::checkpoint
