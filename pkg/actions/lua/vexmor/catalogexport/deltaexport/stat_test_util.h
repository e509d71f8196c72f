#pragma once
// For tests: a statPhysicalAddress over a table of repository paths. A path with an address
// answers 200 and "s3://b" followed by the path; one with a status answers that status; any other
// path 404. Every path asked is recorded.

#include <map>
#include <string>
#include <vector>

#include "pkg/actions/lua/vexmor/catalogexport/deltaexport/path_resolution.h"

namespace vexmor::actions::lua::vexmor::catalogexport::deltaexport::test_util {

struct FakeStat {
  std::vector<std::string> present{};     // answer 200
  std::map<std::string, int> statuses{};  // answer this status
  std::vector<std::string> asked{};

  statPhysicalAddress Func() {
    return [this](std::string_view path) -> Result<statAnswer> {
      asked.emplace_back(path);
      if (auto it = statuses.find(std::string(path)); it != statuses.end()) return statAnswer{"", it->second};
      for (const auto& p : present) {
        if (p == path) return statAnswer{"s3://b" + p, 200};
      }
      return statAnswer{"", 404};
    };
  }
};

}  // namespace vexmor::actions::lua::vexmor::catalogexport::deltaexport::test_util
