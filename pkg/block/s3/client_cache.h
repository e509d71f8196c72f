#pragma once
// One S3 client per region, and the learned region of each bucket. Both maps only grow; one lock
// guards them and is never held during a network call.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "pkg/block/s3/client.h"

namespace vexmor::block::s3 {

// The usage event sent for each client made for a new region.
struct Event {
  std::string Class;
  std::string Name;
};

// Usage statistics: receives events; a null collector drops them.
class Collector {
 public:
  virtual ~Collector() = default;
  virtual void CollectEvent(const Event& event) = 0;
};

using ClientPtr = std::shared_ptr<const Client>;
using ClientFactory = std::function<ClientPtr(const std::string& region)>;
using RegionGetter = std::function<Result<std::string>(const Context& ctx, const std::string& bucket)>;

class ClientCache {
 public:
  explicit ClientCache(std::shared_ptr<const ClientConfig> config);

  // The client for the bucket's region. Never fails: a failed region lookup falls back to the
  // configured region, which the bucket then keeps.
  ClientPtr Get(const Context& ctx, const std::string& bucket);
  ClientPtr GetDefault() const { return default_client_; }
  const std::string& DefaultRegion() const { return config_->Region; }
  const ClientConfig& Config() const { return *config_; }

  // true: learn regions from S3; false: every bucket gets the configured region.
  void DiscoverBucketRegion(bool discover);
  void SetStatsCollector(std::shared_ptr<Collector> collector) { collector_ = std::move(collector); }
  void SetClientFactory(ClientFactory factory) { client_factory_ = std::move(factory); }
  void SetS3RegionGetter(RegionGetter getter) { region_getter_ = std::move(getter); }

  Result<std::string> GetBucketRegionFromAWS(const Context& ctx, const std::string& bucket) const;
  Result<std::string> GetBucketRegionDefault(const Context& ctx, const std::string& bucket) const;

 private:
  std::string RefreshBucketRegion(const Context& ctx, const std::string& bucket);

  std::mutex mu_;
  std::map<std::string, ClientPtr> region_client_;    // guarded by mu_
  std::map<std::string, std::string> bucket_region_;  // guarded by mu_
  std::shared_ptr<const ClientConfig> config_;
  ClientPtr default_client_;
  ClientFactory client_factory_;
  RegionGetter region_getter_;
  std::shared_ptr<Collector> collector_;  // may be null
};

}  // namespace vexmor::block::s3
