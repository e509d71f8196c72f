#pragma once
// The auth service that keeps every record in the key-value store, partition "auth". Keys are
// literal words and names joined by "/" (names may not contain "/"):
//
//   users/<user>                                UserData
//   groups/<group>                              GroupData
//   policies/<policy>                           PolicyData
//   uCredentials/<user>/credentials/<key id>    CredentialData (secret sealed by the secret store)
//   credentialsByKey/<key id>                   index -> the uCredentials key
//   gUsers/<group>/users/<user>                 index -> users/<user>
//   uGroups/<user>/groups/<group>               index -> groups/<group>
//   gPolicies/<group>/policies/<policy>         index -> policies/<policy>
//   uPolicies/<user>/policies/<policy>          index -> policies/<policy>
//   externalPrincipal/<base32hex(id)>           index -> users/<user>
//   expiredTokens/<token id>                    TokenData
//
// Creations are writes on condition that the key is absent; updates are conditional on the value
// read. Cascading deletes are not transactional and take no lock: a failure part-way leaves what
// was done, and repeating the operation completes it.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/auth/authorize.h"
#include "pkg/auth/cache.h"
#include "pkg/auth/service.h"
#include "pkg/kv/msg.h"
#include "pkg/kv/read_memo.h"
#include "pkg/logging/logging.h"

namespace vexmor::auth {

using EntryFilter = std::function<bool(const kv::MessageEntry&)>;

class KVAuthService final : public Service, public PolicyFetcher {
 public:
  KVAuthService(std::shared_ptr<kv::Store> store, std::shared_ptr<const crypt::SecretStore> secret_store,
                std::shared_ptr<auth::Cache> cache, logging::Logger log, std::shared_ptr<clock::Clock> clock);

  // One page of the records under prefix (an index scan through the rows when secondary), after
  // params.After; page size Amount when within [0, 1000], else 1000. The token is the last
  // entry's key without the prefix, set whenever a page is full.
  Result<std::pair<model::MessageList, model::Paginator>> ListKVPaged(const Context& ctx,
                                                                      const google::protobuf::Message& type,
                                                                      const model::PaginationParams& params,
                                                                      const std::string& prefix, bool secondary,
                                                                      const EntryFilter& filter = nullptr);

  Result<model::Credential> AddCredentials(const Context& ctx, const std::string& username,
                                           const std::string& access_key_id,
                                           const std::string& secret_access_key) override;
  Error AddUserToGroup(const Context& ctx, const std::string& username, const std::string& group) override;
  Error AttachPolicyToGroup(const Context& ctx, const std::string& policy, const std::string& group) override;
  Error AttachPolicyToUser(const Context& ctx, const std::string& policy, const std::string& username) override;
  Result<AuthorizationResponse> Authorize(const Context& ctx, const AuthorizationRequest& req,
                                          const ConditionAttributes* attrs) override;
  Result<std::shared_ptr<const ::vexmor::auth::ResourceAuthorizer>> ResourceAuthorizer(
      const Context& ctx, const AuthorizationRequest& req, const ConditionAttributes* attrs,
      const std::string& action) override;
  std::shared_ptr<auth::Cache> Cache() const override { return cache_; }
  Error ClaimTokenIDOnce(const Context& ctx, const std::string& token_id, int64_t expires_at) override;
  Result<model::Credential> CreateCredentials(const Context& ctx, const std::string& username) override;
  Result<model::Group> CreateGroup(const Context& ctx, const model::Group& group) override;
  Result<std::string> CreateUser(const Context& ctx, const model::User& user) override;
  Error CreateUserExternalPrincipal(const Context& ctx, const std::string& username,
                                    const std::string& principal_id) override;
  Error DeleteCredentials(const Context& ctx, const std::string& username, const std::string& access_key_id) override;
  Error DeleteGroup(const Context& ctx, const std::string& group) override;
  Error DeletePolicy(const Context& ctx, const std::string& policy) override;
  Error DeleteUser(const Context& ctx, const std::string& username) override;
  Error DeleteUserExternalPrincipal(const Context& ctx, const std::string& username,
                                    const std::string& principal_id) override;
  Error DetachPolicyFromGroup(const Context& ctx, const std::string& policy, const std::string& group) override;
  Error DetachPolicyFromUser(const Context& ctx, const std::string& policy, const std::string& username) override;
  Result<model::Credential> GetCredentials(const Context& ctx, const std::string& access_key_id) override;
  Result<model::Credential> GetCredentialsForUser(const Context& ctx, const std::string& username,
                                                  const std::string& access_key_id) override;
  Result<model::ExternalPrincipal> GetExternalPrincipal(const Context& ctx, const std::string& id) override;
  Result<model::Group> GetGroup(const Context& ctx, const std::string& group) override;
  Result<model::Policy> GetPolicy(const Context& ctx, const std::string& policy) override;
  Result<model::User> GetUser(const Context& ctx, const std::string& username) override;
  Result<model::User> GetUserByEmail(const Context& ctx, const std::string& email) override;
  Result<model::User> GetUserByExternalID(const Context& ctx, const std::string& external_id) override;
  Result<model::User> GetUserByID(const Context& ctx, const std::string& id) override { return GetUser(ctx, id); }
  bool IsAdvancedAuth() const override { return true; }
  bool IsExternalPrincipalsEnabled(const Context&) const override { return true; }
  Result<Paged<model::Policy>> ListEffectivePolicies(const Context& ctx, const std::string& username,
                                                     const model::PaginationParams& params) override;
  Result<Paged<model::Policy>> ListGroupPolicies(const Context& ctx, const std::string& group,
                                                 const model::PaginationParams& params) override;
  Result<Paged<model::User>> ListGroupUsers(const Context& ctx, const std::string& group,
                                            const model::PaginationParams& params) override;
  Result<Paged<model::Group>> ListGroups(const Context& ctx, const model::PaginationParams& params) override;
  Result<Paged<model::Policy>> ListPolicies(const Context& ctx, const model::PaginationParams& params) override;
  Result<Paged<model::Credential>> ListUserCredentials(const Context& ctx, const std::string& username,
                                                       const model::PaginationParams& params) override;
  Result<Paged<model::ExternalPrincipal>> ListUserExternalPrincipals(const Context& ctx, const std::string& username,
                                                                     const model::PaginationParams& params) override;
  Result<Paged<model::Group>> ListUserGroups(const Context& ctx, const std::string& username,
                                             const model::PaginationParams& params) override;
  Result<Paged<model::Policy>> ListUserPolicies(const Context& ctx, const std::string& username,
                                                const model::PaginationParams& params) override;
  Result<Paged<model::User>> ListUsers(const Context& ctx, const model::PaginationParams& params) override;
  Error RemoveUserFromGroup(const Context& ctx, const std::string& username, const std::string& group) override;
  const crypt::SecretStore& SecretStore() const override { return *secret_store_; }
  Error UpdateUserFriendlyName(const Context& ctx, const std::string& username,
                               const std::string& friendly_name) override;
  Error WritePolicy(const Context& ctx, const model::Policy& policy, bool update) override;

