#pragma once
// The records and interfaces shared by the tiered file cache and its eviction.

#include <cstdint>
#include <memory>
#include <string>

#include "pkg/block/adapter.h"
#include "pkg/logging/logging.h"
#include "platform/errors/errors.h"

namespace vexmor::pyramid::params {

// Path of a cached file below its cache instance's directory; the key of the eviction and of the
// open-file tracking.
using RelativePath = std::string;

// Chooses which cached files stay on local disk within a byte budget. Safe for concurrent use;
// Store and Touch never block on the eviction's own work.
class Eviction {
 public:
  virtual ~Eviction() = default;
  // Stops the eviction; no removal is requested afterwards. Always succeeds.
  virtual Error Close() = 0;
  // Registers the file with its size as cost, or updates the cost of a registered one. False when
  // the file was refused at once: the caller then removes it. True does not promise the file stays:
  // it may still be refused or evicted later, through the eviction's callback.
  virtual bool Store(const RelativePath& path, int64_t size) = 0;
  // Records a read of a registered file; an unregistered one is not created.
  virtual void Touch(const RelativePath& path) = 0;
};

struct FSParams {
  logging::Logger Logger;
  int64_t TotalAllocatedBytes = 0;  // local-disk bytes shared by every cache instance
  std::string BaseDir;              // root of every instance; empty: the working directory
  block::AdapterPtr Adapter;
  std::string RemotePrefix;  // put before a file name to form its remote identifier
  // The eviction to use; when null, NewFS builds one for this instance's share and stores it here.
  std::shared_ptr<params::Eviction> Eviction;
  std::string FSName;              // instance name: sub-directory of BaseDir and metric label
  double DiskAllocProportion = 0;  // this instance's share of TotalAllocatedBytes
};

}  // namespace vexmor::pyramid::params
