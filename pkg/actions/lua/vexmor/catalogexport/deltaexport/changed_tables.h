#pragma once
// Which tables changed between two refs: the directories of the objects in the refs' diff, matched
// against the tables' directories that their descriptors name.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"

namespace vexmor::actions::lua::vexmor::catalogexport::deltaexport {

class vexmorClient;

// Descriptor name to its table path.
using tablePaths = std::map<std::string, std::string, std::less<>>;

// Reads every named descriptor at ref; a descriptor without a path fails the whole read.
Result<tablePaths> fetchTablePaths(const vexmorClient& client, std::string_view repository, std::string_view ref,
                                   std::string_view descriptors_dir, const std::vector<std::string>& names);

struct changedDirs {
  std::set<std::string, std::less<>> dirs;  // parent directory of every changed path
  int64_t entries = 0;                      // diff entries read
};
// Pages through the diff of ref (left) and compare_ref (right), 1000 entries a page.
Result<changedDirs> collectChangedDirs(const vexmorClient& client, std::string_view repository, std::string_view ref,
                                       std::string_view compare_ref);

// The names, in input order (repeats kept), whose table path is a changed directory or a parent
// of one.
std::vector<std::string> matchTablesToDirs(const std::vector<std::string>& names, const tablePaths& paths,
                                           const std::set<std::string, std::less<>>& dirs);

// Go's path.Dir: the path up to its last "/", cleaned; "." without one.
std::string parentDir(std::string_view path);

}  // namespace vexmor::actions::lua::vexmor::catalogexport::deltaexport