  // Sets the user's password (bcrypt, cost 10), on condition that the record is unchanged since
  // it was read. Not part of Service.
  Error HashAndUpdatePassword(const Context& ctx, const std::string& username, const std::string& password);

  // Detaching and membership deletes without existence checks, as the cascades use them.
  Error DetachPolicyFromUserNoValidation(const Context& ctx, const std::string& policy, const std::string& username);
  Error DetachPolicyFromGroupNoValidation(const Context& ctx, const std::string& policy, const std::string& group);

 private:
  // The user's record as the store holds it now, past the cache (through the memo).
  Result<model::User> storedUser(const Context& ctx, const std::string& username);
  Result<model::User> getUserByPredicate(const Context& ctx, const UserKey& key,
                                         const std::function<bool(const model::User&)>& pred);
  Error removeUserFromGroupNoValidation(const Context& ctx, const std::string& username, const std::string& group);
  Result<Paged<model::Policy>> getEffectivePolicies(const Context& ctx, const std::string& username,
                                                    const model::PaginationParams& params);
  Error deleteCredentials(const Context& ctx, const std::string& username, const std::string& access_key_id);
  Error deleteUserExternalPrincipalNoValidation(const Context& ctx, const std::string& id);
  Result<model::ExternalPrincipal> getExternalPrincipal(const Context& ctx, const std::string& id);
  Error deleteTokens(const Context& ctx);
  // Writes an index row on condition that it is absent; ErrPredicateFailed when it exists.
  Error writeIndexIfAbsent(const Context& ctx, const std::string& key, const std::string& target);
  Error deleteKey(const Context& ctx, const std::string& key);
  // Calls visit for every record under prefix (through index rows when secondary) until it fails;
  // then the scan's own error. The scan is closed on every path.
  Error forEachRecord(const Context& ctx, const google::protobuf::Message& type, const std::string& prefix,
                      bool secondary, const std::function<Error(const kv::MessageEntry&)>& visit);

  const std::shared_ptr<kv::Store> store_;
  const std::shared_ptr<const crypt::SecretStore> secret_store_;
  const std::shared_ptr<auth::Cache> cache_;
  const logging::Logger log_;
  const std::shared_ptr<clock::Clock> clock_;  // issue dates and token expiry
  // Beneath the cache, the three look-ups of every authenticated request (the credential by access
  // key id, the user by name, the user's effective policies), kept while the store is unwritten:
  // unlike the cache they never answer with what the store no longer holds, so they need no
  // setting, and with a local store they spare each request its reads, decoding and decryption.
  kv::ReadMemo<model::Credential> credentials_memo_{*store_};
  kv::ReadMemo<model::User> users_memo_{*store_};
  // Policy lists are weighed by their length, since a user may hold a thousand policies: the memo
  // keeps this many policies in all, a few megabytes.
  static constexpr size_t kPoliciesMemoCapacity = 16384;
  struct WeighPolicies {
    size_t operator()(const std::vector<model::Policy>& policies) const { return policies.size() + 1; }
  };
  kv::ReadMemo<std::vector<model::Policy>, WeighPolicies> policies_memo_{*store_, kPoliciesMemoCapacity};
};

// Logs "initialized Auth service". With the cache enabled (and a size of at least 1) the service
// caches in expiring LRU caches; otherwise it caches nothing that could answer differently from the
// store (its read memos keep values only while the store is unwritten). Cannot fail.
std::shared_ptr<KVAuthService> NewKVAuthService(std::shared_ptr<kv::Store> store,
                                                std::shared_ptr<const crypt::SecretStore> secret_store,
                                                const CacheSettings& cache, logging::Logger log,
                                                std::shared_ptr<clock::Clock> clock = clock::Real());

// The row key of an external principal: "externalPrincipal/" and the padded, upper-case base32
// extended-hex encoding of the id; and back.
std::string ExternalPrincipalPath(std::string_view id);
Result<std::string> ExternalPrincipalDecodeFromKey(std::string_view key);
// The user name of an index target "users/<name>".
std::string ExtractUserNameFromUserPath(std::string_view path);

}  // namespace vexmor::auth
