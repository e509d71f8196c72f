#pragma once
// A read-only tree of Lua source files addressed by relative paths ("vexmor/catalogexport/hive.lua"),
// the only place require loads Lua files from. Directories are implied by the files' paths.

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace vexmor::actions::lua {

struct LuaSources {
  std::map<std::string, std::string, std::less<>> files;

  // The content of the file at path, when path is a valid path of the tree (relative, elements
  // separated by single "/", none empty, "." or "..") and names a file rather than a directory.
  std::optional<std::string_view> Read(std::string_view path) const;
};

}  // namespace vexmor::actions::lua
