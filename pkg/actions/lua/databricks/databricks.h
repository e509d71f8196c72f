#pragma once
// The "databricks" module: hook scripts create Unity Catalog schemas, register external tables
// over a storage location and run SQL statements on a SQL warehouse of a Databricks workspace.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <lua.hpp>

#include "platform/errors/errors.h"

namespace vexmor::actions::lua::databricks {

inline const Error ErrInvalidTableName = errors::New("invalid table name");

// Key of the state's host slot that may hold a clock::Clock* for the waits between attempts of
// register_external_table and between statement polls (tests). Production states never set it.
inline constexpr char kClockHostKey = 0;

// Registers "databricks" in the loaded-modules table (no global).
Error Open(lua_State* L);

// The table name as Databricks SQL may take it unquoted: ASCII letters, digits and "_", at most
// 255 bytes; and the location as an absolute URI or an absolute path. Both faults, one per line.
Error ValidateExternalTable(std::string_view name, std::string_view location);

// text as a single-quoted Databricks SQL string literal.
std::string QuoteLiteral(std::string_view text);

// The retry policy of register_external_table: a wait drawn between half and one and a half times
// the interval, which starts at 3 s and grows by half after each wait up to 10 s; no attempt once
// the time since the first plus the next wait would pass 90 s.
struct Backoff {
  std::chrono::milliseconds interval{3000};
  // The next wait, or nothing when retrying should stop. `elapsed` is the time since the first
  // attempt; `unit` a random number in [0, 1).
  std::optional<std::chrono::milliseconds> Next(std::chrono::nanoseconds elapsed, double unit);
};

}  // namespace vexmor::actions::lua::databricks
