#pragma once
// Range files read through the tiered local cache: the range manager's view of a tiered file system.

#include <memory>

#include "pkg/graveler/sstable/fs.h"
#include "pkg/pyramid/tier_fs.h"

namespace vexmor::mirroring::storage {

std::shared_ptr<graveler::sstable::FS> NewRangeFS(std::shared_ptr<pyramid::FS> fs);

}  // namespace vexmor::mirroring::storage
