#pragma once
// What log replay needs of checkpoint files: their actions, one per row, read by the Parquet
// checkpoint reader of deltorn/checkpoint.

#include <memory>
#include <optional>

#include "deltorn/action/action.h"
#include "deltorn/checkpoint/checkpoint_reader.h"
#include "deltorn/iter/iter.h"

namespace deltorn {

// The actions of one checkpoint file; a row holding no action gives an empty optional.
using CheckpointActionIter = iter::IterPtr<std::optional<action::Action>>;

// Read(name): name is a key relative to the log directory, as the snapshot reader lists it.
using CheckpointReader = checkpoint::checkpointReader;
using CheckpointReaderPtr = std::shared_ptr<CheckpointReader>;

}  // namespace deltorn
