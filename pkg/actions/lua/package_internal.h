#pragma once
// The parts of the package library that need no interpreter: path validation and the search.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <lua.hpp>

#include "pkg/actions/lua/sources.h"
#include "platform/errors/errors.h"

namespace vexmor::actions::lua {

// Key of the state's host slot that holds the LuaSources require reads.
inline constexpr char kLuaSourcesKey = 0;

struct PathSearch {
  std::optional<std::string> file;  // the first readable candidate
  std::vector<std::string> tried;   // every unreadable candidate, in order

  // "1 error occurred:..." / "%d errors occurred:..." over tried.
  std::string ErrorText() const;
};

// name with every sep turned into rep, tried in each template of path (";" or ":" separated) in
// place of "?". Fails with "not enough memory" before the texts it builds (the candidates and
// their error text) would pass budget bytes.
Result<PathSearch> SearchPath(const LuaSources& sources, std::string_view name, std::string_view path,
                              std::string_view sep, std::string_view rep, size_t budget);

// The opener of "package" (a lua_CFunction); also sets the global require.
int PackageOpen(lua_State* L);

}  // namespace vexmor::actions::lua
