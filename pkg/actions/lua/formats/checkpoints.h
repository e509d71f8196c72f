#pragma once
// The checkpoint files of the tables that get_table opens.

#include "deltorn/log.h"

namespace vexmor::actions::lua::formats {

// Reading only: get_table never commits.
const deltorn::CheckpointIO& CheckpointsIO();

}  // namespace vexmor::actions::lua::formats
