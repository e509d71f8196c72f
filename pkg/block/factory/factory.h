#pragma once
// Builds the process's one storage adapter from the storage settings, chosen by the configured
// storage type. Called once at start-up; the adapter it returns lives until the process ends.

#include <memory>
#include <vector>

#include "pkg/block/adapter.h"
#include "pkg/block/local/adapter.h"
#include "pkg/block/s3/adapter.h"
#include "pkg/config/adapter_config.h"
#include "platform/context/context.h"

namespace vexmor::block::factory {

// Extra options applied after the factory's own, per adapter type.
struct FactoryOptions {
  std::vector<local::AdapterOption> LocalOptions;
  std::vector<s3::AdapterOption> S3Options;
};

// Builds the adapter named by cfg.BlockstoreType() (lower-cased): "local", "s3", "mem"/"memory"
// or "transient". collector (may be null) receives the S3 client cache's usage events; opts may
// be null. Accessor and constructor errors are returned unchanged, except the local adapter's,
// which names the path. An unknown type fails with ErrInvalidAddress listing the known ones.
Result<AdapterPtr> buildAdapter(const Context& ctx, std::shared_ptr<s3::Collector> collector,
                                const config::AdapterConfig& cfg, const FactoryOptions* opts);

}  // namespace vexmor::block::factory
