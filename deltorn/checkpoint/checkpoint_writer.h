#pragma once
// Writing a snapshot's checkpoint: one Parquet file "%020d.checkpoint.parquet" in the log
// directory, then "_last_checkpoint" pointing at it.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "deltorn/action/action.h"
#include "deltorn/checkpoint/log_access.h"

namespace vexmor::parquet {
class FileWriter;
}

namespace deltorn::checkpoint {

// Writes the checkpoint of snapshot into the log directory at log_path (opened with open), then
// "_last_checkpoint" through store as {"version":V,"size":N}.
Error checkpoint(std::string_view log_path, LineWriter& store, CheckpointSnapshot& snapshot, const BucketOpener& open);

class parquetActionWriter {
 public:
  virtual ~parquetActionWriter() = default;
  virtual Error Close() = 0;
  // Fails with ErrFileAlreadyExists when the file exists.
  virtual Error Open(std::string_view name, std::string_view schema) = 0;
  virtual Error Write(const action::SingleAction& action) = 0;
};

class defaultParquetActionWriter final : public parquetActionWriter {
 public:
  explicit defaultParquetActionWriter(std::shared_ptr<Bucket> bucket);
  ~defaultParquetActionWriter() override;
  Error Close() override;
  Error Open(std::string_view name, std::string_view schema) override;
  Error Write(const action::SingleAction& action) override;

 private:
  std::string name_;
  std::shared_ptr<Bucket> bucket_;
  std::unique_ptr<BlobWriter> bw_;
  std::unique_ptr<vexmor::parquet::FileWriter> fw_;
};

Result<std::unique_ptr<parquetActionWriter>> newParquetActionWriter(std::string_view log_path,
                                                                    const BucketOpener& open);

// The "_last_checkpoint" record of a written checkpoint.
struct WrittenCheckpoint {
  int64_t Version = 0;
  int64_t Size = 0;
};

class checkpointWriter {
 public:
  checkpointWriter(std::string_view schema, parquetActionWriter& writer) : schema_(schema), writer_(writer) {}
  Result<WrittenCheckpoint> write(CheckpointSnapshot& snapshot);

 private:
  std::string_view schema_;
  parquetActionWriter& writer_;
};

// The rows of a checkpoint: metaData, protocol, the set transactions, the adds, the removes.
Result<std::vector<action::SingleAction>> extractActions(CheckpointSnapshot& snapshot);

}  // namespace deltorn::checkpoint
