#pragma once
// The adapter's clients: one service client per storage account, one container client per
// account and container, and the user delegation keys of the accounts reached with tokens. Clients
// are built on first use (a failed build is not kept, so the next call tries again) and kept for
// the adapter's life; delegation keys for 30 minutes.

#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "pkg/block/azure/client.h"
#include "pkg/block/params/azure.h"

namespace vexmor::block::azure {

inline constexpr size_t kUDCCacheSize = 5000;
inline constexpr std::chrono::minutes kUDCLifetime{30};

// The service client of settings: endpoint TestEndpointURL, or "https://account.domain"; the
// shared key when StorageAccessKey is set ("invalid credentials: ..." when it is not a key),
// otherwise the default credential chain ("missing credentials: ..."). A domain outside the
// allowed list fails with ErrInvalidAzureDomain.
Result<std::shared_ptr<ServiceClient>> BuildAzureServiceClient(const params::Azure& settings,
                                                               const ServiceClientOptions& options = {});

class ClientCache {
 public:
  // settings.Domain holds the effective domain.
  ClientCache(params::Azure settings, ServiceClientOptions options);

  const params::Azure& Params() const { return params_; }

  // The shared key serves only the configured account; every other account is reached with the
  // default credential chain.
  Result<std::shared_ptr<ServiceClient>> NewServiceClient(const std::string& account);
  Result<std::shared_ptr<ContainerClient>> NewContainerClient(const std::string& account, const std::string& container);
  // A cached delegation key of the account, or a new one valid from 10 seconds ago until one hour
  // past expiry. Concurrent first calls each ask; the last one stored stays.
  Result<vexmor::azure::UserDelegationKey> NewUDC(const Context& ctx, const std::string& account, Time expiry);

 private:
  const params::Azure params_;
  const ServiceClientOptions options_;
  std::mutex mu_;  // guards both client maps; held while a client is built, which calls no service
  std::map<std::string, std::shared_ptr<ServiceClient>> service_to_client_;
  std::map<std::string, std::shared_ptr<ContainerClient>> container_to_client_;  // "account#container"

  struct StoredKey {
    vexmor::azure::UserDelegationKey key;
    std::chrono::steady_clock::time_point stored;
    std::list<std::string>::iterator order;
  };
  std::mutex udc_mu_;
  std::map<std::string, StoredKey> udc_cache_;
  std::list<std::string> udc_order_;  // oldest first
};

}  // namespace vexmor::block::azure
