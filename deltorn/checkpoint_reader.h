#pragma once
// What log replay needs of checkpoint files: their actions, one per row. The Parquet reader of
// checkpoint files implements it; until then tests stand in with readers of their own.

#include <memory>
#include <optional>
#include <string>

#include "deltorn/action/action.h"
#include "deltorn/iter/iter.h"

namespace deltorn {

// The actions of one checkpoint file; a row holding no action gives an empty optional.
using CheckpointActionIter = iter::IterPtr<std::optional<action::Action>>;

class CheckpointReader {
 public:
  virtual ~CheckpointReader() = default;
  // name: a key relative to the log directory, as the snapshot reader lists it.
  virtual vexmor::Result<CheckpointActionIter> Read(const std::string& name) = 0;
};

using CheckpointReaderPtr = std::shared_ptr<CheckpointReader>;

}  // namespace deltorn
