/*
 * Hands out one S3 client per region, chosen by the bucket being accessed. Get looks up the
 * bucket's remembered region, asks the region getter if there is none, and then reuses or creates
 * the client for that region. Both maps are shared between callers under mu_, which is released
 * during region lookups and client construction so that a slow request does not block other
 * buckets.
 */
#include "pkg/block/s3/client_cache.h"

#include "pkg/logging/logging.h"

namespace vexmor::block::s3 {

ClientCache::ClientCache(std::shared_ptr<const ClientConfig> config)
    : config_(std::move(config)), default_client_(std::make_shared<Client>(config_, config_->Region)) {
  client_factory_ = [cfg = config_](const std::string& region) { return std::make_shared<Client>(cfg, region); };
  DiscoverBucketRegion(true);
}

void ClientCache::DiscoverBucketRegion(bool discover) {
  if (discover) {
    // The getter captures this, so the cache must stay at the same address while the getter is in
    // use.
    region_getter_ = [this](const Context& ctx, const std::string& bucket) {
      return GetBucketRegionFromAWS(ctx, bucket);
    };
  } else {
    region_getter_ = [this](const Context& ctx, const std::string& bucket) {
      return GetBucketRegionDefault(ctx, bucket);
    };
  }
}

Result<std::string> ClientCache::GetBucketRegionFromAWS(const Context& ctx, const std::string& bucket) const {
  return default_client_->GetBucketRegion(ctx, bucket);
}

Result<std::string> ClientCache::GetBucketRegionDefault(const Context&, const std::string&) const {
  return config_->Region;
}

std::string ClientCache::RefreshBucketRegion(const Context& ctx, const std::string& bucket) {
  auto region = region_getter_(ctx, bucket);
  std::string learned;
  if (region) {
    learned = *region;
  } else {
    learned = config_->Region;
    logging::FromContext(ctx)
        .WithError(region.error())
        .WithField("default_region", learned)
        .Error("Failed to get region for bucket, falling back to default region");
  }
  std::lock_guard lock(mu_);
  // The fallback is stored too, so after one failed lookup Get keeps using the default region for
  // this bucket until another refresh overwrites it.
  bucket_region_[bucket] = learned;
  return learned;
}

ClientPtr ClientCache::Get(const Context& ctx, const std::string& bucket) {
  std::string region;
  bool known = false;
  {
    std::lock_guard lock(mu_);
    // An empty remembered region counts as unknown and is looked up again.
    if (auto it = bucket_region_.find(bucket); it != bucket_region_.end() && !it->second.empty()) {
      region = it->second;
      known = true;
      if (auto c = region_client_.find(region); c != region_client_.end()) return c->second;
    }
  }
  if (!known) {
    region = RefreshBucketRegion(ctx, bucket);
    std::lock_guard lock(mu_);
    if (auto c = region_client_.find(region); c != region_client_.end()) return c->second;
  }
  logging::FromContext(ctx).WithField("region", region).Debug("creating client for region");
  ClientPtr made = client_factory_(region);
  bool stored = false;
  {
    std::lock_guard lock(mu_);
    // Two threads may both build a client for one region; emplace keeps the first, the later
    // thread returns that one and drops its own, and only the first reports the creation event.
    auto [it, inserted] = region_client_.emplace(region, made);
    stored = inserted;
    made = it->second;
  }
  if (stored && collector_) collector_->CollectEvent({"s3_block_adapter", "created_aws_client_" + region});
  return made;
}

}  // namespace vexmor::block::s3
