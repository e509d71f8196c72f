/*
 * Builds the storage service clients and hands out cached ones, along with user delegation keys. A
 * container client is derived from its account's service client, and a key request goes through
 * that client too, so both paths call NewServiceClient. mu_ covers the two client maps, udc_mu_
 * the keys with their eviction order; neither is held while a delegation key is requested, so a
 * slow answer for one account blocks no other.
 */
#include "pkg/block/azure/client_cache.h"

#include <fmt/format.h>

#include "pkg/block/azure/url.h"
#include "platform/azure/identity.h"

namespace vexmor::block::azure {

namespace {

constexpr std::string_view kStorageScope = "https://storage.azure.com/.default";

}  // namespace

Result<std::shared_ptr<ServiceClient>> BuildAzureServiceClient(const params::Azure& settings,
                                                               const ServiceClientOptions& options) {
  // The domain is checked even when a test endpoint replaces the URL built from it.
  auto domain = EffectiveDomain(settings.Domain);
  if (!domain) return Fail(domain.error());
  const std::string endpoint = !settings.TestEndpointURL.empty()
                                   ? settings.TestEndpointURL
                                   : fmt::format("https://{}.{}", settings.StorageAccount, *domain);
  ServiceClientOptions opts = options;
  if (!opts.http) opts.http = httpwire::NewHTTPClient(false);
  opts.try_timeout = settings.TryTimeout;
  if (!settings.StorageAccessKey.empty()) {
    auto key = vexmor::azure::SharedKeyCredential::New(settings.StorageAccount, settings.StorageAccessKey);
    if (!key) return Fail(errors::Wrap(key.error(), "invalid credentials"));
    return std::make_shared<ServiceClient>(endpoint, *std::move(key), nullptr, opts);
  }
  auto token = vexmor::azure::NewDefaultAzureCredential(kStorageScope, opts.http);
  if (!token) return Fail(errors::Wrap(token.error(), "missing credentials"));
  return std::make_shared<ServiceClient>(endpoint, std::nullopt, *std::move(token), opts);
}

ClientCache::ClientCache(params::Azure settings, ServiceClientOptions options)
    : params_(std::move(settings)), options_(std::move(options)) {}

Result<std::shared_ptr<ServiceClient>> ClientCache::NewServiceClient(const std::string& account) {
  std::lock_guard lock(mu_);
  if (auto it = service_to_client_.find(account); it != service_to_client_.end()) return it->second;
  params::Azure settings = params_;
  if (account != settings.StorageAccount) {
    settings.StorageAccount = account;
    // An empty key sends BuildAzureServiceClient to the token credential; left in place, one
    // account's key would sign requests for another.
    settings.StorageAccessKey.clear();
  }
  auto client = BuildAzureServiceClient(settings, options_);
  if (!client) return Fail(client.error());
  service_to_client_.emplace(account, *client);
  return client;
}

Result<std::shared_ptr<ContainerClient>> ClientCache::NewContainerClient(const std::string& account,
                                                                         const std::string& container) {
  const std::string key = fmt::format("{}#{}", account, container);
  {
    // This lock ends before NewServiceClient, which takes the same non-recursive mutex; holding it
    // across the call would deadlock.
    std::lock_guard lock(mu_);
    if (auto it = container_to_client_.find(key); it != container_to_client_.end()) return it->second;
  }
  auto service = NewServiceClient(account);
  if (!service) return Fail(service.error());
  std::lock_guard lock(mu_);
  // A concurrent first call may have stored one meanwhile: every caller gets that one.
  auto [it, fresh] = container_to_client_.try_emplace(key, nullptr);
  if (fresh) it->second = (*service)->NewContainerClient(container);
  return it->second;
}

Result<vexmor::azure::UserDelegationKey> ClientCache::NewUDC(const Context& ctx, const std::string& account,
                                                             Time expiry) {
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(udc_mu_);
    if (auto it = udc_cache_.find(account); it != udc_cache_.end()) {
      if (now - it->second.stored < kUDCLifetime) return it->second.key;
      udc_order_.erase(it->second.order);
      udc_cache_.erase(it);
    }
  }
  auto service = NewServiceClient(account);
  if (!service) return Fail(service.error());
  const Time start = std::chrono::system_clock::now() - std::chrono::seconds(10);
  // The extra hour covers reuse: a key asked for at 12:00 with expiry 12:15 runs to 13:15, so a
  // caller served from the cache at 12:29 who needs it until 12:44 is still covered.
  auto key = (*service)->GetUserDelegationKey(ctx, start, expiry + std::chrono::hours(1));
  if (!key) return Fail(key.error());
  std::lock_guard lock(udc_mu_);
  // Another caller may have stored a key while the lock was free. Without this removal emplace
  // would keep the old entry and push_back would leave the account twice in the order list.
  if (auto it = udc_cache_.find(account); it != udc_cache_.end()) {
    udc_order_.erase(it->second.order);
    udc_cache_.erase(it);
  }
  while (udc_cache_.size() >= kUDCCacheSize) {
    // The map entry goes first, because its key is read from the list node that pop_front
    // destroys.
    udc_cache_.erase(udc_order_.front());
    udc_order_.pop_front();
  }
  udc_order_.push_back(account);
  udc_cache_.emplace(account, StoredKey{*key, std::chrono::steady_clock::now(), std::prev(udc_order_.end())});
  return key;
}

}  // namespace vexmor::block::azure
