#pragma once
// The auth service: users, groups, policies, credentials and external principals, claims of
// login-token ids, and authorisation decisions. One Service is built at start-up and shared by
// every request handler, so every operation may run concurrently with any other.
//
// "Name" below is a record's key name: a user's Username, a group's ID (its DisplayName), a
// policy's DisplayName. Lookups of a missing user, group, policy, credential or external principal
// fail with the not-found value (kv::ErrKeyNotFound), possibly wrapped; creations of something that
// exists with ErrAlreadyExists. No operation returns a partial result with an error.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pkg/auth/cache.h"
#include "pkg/auth/crypt/crypt.h"
#include "pkg/auth/errors.h"
#include "pkg/auth/model/model.h"
#include "pkg/permissions/permissions.h"
#include "platform/context/context.h"

namespace vexmor::auth {

template <typename T>
using Paged = std::pair<std::vector<T>, model::Paginator>;

// A source of request attributes for policy conditions. Get answers ErrAttributeNotFound for a
// name it does not know. Must allow concurrent Get when shared between evaluations.
class ConditionAttributes {
 public:
  virtual ~ConditionAttributes() = default;
  virtual Result<std::string> Get(std::string_view name) const = 0;
};

struct AuthorizationRequest {
  std::string Username{};
  // The session whose policies apply instead of the user's own; null for plain users.
  std::shared_ptr<const model::Session> Session{};
  permissions::Node RequiredPermissions{};
  // The caller's address as text; may be empty. Conditions see it as "SourceIp".
  std::string ClientIP{};
};

// Allowed, or refused with Error set (ErrInsufficientPermissions, possibly wrapped).
struct AuthorizationResponse {
  bool Allowed = false;
  ::vexmor::Error Error{};
};

class Authenticator {
 public:
  virtual ~Authenticator() = default;
  // The user name that owns the access key, when the secret is right.
  virtual Result<std::string> AuthenticateUser(const Context& ctx, const std::string& access_key_id,
                                               const std::string& secret_access_key) = 0;
};

class Credentialler {
 public:
  virtual ~Credentialler() = default;
  // The credential with its secret in clear.
  virtual Result<model::Credential> GetCredentials(const Context& ctx, const std::string& access_key_id) = 0;
};

// Answers many questions about one action for one user from the policies read once at creation.
// Immutable: its questions may be asked from several threads at once.
class ResourceAuthorizer {
 public:
  virtual ~ResourceAuthorizer() = default;
  virtual bool AdmitsAllResources() const = 0;
  // Verdict(resources) == CheckAllowed.
  virtual bool Allowed(const std::vector<std::string>& resources) const = 0;
  // Whether a deny statement for the action reaches the repository (conditions not consulted).
  virtual bool HasDenyScopedToRepo(const std::string& repository) const = 0;
  // Whether an allow statement for the action reaches the repository (conditions not consulted).
  virtual bool ScopedToRepo(const std::string& repository) const = 0;
  // The action on any of the resources: a leaf for one, an OR of leaves for several; none is
  // CheckNeutral (a CheckResult value).
  virtual int Verdict(const std::vector<std::string>& resources) const = 0;
};

class Authorizer {
 public:
  virtual ~Authorizer() = default;
  // An error only when the policies that apply could not be read; a refusal is a response whose
  // Error is set. attrs may be null; "SourceIp" always comes from the request.
  virtual Result<AuthorizationResponse> Authorize(const Context& ctx, const AuthorizationRequest& req,
                                                  const ConditionAttributes* attrs) = 0;
  // One authorizer for the action, over the request's policies; ErrInsufficientPermissions when no
  // statement allows the action at all. attrs (may be null) must outlive the authorizer.
  virtual Result<std::shared_ptr<const ::vexmor::auth::ResourceAuthorizer>> ResourceAuthorizer(
      const Context& ctx, const AuthorizationRequest& req, const ConditionAttributes* attrs,
      const std::string& action) = 0;
};

class Service : public Credentialler, public Authorizer {
 public:
  // Stores the key pair for an existing user; the result carries the secret in clear.
  virtual Result<model::Credential> AddCredentials(const Context& ctx, const std::string& username,
                                                   const std::string& access_key_id,
                                                   const std::string& secret_access_key) = 0;
  virtual Error AddUserToGroup(const Context& ctx, const std::string& username, const std::string& group) = 0;
  virtual Error AttachPolicyToGroup(const Context& ctx, const std::string& policy, const std::string& group) = 0;
  virtual Error AttachPolicyToUser(const Context& ctx, const std::string& policy, const std::string& username) = 0;
  virtual std::shared_ptr<auth::Cache> Cache() const = 0;
  // Succeeds once per token id; a second claim fails with ErrInvalidToken.
  virtual Error ClaimTokenIDOnce(const Context& ctx, const std::string& token_id, int64_t expires_at) = 0;
  virtual Result<model::Credential> CreateCredentials(const Context& ctx, const std::string& username) = 0;
  virtual Result<model::Group> CreateGroup(const Context& ctx, const model::Group& group) = 0;
  // The new user's name.
  virtual Result<std::string> CreateUser(const Context& ctx, const model::User& user) = 0;
  virtual Error CreateUserExternalPrincipal(const Context& ctx, const std::string& username,
                                            const std::string& principal_id) = 0;
  virtual Error DeleteCredentials(const Context& ctx, const std::string& username,
                                  const std::string& access_key_id) = 0;
  virtual Error DeleteGroup(const Context& ctx, const std::string& group) = 0;
  virtual Error DeletePolicy(const Context& ctx, const std::string& policy) = 0;
  virtual Error DeleteUser(const Context& ctx, const std::string& username) = 0;
  virtual Error DeleteUserExternalPrincipal(const Context& ctx, const std::string& username,
                                            const std::string& principal_id) = 0;
  virtual Error DetachPolicyFromGroup(const Context& ctx, const std::string& policy, const std::string& group) = 0;
  virtual Error DetachPolicyFromUser(const Context& ctx, const std::string& policy, const std::string& username) = 0;
  // Without the secret.
  virtual Result<model::Credential> GetCredentialsForUser(const Context& ctx, const std::string& username,
                                                          const std::string& access_key_id) = 0;
  virtual Result<model::ExternalPrincipal> GetExternalPrincipal(const Context& ctx, const std::string& id) = 0;
  virtual Result<model::Group> GetGroup(const Context& ctx, const std::string& group) = 0;
  virtual Result<model::Policy> GetPolicy(const Context& ctx, const std::string& policy) = 0;
  virtual Result<model::User> GetUser(const Context& ctx, const std::string& username) = 0;
  virtual Result<model::User> GetUserByEmail(const Context& ctx, const std::string& email) = 0;
  virtual Result<model::User> GetUserByExternalID(const Context& ctx, const std::string& external_id) = 0;
  virtual Result<model::User> GetUserByID(const Context& ctx, const std::string& id) = 0;
  virtual bool IsAdvancedAuth() const = 0;
  virtual bool IsExternalPrincipalsEnabled(const Context& ctx) const = 0;
  // Policies attached to the user and the user's groups, each once, in name order. Amount -1
  // returns all of them (through the cache).
  virtual Result<Paged<model::Policy>> ListEffectivePolicies(const Context& ctx, const std::string& username,
                                                             const model::PaginationParams& params) = 0;
  virtual Result<Paged<model::Policy>> ListGroupPolicies(const Context& ctx, const std::string& group,
                                                         const model::PaginationParams& params) = 0;
  virtual Result<Paged<model::User>> ListGroupUsers(const Context& ctx, const std::string& group,
                                                    const model::PaginationParams& params) = 0;
  virtual Result<Paged<model::Group>> ListGroups(const Context& ctx, const model::PaginationParams& params) = 0;
  virtual Result<Paged<model::Policy>> ListPolicies(const Context& ctx, const model::PaginationParams& params) = 0;
  virtual Result<Paged<model::Credential>> ListUserCredentials(const Context& ctx, const std::string& username,
                                                               const model::PaginationParams& params) = 0;
  virtual Result<Paged<model::ExternalPrincipal>> ListUserExternalPrincipals(const Context& ctx,
                                                                             const std::string& username,
                                                                             const model::PaginationParams& params) = 0;
  virtual Result<Paged<model::Group>> ListUserGroups(const Context& ctx, const std::string& username,
                                                     const model::PaginationParams& params) = 0;
  // Only the policies attached to the user directly.
  virtual Result<Paged<model::Policy>> ListUserPolicies(const Context& ctx, const std::string& username,
                                                        const model::PaginationParams& params) = 0;
  virtual Result<Paged<model::User>> ListUsers(const Context& ctx, const model::PaginationParams& params) = 0;
  virtual Error RemoveUserFromGroup(const Context& ctx, const std::string& username, const std::string& group) = 0;
  virtual const crypt::SecretStore& SecretStore() const = 0;
  virtual Error UpdateUserFriendlyName(const Context& ctx, const std::string& username,
                                       const std::string& friendly_name) = 0;
  // Validates the policy; creating a taken name gives ErrAlreadyExists, updating a missing one
  // the not-found value.
  virtual Error WritePolicy(const Context& ctx, const model::Policy& policy, bool update) = 0;
};

}  // namespace vexmor::auth
