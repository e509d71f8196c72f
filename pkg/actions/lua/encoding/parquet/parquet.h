#pragma once
// The "encoding/parquet" module: the column list of a Parquet file's schema, read from its footer.

#include <string_view>

#include <lua.hpp>

#include "pkg/actions/lua/util/value.h"
#include "platform/errors/errors.h"

namespace vexmor::actions::lua::encoding::parquet {

// Registers "encoding/parquet" in the loaded-modules table (no global).
Error Open(lua_State* L);

// The footer's schema elements after the root, in depth-first order, each a map of its own "name"
// and its physical "type" ("INT64", "BYTE_ARRAY", ...; "N/A" for a group), as a list. Errors are
// the reader's. The footer's decoded structs may take at most max_footer_memory bytes.
Result<util::Value> GetSchema(std::string_view contents, size_t max_footer_memory = size_t{256} << 20);

}  // namespace vexmor::actions::lua::encoding::parquet
