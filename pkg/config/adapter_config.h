#pragma once
// The view of the configuration through which the storage adapter factory reads the object
// storage settings. Each accessor answers the settings record of one adapter type, or the reason
// this configuration cannot provide it.

#include <optional>
#include <string>

#include "pkg/block/params/azure.h"
#include "pkg/block/params/gs.h"
#include "pkg/block/params/local.h"
#include "pkg/block/params/s3.h"
#include "platform/errors/errors.h"

namespace vexmor::config {

inline const Error ErrUnsupportedBlockAdapterType = errors::New("unsupported block adapter type");

class AdapterConfig {
 public:
  virtual ~AdapterConfig() = default;

  virtual Result<block::params::Azure> BlockstoreAzureParams() const = 0;
  virtual std::string BlockstoreDescription() const = 0;
  virtual Result<block::params::GS> BlockstoreGSParams() const = 0;
  virtual Result<block::params::Local> BlockstoreLocalParams() const = 0;
  virtual Result<block::params::S3> BlockstoreS3Params() const = 0;
  // The storage type as written; the factory lower-cases it.
  virtual std::string BlockstoreType() const = 0;
  virtual std::optional<std::string> GetDefaultNamespacePrefix() const = 0;
  virtual std::string ID() const = 0;
  virtual bool IsBackwardsCompatible() const = 0;
};

}  // namespace vexmor::config
