/*
 * Builds the validator bottom up from the configuration. MakePresenceChain opens the block adapter
 * and stacks three presence levels on it: objects, then ranges that ask the object level, then
 * metaranges that ask the range level. MakeValidator takes that chain, adds the namespace cache
 * and fills in the validator's clients, stores and timings. The tiered file caches travel beside
 * the chain in the result, because the caller has to close them once the validator has stopped.
 * The first step that fails ends the build and its error is returned.
 */
#include "services/mirroring/cmd/make_validator.h"

#include <cmath>

#include "pkg/block/factory/factory.h"
#include "platform/sstable/block_cache.h"
#include "services/mirroring/storage/cached_presence.h"
#include "services/mirroring/storage/graveler_presence.h"
#include "services/mirroring/storage/tier_fs.h"
#include "services/mirroring/validator/namespace_cache.h"

namespace vexmor::mirroring::cmd {

namespace {

// Wraps a level in a cache when its size asks for one.
Result<std::shared_ptr<storage::Presence>> Cached(const PresenceCache& settings,
                                                  std::shared_ptr<storage::Presence> level) {
  // A size of zero or less turns the cache off: the level is returned as it came, and Expiry and
  // Cooldown are not looked at.
  if (settings.Size <= 0) return level;
  auto cached = storage::NewCachedPresence(settings.Size, settings.Expiry, settings.Cooldown, std::move(level));
  if (!cached) return Fail(cached.error());
  return std::shared_ptr<storage::Presence>(*cached);
}

}  // namespace

Result<PresenceChain> MakePresenceChain(const Context& ctx, const Configuration& cfg) {
  auto adapter = block::factory::buildAdapter(ctx, nullptr, cfg, nullptr);
  if (!adapter) return Fail(errors::Wrap(adapter.error(), "create validator: build block adapter"));

  // The bottom level, which asks the block adapter directly. The same adapter also backs both
  // tiered file caches below.
  auto objects = Cached(cfg.Validator.ObjectPresenceCache, std::make_shared<storage::AdapterPresence>(*adapter));
  if (!objects) return Fail(objects.error());

  const auto& local = cfg.Committed.LocalCache;
  // One block cache serves both the range and the metarange level, so they share its memory
  // budget. A negative size is raised to 0 before the cast; cast directly, -1 would become the
  // largest size_t.
  auto block_cache = ::vexmor::sstable::BlockCache::New(
      static_cast<size_t>(std::max<int64_t>(0, cfg.Committed.SSTable.Memory.CacheSizeBytes)));
  // The two shares must cover the whole local cache. They are doubles, so the sum is compared with
  // a tolerance: 0.9 and 0.1 pass, while 0.9 and 0.2 miss by about 0.1 and fail. The check runs
  // before either file cache is created.
  if (std::abs(local.RangeProportion + local.MetaRangeProportion - 1) > 0.00001) {
    return Fail(
        errors::WithCauses(fmt::format("range_proportion ({:.6f}) + metarange_proportion ({:.6f}): {}",
                                       local.RangeProportion, local.MetaRangeProportion, ErrTotalProportion.Message()),
                           {ErrTotalProportion}));
  }
  PresenceChain chain;
  // Both file caches get the same directory, total size and adapter; only the name and the share
  // of the disk differ. Each one created is also recorded in chain.Caches, metarange first, so
  // that the caller can close it.
  auto tier = [&](const char* name, double proportion,
                  std::string_view failure) -> Result<std::shared_ptr<pyramid::FS>> {
    pyramid::params::FSParams params{.Logger = logging::FromContext(ctx),
                                     .TotalAllocatedBytes = local.SizeBytes,
                                     .BaseDir = local.Dir,
                                     .Adapter = *adapter,
                                     .RemotePrefix = "",
                                     .Eviction = nullptr,
                                     .FSName = name,
                                     .DiskAllocProportion = proportion};
    auto fs = pyramid::NewFS(params);
    if (!fs) return Fail(errors::Wrap(fs.error(), failure));
    chain.Caches.push_back(*fs);
    return *fs;
  };
  auto metarange_fs = tier("metarange", local.MetaRangeProportion, "create TierFS for metaranges");
  if (!metarange_fs) return Fail(metarange_fs.error());
  auto range_fs = tier("range", local.RangeProportion, "create TierFS for ranges");
  if (!range_fs) return Fail(range_fs.error());

  // Built before the metarange level, which takes it as the level to ask next. It receives the
  // object level already wrapped in its cache, so repeated questions about an object can be
  // answered there.
  auto ranges = Cached(cfg.Validator.RangePresenceCache,
                       storage::NewGravelerRangePresence(block_cache, storage::NewRangeFS(*range_fs),
                                                         cfg.Committed.MetadataPrefix, *objects));
  if (!ranges) return Fail(ranges.error());
  auto metaranges = Cached(cfg.Validator.MetaRangePresenceCache,
                           storage::NewGravelerMetaRangePresence(block_cache, storage::NewRangeFS(*metarange_fs),
                                                                 cfg.Committed.MetadataPrefix, *ranges));
  if (!metaranges) return Fail(metaranges.error());
  // Only the top level is handed out; the lower ones were passed down into the levels above them.
  chain.Presence = *metaranges;
  return chain;
}

Result<ValidatorParts> MakeValidator(const Context& ctx, const Configuration& cfg,
                                     std::shared_ptr<BranchAndCommitsVexmorClient> branches,
                                     std::shared_ptr<RepositoriesVexmorClient> repositories,
                                     std::shared_ptr<db::PromotionController> db,
                                     std::shared_ptr<repoman::Service> registry) {
  auto chain = MakePresenceChain(ctx, cfg);
  if (!chain) return Fail(chain.error());
  ValidatorParts parts;
  // The caches move to the result here and the presence chain moves into the validator further
  // down, so they part ways and the caller must keep to the order: validator first, then caches.
  parts.Caches = std::move(chain->Caches);
  auto namespaces = validator::NewNamespaceCache(repositories, cfg.Validator.StorageNamespaceCache.Size,
                                                 cfg.Validator.StorageNamespaceCache.Expiry);
  if (!namespaces) return Fail(namespaces.error());

  parts.Validator = std::make_unique<validator::Validator>();
  auto& v = *parts.Validator;
  v.Client = std::move(branches);
  v.DB = std::move(db);
  v.Repoman = std::move(registry);
  v.Namespace = *namespaces;
  v.Presence = std::move(chain->Presence);
  v.Interval = cfg.Validator.RunInterval;
  v.NumWorkers = cfg.Validator.NumWorkers;
  v.CooldownOnMissing = cfg.Validator.MetarangeCooldownOnMissing;
  v.CooldownOnError = cfg.Validator.MetarangeCooldownOnError;
  return parts;
}

}  // namespace vexmor::mirroring::cmd
