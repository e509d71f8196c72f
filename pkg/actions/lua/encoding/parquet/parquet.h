#pragma once
// The "encoding/parquet" module: the column list of a Parquet file's schema, read from its footer.

#include <lua.hpp>

#include "platform/errors/errors.h"

namespace vexmor::actions::lua::encoding::parquet {

// Registers "encoding/parquet" in the loaded-modules table (no global). get_schema(contents) lists
// the footer's schema elements after the root, in depth-first order, each a map of its own "name"
// and its physical "type" ("INT64", "BYTE_ARRAY", ...; "N/A" for a group). Errors are the reader's;
// what the reader holds is bounded by what the state may still allocate.
Error Open(lua_State* L);

}  // namespace vexmor::actions::lua::encoding::parquet
