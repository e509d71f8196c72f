#pragma once
// Running a hook script in a sandboxed state.

#include <string_view>

#include "platform/errors/errors.h"
#include "platform/luart/state.h"

namespace vexmor::actions {

// Loads text as a chunk named chunk_name and runs it protected with debug.traceback as message
// handler, so a runtime error's text carries a stack traceback. A failure raised by the "hook"
// module's fail comes back as lua::hook::ErrHookFailure with the script's message alone.
Error LuaRun(luart::State& state, std::string_view text, std::string_view chunk_name);

}  // namespace vexmor::actions
