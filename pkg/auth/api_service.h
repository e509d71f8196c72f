#pragma once
// The auth service that keeps nothing of its own: every operation is one call (or, for all of a
// user's effective policies, a few paged calls) to the external auth service's REST API through
// the generated client, judged by its status code. Lookups on the request path go through the
// cache. The generated client stays behind a forward declaration, out of every includer.
//
// Secrets that the remote service returns (credential secrets) and the service token are never
// logged: log lines carry names and errors only, and the errors of the HTTP layer name no header
// values.

#include <chrono>
#include <memory>
#include <string>

#include "pkg/auth/cache.h"
#include "pkg/auth/remote_gate.h"
#include "pkg/auth/service.h"
#include "pkg/logging/logging.h"
#include "platform/clock/clock.h"
#include "platform/httpclient/http.h"

namespace vexmor::auth {

namespace apiclient {
class ClientWithResponsesInterface;
}  // namespace apiclient

struct APIAuthServiceOptions {
  // The longest one remote call may take; zero leaves only the caller's context to end it.
  std::chrono::nanoseconds Timeout{0};
  // Calls in flight at most (0: no bound), and the pause after calls in a row without an answer.
  size_t MaxInFlight = 0;
  int FailuresToPause = 3;
  std::chrono::nanoseconds Pause = std::chrono::seconds(5);
  // Sends the requests; the shared default client when null.
  std::shared_ptr<httpclient::Doer> Doer{};
  // Token times and the cache's expiry.
  std::shared_ptr<clock::Clock> Clock = clock::Real();
};

class APIAuthService final : public Service {
 public:
  APIAuthService(std::shared_ptr<apiclient::ClientWithResponsesInterface> api_client,
                 std::shared_ptr<const crypt::SecretStore> secret_store, logging::Logger logger,
                 std::shared_ptr<auth::Cache> cache, bool external_principals_enabled, bool is_advanced_auth,
                 std::chrono::nanoseconds timeout, RemoteGateOptions gate = {});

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
  // A second claim of the same id (the remote answers 400) is ErrInvalidToken.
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
  // The user is the answer's user_name, else the user whose numeric id the answer names.
  Result<model::Credential> GetCredentials(const Context& ctx, const std::string& access_key_id) override;
  Result<model::Credential> GetCredentialsForUser(const Context& ctx, const std::string& username,
                                                  const std::string& access_key_id) override;
  Result<model::ExternalPrincipal> GetExternalPrincipal(const Context& ctx, const std::string& id) override;
  Result<model::Group> GetGroup(const Context& ctx, const std::string& group) override;
  Result<model::Policy> GetPolicy(const Context& ctx, const std::string& policy) override;
  // A call that gets no answer is an internal server error (the caller answers 500).
  Result<model::User> GetUser(const Context& ctx, const std::string& username) override;
  Result<model::User> GetUserByEmail(const Context& ctx, const std::string& email) override;
  Result<model::User> GetUserByExternalID(const Context& ctx, const std::string& external_id) override;
  // id is the user's numeric id in decimal.
  Result<model::User> GetUserByID(const Context& ctx, const std::string& id) override;
  bool IsAdvancedAuth() const override { return is_advanced_auth_; }
  bool IsExternalPrincipalsEnabled(const Context&) const override {
    return is_advanced_auth_ && external_principals_enabled_;
  }
  // Amount -1: every page of 1000 through the cache, the caller's prefix and after ignored.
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

  // Asks the service to invite the address as a new user. Not part of Service.
  Error InviteUser(const Context& ctx, const std::string& email);

  // Retries the health check (expecting 204) with growing waits until timeout (zero: no limit) or
  // the end of ctx, then reads the remote version once. Nothing in the service calls it.
  Error CheckHealth(const Context& ctx, const logging::Logger& log, std::chrono::nanoseconds timeout);

  struct Call;  // the context and log fields of one remote call

 private:
  Call begin(const Context& ctx) const;
  Result<model::User> getUserByFilter(const Context& ctx, const UserKey& key, const std::string& filter_name);
  Result<std::vector<model::Policy>> allEffectivePolicies(const Context& ctx, const std::string& username);
  Error externalPrincipalsGate() const;

  const std::shared_ptr<apiclient::ClientWithResponsesInterface> api_client_;
  const std::shared_ptr<const crypt::SecretStore> secret_store_;
  const logging::Logger logger_;
  const std::shared_ptr<auth::Cache> cache_;
  const bool external_principals_enabled_;
  const bool is_advanced_auth_;
  const std::chrono::nanoseconds timeout_;
  mutable RemoteGate gate_;
};

// The service over the auth API at endpoint. An empty token is replaced by a service token signed
// with the shared secret; failures are "failed to generate auth api token: ..." and "failed to
// create auth api client: ...". Logs "initialized authorization service".
Result<std::shared_ptr<APIAuthService>> NewAPIAuthService(const std::string& endpoint, const std::string& token,
                                                          bool is_advanced_auth, bool external_principals_enabled,
                                                          std::shared_ptr<const crypt::SecretStore> secret_store,
                                                          const CacheSettings& cache, logging::Logger logger,
                                                          const APIAuthServiceOptions& options = {});

// The service token sent when none is configured: HS256 over the shared secret, subject
// "_vexmor-internal", audience ["auth-client"], valid ten years from now. Empty secret: an error.
Result<std::string> generateAuthAPIJWT(const logging::Logger& logger, const std::string& secret, clock::TimePoint now);

}  // namespace vexmor::auth
