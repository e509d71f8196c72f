/*
 * Keeps the results of auth lookups in four separate in-memory caches, one for each kind of value.
 * Each getter passes its key and the caller's loading function to GetOrSet, so the function
 * supplies what the cache does not hold. NewLRUCache builds all four with the same size, time to
 * live, jitter function and clock.
 */
#include "pkg/auth/cache.h"

#include "pkg/cache/cache.h"

namespace vexmor::auth {
namespace {

struct UserKeyHash {
  size_t operator()(const UserKey& k) const {
    std::hash<std::string> h;
    size_t seed = h(k.id);
    // Multiplying by 31 at each step makes the order count, so the same text as Username or as
    // Email normally hashes differently. Equal keys must hash equally, so mix in only fields that
    // the equality of UserKey compares.
    for (const std::string* s : {&k.Username, &k.ExternalID, &k.Email}) seed = seed * 31 + h(*s);
    return seed;
  }
};

template <typename K, typename V, typename Hash = std::hash<K>>
using Expiring = std::shared_ptr<cache::GetSetCache<K, V, Hash>>;

class LRUCache final : public Cache {
 public:
  LRUCache(Expiring<std::string, model::Credential> credentials, Expiring<UserKey, model::User, UserKeyHash> users,
           Expiring<std::string, std::vector<model::Policy>> policies,
           Expiring<std::string, model::ExternalPrincipal> principals)
      : credentialsCache_(std::move(credentials)),
        userCache_(std::move(users)),
        policyCache_(std::move(policies)),
        externalPrincipalCache_(std::move(principals)) {}

  Result<model::Credential> GetCredential(const std::string& access_key_id, const CredentialSetFn& fn) override {
    return credentialsCache_->GetOrSet(access_key_id, fn);
  }
  Result<model::ExternalPrincipal> GetExternalPrincipal(const std::string& id, const ExternalPrincipalFn& fn) override {
    return externalPrincipalCache_->GetOrSet(id, fn);
  }
  Result<model::User> GetUser(const UserKey& key, const UserSetFn& fn) override {
    return userCache_->GetOrSet(key, fn);
  }
  Result<std::vector<model::Policy>> GetUserPolicies(const std::string& username,
                                                     const UserPoliciesSetFn& fn) override {
    return policyCache_->GetOrSet(username, fn);
  }

 private:
  // const fixes which cache each pointer refers to, not the contents, which the getters still
  // fill.
  const Expiring<std::string, model::Credential> credentialsCache_;
  const Expiring<UserKey, model::User, UserKeyHash> userCache_;
  const Expiring<std::string, std::vector<model::Policy>> policyCache_;
  const Expiring<std::string, model::ExternalPrincipal> externalPrincipalCache_;
};

template <typename K, typename V, typename Hash = std::hash<K>>
Result<Expiring<K, V, Hash>> Make(int64_t size, clock::Duration ttl, const cache::JitterFn& jitter,
                                  const std::shared_ptr<clock::Clock>& clock) {
  return cache::NewCacheWithEviction<K, V, Hash>(size, ttl, jitter, nullptr, clock);
}

}  // namespace

Result<std::shared_ptr<Cache>> NewLRUCache(int64_t size, clock::Duration ttl, clock::Duration jitter,
                                           std::shared_ptr<clock::Clock> clock) {
  cache::JitterFn jitter_fn = cache::NewJitterFn(jitter);
  // size limits each cache by itself: 100 allows up to 400 entries over the four.
  auto credentials = Make<std::string, model::Credential>(size, ttl, jitter_fn, clock);
  // All four receive the same arguments, so an argument the cache rejects surfaces here with its
  // own error; the three checked together below report one general message.
  if (!credentials) return Fail(credentials.error());
  auto users = Make<UserKey, model::User, UserKeyHash>(size, ttl, jitter_fn, clock);
  auto policies = Make<std::string, std::vector<model::Policy>>(size, ttl, jitter_fn, clock);
  auto principals = Make<std::string, model::ExternalPrincipal>(size, ttl, jitter_fn, clock);
  if (!users || !policies || !principals) return Fail(errors::New("new auth cache"));
  return std::make_shared<LRUCache>(*credentials, *users, *policies, *principals);
}

}  // namespace vexmor::auth
