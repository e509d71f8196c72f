// The remote auth service: managing users, groups, policies, credentials and external principals,
// and the conversions of their records.

#include <fmt/format.h>

#include "pkg/auth/api_service_internal.h"

namespace vexmor::auth {

// The remote id wins only when it is present and not empty; otherwise the name stands in, so ID is
// never blank while the name is set. For example, an answer with Id "" and Name "dev" gives ID
// "dev" and DisplayName "dev". Without with_description the description stays nullopt even when
// the remote sent one, so callers cannot tell "not asked for" from "none".
model::Group GroupFromRemote(const api::Group& g, bool with_description) {
  model::Group group{.ID = g.Id && !g.Id->empty() ? *g.Id : g.Name,
                     .CreatedAt = FromSeconds(g.CreationDate),
                     .DisplayName = g.Name,
                     .Description = std::nullopt};
  if (with_description) group.Description = g.Description;
  return group;
}

// Flattens the optional parts of a remote policy: a missing creation date becomes model::Time{}, a
// missing ACL an empty permission, and missing statements or actions empty lists. After this
// conversion absent and empty look the same, which matters when a policy is read, changed and
// written back through PolicyToRemote.
model::Policy serializePolicyToModalPolicy(const api::Policy& p) {
  model::Policy policy{.CreatedAt = p.CreationDate ? FromSeconds(*p.CreationDate) : model::Time{},
                       .DisplayName = p.Name,
                       .Statement = {},
                       .ACL = {.Permission = p.Acl.value_or("")}};
  for (const api::Statement& s : p.Statement.value_or(std::vector<api::Statement>{})) {
    model::Statement st{.Effect = s.Effect,
                        .Action = s.Action.value_or(std::vector<std::string>{}),
                        .Resource = s.Resource,
                        .Condition = {}};
    // Both the condition and the map inside it are optional, so each is tested before it is
    // dereferenced. A statement without either ends up with an empty Condition, which
    // PolicyToRemote turns back into no condition at all.
    if (s.Condition && s.Condition->AdditionalProperties) {
      for (const auto& [op, fields] : *s.Condition->AdditionalProperties) {
        // The entry for the operator is created before the check for its fields. An operator that
        // arrives without fields is therefore kept with an empty map instead of vanishing from the
        // statement. Moving this line below the check would drop it.
        auto& by_field = st.Condition[op];
        if (!fields.AdditionalProperties) continue;
        for (const auto& [field, values] : *fields.AdditionalProperties) by_field[field] = values;
      }
    }
    policy.Statement.push_back(std::move(st));
  }
  return policy;
}

// The reverse of serializePolicyToModalPolicy, used for the body of both create and update. Time
// goes out in whole seconds, so any finer part of CreatedAt is lost. The ACL, date and statement
// list are always set, even when empty: a policy read without an ACL is written back with the ACL
// "".
api::Policy PolicyToRemote(const model::Policy& p) {
  api::Policy out{.Acl = p.ACL.Permission,
                  .CreationDate = ToSeconds(p.CreatedAt),
                  .Name = p.DisplayName,
                  .Statement = std::vector<api::Statement>{}};
  for (const model::Statement& s : p.Statement) {
    api::Statement st{.Action = s.Action, .Condition = std::nullopt, .Effect = s.Effect, .Resource = s.Resource};
    // An empty condition map is sent as an absent condition, not as an empty object. Otherwise the
    // nesting is rebuilt level by level: {"StringEquals": {"k": ["a", "b"]}} becomes one Set of
    // field "k" on the inner record, then one Set of "StringEquals" on the outer one.
    if (!s.Condition.empty()) {
      api::Statement_Condition cond;
      for (const auto& [op, fields] : s.Condition) {
        api::PolicyCondition values;
        for (const auto& [field, list] : fields) values.Set(field, list);
        // The inner record is moved only after all of its fields are set. It is declared inside
        // the loop, so fields of one operator cannot leak into the next.
        cond.Set(op, std::move(values));
      }
      st.Condition = std::move(cond);
    }
    out.Statement->push_back(std::move(st));
  }
  return out;
}

// Converts only the items and leaves the pagination to the caller, which pairs the two into a
// page. A list without Results gives an empty vector, not an error.
std::vector<model::Policy> PoliciesFromRemote(const api::PolicyList& list) {
  std::vector<model::Policy> out;
  for (const auto& p : list.Results.value_or(std::vector<api::Policy>{}))
    out.push_back(serializePolicyToModalPolicy(p));
  return out;
}

namespace {

// Serves the answers to credential creation, the ones here that carry the secret. The username
// comes from the caller's argument because the record is built for the user the call named. The
// result holds the secret in clear, so it must not reach a log field.
model::Credential CredentialWithSecret(const api::CredentialsWithSecret& c, const std::string& username) {
  model::Credential cred;
  cred.AccessKeyID = c.AccessKeyId;
  cred.SecretAccessKey = c.SecretAccessKey;
  cred.IssuedDate = FromSeconds(c.CreationDate);
  cred.Username = username;
  return cred;
}

// Used where existing credentials are read. SecretAccessKey keeps its default value, so code that
// needs the secret cannot get it from GetCredentialsForUser or ListUserCredentials.
model::Credential CredentialWithoutSecret(const api::Credentials& c, const std::string& username) {
  model::Credential cred;
  cred.AccessKeyID = c.AccessKeyId;
  cred.IssuedDate = FromSeconds(c.CreationDate);
  cred.Username = username;
  return cred;
}

// One page of a remote listing converted item by item.
template <typename Out, typename List, typename Convert>
Paged<Out> ConvertPage(const List& list, Convert convert) {
  Paged<Out> page;
  // decltype of the dereferenced optional is a reference type; decay_t strips it to the plain
  // vector type, which can then be built empty as the fallback. Missing Results thus give a page
  // with no items, and its paginator is still filled in below.
  for (const auto& item : list.Results.value_or(std::decay_t<decltype(*list.Results)>{})) {
    page.first.push_back(convert(item));
  }
  page.second = PaginatorFromRemote(list.Pagination);
  return page;
}

}  // namespace

// Needs both flags, the same condition that IsExternalPrincipalsEnabled reports. The error also
// carries ErrInvalidRequest, so callers can classify it without matching the text. Each external
// principal operation checks this first, so a disabled feature costs no remote call.
Error APIAuthService::externalPrincipalsGate() const {
  if (is_advanced_auth_ && external_principals_enabled_) return {};
  return WrapBoth(errors::New("external principals disabled"), ErrInvalidRequest);
}

Result<model::Credential> APIAuthService::AddCredentials(const Context& ctx, const std::string& username,
                                                         const std::string& access_key_id,
                                                         const std::string& secret_access_key) {
  // The Call must live until the remote call has returned: its destructor cancels the time-limited
  // context, and it holds the gate's permit. Keep it a named local, declared before the lambda
  // that uses c.ctx. The methods below follow the same pattern.
  Call c = begin(ctx);
  // Only the username goes into the log fields. The access key and the secret are passed to the
  // client inside the lambda and stay out of the debug line that Remote writes on failure.
  auto rsp = Remote(logger_, c, "failed to add credentials", {{"username", username}}, [&] {
    return api_client_->CreateCredentialsWithResponse(c.ctx, username,
                                                      {.AccessKey = access_key_id, .SecretKey = secret_access_key});
  });
  // An error here means that no answer came, or that the gate refused the call before the lambda
  // ran. An answer with an error status is not caught here, since Remote counts it as answered and
  // passes it on.
  if (!rsp) return Fail(rsp.error());
  // The status is judged here: a 409, say, got through the check above and becomes an error now.
  // The 201 and the JSON201 member belong together; changing one without the other would look for
  // the body in the wrong place.
  auto got = Body(*rsp, 201, rsp->JSON201);
  if (!got) return Fail(got.error());
  return CredentialWithSecret(*got, username);
}

// Calls the same remote operation as AddCredentials but with an empty body, so neither key is
// chosen here. The caller learns both keys from the answer.
Result<model::Credential> APIAuthService::CreateCredentials(const Context& ctx, const std::string& username) {
  Call c = begin(ctx);
  auto rsp = Remote(logger_, c, "failed to create credentials", {{"username", username}},
                    [&] { return api_client_->CreateCredentialsWithResponse(c.ctx, username, {}); });
  if (!rsp) return Fail(rsp.error());
  auto got = Body(*rsp, 201, rsp->JSON201);
  if (!got) return Fail(got.error());
  return CredentialWithSecret(*got, username);
}

// The client takes the group first and the username second, the reverse of this method. Both are
// strings, so the compiler would not notice a swap. StatusOnly folds a missing answer and a wrong
// status into one Error.
Error APIAuthService::AddUserToGroup(const Context& ctx, const std::string& username, const std::string& group) {
  Call c = begin(ctx);
  return StatusOnly(Remote(logger_, c, "failed to add user to group", {{"group", group}, {"username", username}},
                           [&] { return api_client_->AddGroupMembershipWithResponse(c.ctx, group, username); }),
                    201);
}

// Removal expects 204 where adding expects 201. The match is exact: another success code such as
// 200 is reported as an error.
Error APIAuthService::RemoveUserFromGroup(const Context& ctx, const std::string& username, const std::string& group) {
  Call c = begin(ctx);
  return StatusOnly(Remote(logger_, c, "failed to remove user from group", {{"group", group}, {"username", username}},
                           [&] { return api_client_->DeleteGroupMembershipWithResponse(c.ctx, group, username); }),
                    204);
}

// The order changes here as well: policy and group come in, group and policy go to the client.
// DetachPolicyFromGroup does the same.
Error APIAuthService::AttachPolicyToGroup(const Context& ctx, const std::string& policy, const std::string& group) {
  Call c = begin(ctx);
  return StatusOnly(Remote(logger_, c, "failed to attach policy to group", {{"policy", policy}, {"group", group}},
                           [&] { return api_client_->AttachPolicyToGroupWithResponse(c.ctx, group, policy); }),
                    201);
}

Error APIAuthService::DetachPolicyFromGroup(const Context& ctx, const std::string& policy, const std::string& group) {
  Call c = begin(ctx);
  return StatusOnly(Remote(logger_, c, "failed to detach policy from group", {{"policy", policy}, {"group", group}},
                           [&] { return api_client_->DetachPolicyFromGroupWithResponse(c.ctx, group, policy); }),
                    204);
}

// The client wants the username before the policy. The failure is logged with the username alone,
// so the debug line does not tell which policy was being attached; the same holds for detaching.
Error APIAuthService::AttachPolicyToUser(const Context& ctx, const std::string& policy, const std::string& username) {
  Call c = begin(ctx);
  return StatusOnly(Remote(logger_, c, "failed to attach policy to user", {{"username", username}},
                           [&] { return api_client_->AttachPolicyToUserWithResponse(c.ctx, username, policy); }),
                    201);
}

Error APIAuthService::DetachPolicyFromUser(const Context& ctx, const std::string& policy, const std::string& username) {
  Call c = begin(ctx);
  return StatusOnly(Remote(logger_, c, "failed to detach policy from user", {{"username", username}},
                           [&] { return api_client_->DetachPolicyFromUserWithResponse(c.ctx, username, policy); }),
                    204);
}

// The display name is sent as the id of the new group; the ID in the argument is not used. The
// returned group is built from the answer, so its ID and creation time are the remote's.
Result<model::Group> APIAuthService::CreateGroup(const Context& ctx, const model::Group& group) {
  Call c = begin(ctx);
  auto rsp = Remote(logger_, c, "failed to create group", {{"group", group.DisplayName}}, [&] {
    return api_client_->CreateGroupWithResponse(c.ctx, {.Description = group.Description, .Id = group.DisplayName});
  });
  if (!rsp) return Fail(rsp.error());
  auto got = Body(*rsp, 201, rsp->JSON201);
  if (!got) return Fail(got.error());
  return GroupFromRemote(*got, true);
}

// Returns the username found in the answer, not the argument, so a caller should go on with the
// returned value. Only the five fields below are sent; anything else set on the user is ignored.
Result<std::string> APIAuthService::CreateUser(const Context& ctx, const model::User& user) {
  Call c = begin(ctx);
  auto rsp = Remote(logger_, c, "failed to create user", {{"username", user.Username}}, [&] {
    return api_client_->CreateUserWithResponse(c.ctx, {.Email = user.Email,
                                                       .ExternalId = user.ExternalID,
                                                       .FriendlyName = user.FriendlyName,
                                                       .Source = user.Source,
                                                       .Username = user.Username});
  });
  if (!rsp) return Fail(rsp.error());
  auto got = Body(*rsp, 201, rsp->JSON201);
  if (!got) return Fail(got.error());
  return got->Username;
}

Error APIAuthService::CreateUserExternalPrincipal(const Context& ctx, const std::string& username,
                                                  const std::string& principal_id) {
  if (Error err = externalPrincipalsGate()) return err;
  Call c = begin(ctx);
  auto rsp = api_client_->CreateUserExternalPrincipalWithResponse(c.ctx, username, {.PrincipalId = principal_id});
  // StatusOnly covers both a failed call and a wrong status, so one prefix marks either failure
  // with the step it came from.
  if (Error err = StatusOnly(rsp, 201)) return errors::Wrap(err, "create principal");
  return {};
}

Error APIAuthService::DeleteUserExternalPrincipal(const Context& ctx, const std::string& username,
                                                  const std::string& principal_id) {
  if (Error err = externalPrincipalsGate()) return err;
  Call c = begin(ctx);
  auto rsp = api_client_->DeleteUserExternalPrincipalWithResponse(c.ctx, username, {.PrincipalId = principal_id});
  if (Error err = StatusOnly(rsp, 204)) return errors::Wrap(err, "delete external principal");
  return {};
}

// The principal id travels in the parameters, and the user is read from the answer. This is how a
// caller gets from an external identity to the user it belongs to.
Result<model::ExternalPrincipal> APIAuthService::GetExternalPrincipal(const Context& ctx, const std::string& id) {
  if (Error err = externalPrincipalsGate()) return Fail(err);
  Call c = begin(ctx);
  auto rsp = api_client_->GetExternalPrincipalWithResponse(c.ctx, {.PrincipalId = id});
  if (!rsp) return Fail(errors::Wrap(rsp.error(), "get external principal"));
  auto got = Body(*rsp, 200, rsp->JSON200);
  if (!got) return Fail(errors::Wrap(got.error(), "get external principal"));
  return model::ExternalPrincipal{.ID = got->Id, .UserID = got->UserId};
}

// The same prefix is put on a failed call and on a bad status or body, so only the wrapped error
// tells them apart. The user of each item is taken from that item, unlike in ListUserCredentials,
// which fills in its argument.
Result<Paged<model::ExternalPrincipal>> APIAuthService::ListUserExternalPrincipals(
    const Context& ctx, const std::string& username, const model::PaginationParams& params) {
  if (Error err = externalPrincipalsGate()) return Fail(err);
  Call c = begin(ctx);
  auto rsp = api_client_->ListUserExternalPrincipalsWithResponse(
      c.ctx, username, ListParams<api::ListUserExternalPrincipalsParams>(params));
  if (!rsp) return Fail(errors::Wrap(rsp.error(), "list user external principals"));
  auto got = Body(*rsp, 200, rsp->JSON200);
  if (!got) return Fail(errors::Wrap(got.error(), "list user external principals"));
  return ConvertPage<model::ExternalPrincipal>(
      *got, [](const api::ExternalPrincipal& p) { return model::ExternalPrincipal{.ID = p.Id, .UserID = p.UserId}; });
}

// The access key id is left out of the log fields; only the username is logged.
Error APIAuthService::DeleteCredentials(const Context& ctx, const std::string& username,
                                        const std::string& access_key_id) {
  Call c = begin(ctx);
  return StatusOnly(Remote(logger_, c, "failed to delete credentials", {{"username", username}},
                           [&] { return api_client_->DeleteCredentialsWithResponse(c.ctx, username, access_key_id); }),
                    204);
}

// Deleting is not silently repeatable: when the remote answers 404 for a group that is already
// gone, the caller gets the not-found error. The same applies to the other deletes.
Error APIAuthService::DeleteGroup(const Context& ctx, const std::string& group) {
  Call c = begin(ctx);
  return StatusOnly(Remote(logger_, c, "failed to delete group", {{"group", group}},
                           [&] { return api_client_->DeleteGroupWithResponse(c.ctx, group); }),
                    204);
}

Error APIAuthService::DeletePolicy(const Context& ctx, const std::string& policy) {
  Call c = begin(ctx);
  return StatusOnly(Remote(logger_, c, "failed to delete policy", {{"policy", policy}},
                           [&] { return api_client_->DeletePolicyWithResponse(c.ctx, policy); }),
                    204);
}

Error APIAuthService::DeleteUser(const Context& ctx, const std::string& username) {
  Call c = begin(ctx);
  return StatusOnly(Remote(logger_, c, "failed to delete user", {{"username", username}},
                           [&] { return api_client_->DeleteUserWithResponse(c.ctx, username); }),
                    204);
}

// The answer is stored under the username that was asked for, and the secret is left unset.
Result<model::Credential> APIAuthService::GetCredentialsForUser(const Context& ctx, const std::string& username,
                                                                const std::string& access_key_id) {
  Call c = begin(ctx);
  auto rsp = Remote(logger_, c, "failed to get credentials", {{"username", username}},
                    [&] { return api_client_->GetCredentialsForUserWithResponse(c.ctx, username, access_key_id); });
  if (!rsp) return Fail(rsp.error());
  auto got = Body(*rsp, 200, rsp->JSON200);
  if (!got) return Fail(got.error());
  return CredentialWithoutSecret(*got, username);
}

Result<model::Group> APIAuthService::GetGroup(const Context& ctx, const std::string& group) {
  Call c = begin(ctx);
  auto rsp = Remote(logger_, c, "failed to get group", {{"group", group}},
                    [&] { return api_client_->GetGroupWithResponse(c.ctx, group); });
  if (!rsp) return Fail(rsp.error());
  auto got = Body(*rsp, 200, rsp->JSON200);
  if (!got) return Fail(got.error());
  return GroupFromRemote(*got, true);
}

Result<model::Policy> APIAuthService::GetPolicy(const Context& ctx, const std::string& policy) {
  Call c = begin(ctx);
  auto rsp = Remote(logger_, c, "failed to get policy", {{"policy", policy}},
                    [&] { return api_client_->GetPolicyWithResponse(c.ctx, policy); });
  if (!rsp) return Fail(rsp.error());
  auto got = Body(*rsp, 200, rsp->JSON200);
  if (!got) return Fail(got.error());
  return serializePolicyToModalPolicy(*got);
}

// Has the same failure message as ListPolicies and ListUserPolicies; the group field is what tells
// the log lines apart.
Result<Paged<model::Policy>> APIAuthService::ListGroupPolicies(const Context& ctx, const std::string& group,
                                                               const model::PaginationParams& params) {
  Call c = begin(ctx);
  auto rsp = Remote(logger_, c, "failed to list policies", {{"group", group}}, [&] {
    return api_client_->ListGroupPoliciesWithResponse(c.ctx, group, ListParams<api::ListGroupPoliciesParams>(params));
  });
  if (!rsp) return Fail(rsp.error());
  auto got = Body(*rsp, 200, rsp->JSON200);
  if (!got) return Fail(got.error());
  return Paged<model::Policy>{PoliciesFromRemote(*got), PaginatorFromRemote(got->Pagination)};
}

Result<Paged<model::User>> APIAuthService::ListGroupUsers(const Context& ctx, const std::string& group,
                                                          const model::PaginationParams& params) {
  Call c = begin(ctx);
  auto rsp = Remote(logger_, c, "failed to list group users", {{"group", group}}, [&] {
    return api_client_->ListGroupMembersWithResponse(c.ctx, group, ListParams<api::ListGroupMembersParams>(params));
  });
  if (!rsp) return Fail(rsp.error());
  auto got = Body(*rsp, 200, rsp->JSON200);
  if (!got) return Fail(got.error());
  // Builds the user by hand instead of through UserFromRemote. Only the four fields below are set,
  // and the rest of the user keeps its defaults, so do not rely on a member from this list having,
  // for instance, its Source.
  return ConvertPage<model::User>(*got, [](const api::User& u) {
    return model::User{.CreatedAt = FromSeconds(u.CreationDate),
                       .Username = u.Username,
                       .FriendlyName = u.FriendlyName,
                       .Email = u.Email};
  });
}

// One remote page per call: the caller passes the paginator's position back in params to go on.
// Descriptions are included here, but not in ListUserGroups.
Result<Paged<model::Group>> APIAuthService::ListGroups(const Context& ctx, const model::PaginationParams& params) {
  Call c = begin(ctx);
  auto rsp = Remote(logger_, c, "failed to list groups", {}, [&] {
    return api_client_->ListGroupsWithResponse(c.ctx, ListParams<api::ListGroupsParams>(params));
  });
  if (!rsp) return Fail(rsp.error());
  auto got = Body(*rsp, 200, rsp->JSON200);
  if (!got) return Fail(got.error());
  return ConvertPage<model::Group>(*got, [](const api::Group& g) { return GroupFromRemote(g, true); });
}

Result<Paged<model::Policy>> APIAuthService::ListPolicies(const Context& ctx, const model::PaginationParams& params) {
  Call c = begin(ctx);
  auto rsp = Remote(logger_, c, "failed to list policies", {}, [&] {
    return api_client_->ListPoliciesWithResponse(c.ctx, ListParams<api::ListPoliciesParams>(params));
  });
  if (!rsp) return Fail(rsp.error());
  auto got = Body(*rsp, 200, rsp->JSON200);
  if (!got) return Fail(got.error());
  return Paged<model::Policy>{PoliciesFromRemote(*got), PaginatorFromRemote(got->Pagination)};
}

Result<Paged<model::Credential>> APIAuthService::ListUserCredentials(const Context& ctx, const std::string& username,
                                                                     const model::PaginationParams& params) {
  Call c = begin(ctx);
  auto rsp = Remote(logger_, c, "failed to list credentials", {{"username", username}}, [&] {
    return api_client_->ListUserCredentialsWithResponse(c.ctx, username,
                                                        ListParams<api::ListUserCredentialsParams>(params));
  });
  if (!rsp) return Fail(rsp.error());
  auto got = Body(*rsp, 200, rsp->JSON200);
  if (!got) return Fail(got.error());
  // The username is captured by reference, which is fine because ConvertPage finishes before this
  // method returns. Each credential on the page gets the same username, that of the argument.
  return ConvertPage<model::Credential>(
      *got, [&](const api::Credentials& cred) { return CredentialWithoutSecret(cred, username); });
}

Result<Paged<model::Group>> APIAuthService::ListUserGroups(const Context& ctx, const std::string& username,
                                                           const model::PaginationParams& params) {
  Call c = begin(ctx);
  auto rsp = Remote(logger_, c, "failed to list user groups", {{"username", username}}, [&] {
    return api_client_->ListUserGroupsWithResponse(c.ctx, username, ListParams<api::ListUserGroupsParams>(params));
  });
  if (!rsp) return Fail(rsp.error());
  auto got = Body(*rsp, 200, rsp->JSON200);
  if (!got) return Fail(got.error());
  // Passing false leaves the description nullopt, even if the remote supplied one. Use GetGroup or
  // ListGroups where it is needed.
  return ConvertPage<model::Group>(*got, [](const api::Group& g) { return GroupFromRemote(g, false); });
}

Result<Paged<model::Policy>> APIAuthService::ListUserPolicies(const Context& ctx, const std::string& username,
                                                              const model::PaginationParams& params) {
  Call c = begin(ctx);
  auto p = ListParams<api::ListUserPoliciesParams>(params);
  // Set explicitly so that the request does not ask for the effective policies;
  // ListEffectivePolicies is the operation for those. ListParams fills only prefix, after and
  // amount, so this has to be added to its result.
  p.Effective = false;
  auto rsp = Remote(logger_, c, "failed to list policies", {{"username", username}},
                    [&] { return api_client_->ListUserPoliciesWithResponse(c.ctx, username, p); });
  if (!rsp) return Fail(rsp.error());
  auto got = Body(*rsp, 200, rsp->JSON200);
  if (!got) return Fail(got.error());
  return Paged<model::Policy>{PoliciesFromRemote(*got), PaginatorFromRemote(got->Pagination)};
}

Result<Paged<model::User>> APIAuthService::ListUsers(const Context& ctx, const model::PaginationParams& params) {
  Call c = begin(ctx);
  auto rsp = Remote(logger_, c, "failed to list users", {}, [&] {
    return api_client_->ListUsersWithResponse(c.ctx, ListParams<api::ListUsersParams>(params));
  });
  if (!rsp) return Fail(rsp.error());
  auto got = Body(*rsp, 200, rsp->JSON200);
  if (!got) return Fail(got.error());
  // The false keeps the password out of the conversion, so users from a listing carry none.
  return ConvertPage<model::User>(*got, [](const api::User& u) { return UserFromRemote(u, false); });
}

// Only the friendly name is sent, and no updated user comes back. The log field userID holds the
// username here, not a numeric id.
Error APIAuthService::UpdateUserFriendlyName(const Context& ctx, const std::string& username,
                                             const std::string& friendly_name) {
  Call c = begin(ctx);
  return StatusOnly(Remote(logger_, c, "update user friendly name", {{"userID", username}},
                           [&] {
                             return api_client_->UpdateUserFriendlyNameWithResponse(c.ctx, username,
                                                                                    {.FriendlyName = friendly_name});
                           }),
                    204);
}

Error APIAuthService::WritePolicy(const Context& ctx, const model::Policy& policy, bool update) {
  // The name is checked before anything is converted or sent, so an invalid one is refused locally
  // and takes no permit from the gate.
  if (Error err = model::ValidateAuthEntityID(policy.DisplayName)) return err;
  // Converted once for both branches and before begin, so this work does not use up the time limit
  // of the call. The lambdas hold it by reference and run while it is still alive.
  const api::Policy body = PolicyToRemote(policy);
  Call c = begin(ctx);
  // An update names the policy as a separate argument besides the body and expects 200; a create
  // sends the name only inside the body and expects 201. There is no fallback between them:
  // updating an unknown policy or creating an existing one returns whatever error the remote's
  // status maps to, such as 404 or 409.
  if (update) {
    return StatusOnly(Remote(logger_, c, "failed to update policy", {{"policy", policy.DisplayName}},
                             [&] { return api_client_->UpdatePolicyWithResponse(c.ctx, policy.DisplayName, body); }),
                      200);
  }
  return StatusOnly(Remote(logger_, c, "failed to create policy", {{"policy", policy.DisplayName}},
                           [&] { return api_client_->CreatePolicyWithResponse(c.ctx, body); }),
                    201);
}

}  // namespace vexmor::auth
