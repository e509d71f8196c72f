#pragma once
// Settings of the local-directory storage adapter, filled from the "blockstore.local" section.

#include <string>
#include <vector>

namespace vexmor::block::params {

struct Local {
  std::string Path;  // root directory
  bool ImportEnabled = false;
  bool ImportHidden = false;
  std::vector<std::string> AllowedExternalPrefixes;
};

}  // namespace vexmor::block::params
