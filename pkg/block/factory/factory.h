#pragma once
// Builds the process's one storage adapter from the storage settings, chosen by the configured
// storage type. Called once at start-up; the adapter it returns lives until the process ends.

#include <memory>
#include <vector>

#include "pkg/block/adapter.h"
#include "pkg/block/gs/adapter.h"
#include "pkg/block/local/adapter.h"
#include "pkg/block/s3/adapter.h"
#include "pkg/config/adapter_config.h"
#include "platform/context/context.h"

namespace vexmor::block::factory {

// Extra options applied after the factory's own, per adapter type.
struct FactoryOptions {
  std::vector<local::AdapterOption> LocalOptions;
  std::vector<s3::AdapterOption> S3Options;
  std::vector<gs::AdapterOption> GSOptions;
};

// Builds the adapter named by cfg.BlockstoreType() (lower-cased): "local", "s3", "mem"/"memory",
// "transient", "azure" or "gs". collector (may be null) receives the S3 client cache's usage
// events; opts may be null. Accessor and constructor errors are returned unchanged, except the
// local adapter's, which names the path. An unknown type fails with ErrInvalidAddress listing the known ones.
Result<AdapterPtr> buildAdapter(const Context& ctx, std::shared_ptr<s3::Collector> collector,
                                const config::AdapterConfig& cfg, const FactoryOptions* opts);

// The Google Cloud Storage client of the settings: service-account credentials from
// CredentialsFile, else from CredentialsJSON, else the default credentials (the key file that
// GOOGLE_APPLICATION_CREDENTIALS names). STORAGE_EMULATOR_HOST points the client at an emulator.
// The data credentials are not used here.
Result<gs::ClientPtr> BuildGSClient(const Context& ctx, const params::GS& settings);

// The client of the settings and an adapter over it, with the settings' pre-signed expiry and
// switches, the customer-supplied key when present or else the KMS key id when set, then the
// extra options. Logs "initialized blockstore adapter" with type "gs".
Result<std::shared_ptr<gs::Adapter>> BuildSingleGSAdapter(const Context& ctx,
                                                          const std::vector<gs::AdapterOption>& extra,
                                                          const params::GS& settings);

}  // namespace vexmor::block::factory
