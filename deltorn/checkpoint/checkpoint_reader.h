#pragma once
// Reading a checkpoint file, of this library or another Delta writer, as actions for log replay.

#include <memory>
#include <string_view>

#include "deltorn/checkpoint/log_access.h"

namespace deltorn::checkpoint {

class checkpointReader {
 public:
  virtual ~checkpointReader() = default;
  // The file's actions; fails with the Parquet reader's error for a file that is not Parquet.
  virtual Result<std::unique_ptr<ActionIterator>> Read(std::string_view name) = 0;
};

Result<std::unique_ptr<checkpointReader>> newCheckpointReader(std::string_view log_path, const BucketOpener& open);

}  // namespace deltorn::checkpoint
