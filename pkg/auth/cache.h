#pragma once
// The cache in front of the auth service's request-path lookups: credentials by access key id,
// users, a user's effective policies and external principals. Get-or-set: the caller hands a key
// and a loader; a miss runs the loader once per key however many callers wait, never stores an
// error, and keeps a value for ttl plus jitter. Nothing is removed explicitly, so a changed record
// shows once its entry expires or is evicted.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/auth/model/model.h"
#include "platform/clock/clock.h"
#include "platform/errors/errors.h"

namespace vexmor::auth {

using CredentialSetFn = std::function<Result<model::Credential>()>;
using ExternalPrincipalFn = std::function<Result<model::ExternalPrincipal>()>;
using UserSetFn = std::function<Result<model::User>()>;
using UserPoliciesSetFn = std::function<Result<std::vector<model::Policy>>()>;

// A lookup fills exactly one field, so a user found by name and by e-mail has two entries.
struct UserKey {
  std::string id{};
  std::string Username{};
  std::string ExternalID{};
  std::string Email{};
  friend bool operator==(const UserKey&, const UserKey&) = default;
};

class Cache {
 public:
  virtual ~Cache() = default;
  virtual Result<model::Credential> GetCredential(const std::string& access_key_id, const CredentialSetFn& fn) = 0;
  virtual Result<model::ExternalPrincipal> GetExternalPrincipal(const std::string& id,
                                                                const ExternalPrincipalFn& fn) = 0;
  virtual Result<model::User> GetUser(const UserKey& key, const UserSetFn& fn) = 0;
  virtual Result<std::vector<model::Policy>> GetUserPolicies(const std::string& username,
                                                             const UserPoliciesSetFn& fn) = 0;
};

// Keeps nothing: every call runs its loader and returns exactly its result.
class DummyCache final : public Cache {
 public:
  Result<model::Credential> GetCredential(const std::string&, const CredentialSetFn& fn) override { return fn(); }
  Result<model::ExternalPrincipal> GetExternalPrincipal(const std::string&, const ExternalPrincipalFn& fn) override {
    return fn();
  }
  Result<model::User> GetUser(const UserKey&, const UserSetFn& fn) override { return fn(); }
  Result<std::vector<model::Policy>> GetUserPolicies(const std::string&, const UserPoliciesSetFn& fn) override {
    return fn();
  }
};

// Four expiring caches of at most size entries each (size must be at least 1). Entries live ttl
// plus a fresh uniform jitter in [0, jitter); with ttl zero and no jitter they live until evicted.
Result<std::shared_ptr<Cache>> NewLRUCache(int64_t size, clock::Duration ttl, clock::Duration jitter,
                                           std::shared_ptr<clock::Clock> clock = clock::Real());

// What the services are built with, from the auth.cache settings.
struct CacheSettings {
  bool Enabled = false;
  int64_t Size = 0;
  clock::Duration TTL{};
  clock::Duration Jitter{};
};

}  // namespace vexmor::auth
