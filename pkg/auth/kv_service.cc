/*
 * Serves users, groups, memberships, authorisation and one-time token ids from a single key-value
 * partition. A look-up by user name goes through the cache, then the memo, then the store, while
 * updates read the store directly because their write is conditional on what was read. Pages are
 * built by ListKVPaged, and the cascading deletes walk their rows with forEachRecord. A membership
 * is two index rows, one under the group and one under the user, so both must be written and
 * removed together. Deletes clear the dependent rows first and the record itself last.
 */
#include "pkg/auth/kv_service.h"

#include "pkg/auth/kv_keys.h"
#include "pkg/auth/model/convert.h"
#include "pkg/auth/resource_authorizer.h"
#include "pkg/kv/secondary_index.pb.h"

namespace vexmor::auth {

using kvkeys::kPartition;
using kvkeys::Path;

namespace {

// Serves both as the largest page and as the page size for a request outside the allowed range.
constexpr int64_t kMaxPageSize = 1000;

}  // namespace

// The read memos are initialised from *store_ by their default member initialisers, so store must
// not be null and store_ has to stay declared above them: members are built in declaration order,
// whatever the order of this list.
KVAuthService::KVAuthService(std::shared_ptr<kv::Store> store, std::shared_ptr<const crypt::SecretStore> secret_store,
                             std::shared_ptr<auth::Cache> cache, logging::Logger log,
                             std::shared_ptr<clock::Clock> clock)
    : store_(std::move(store)),
      secret_store_(std::move(secret_store)),
      cache_(std::move(cache)),
      log_(std::move(log)),
      clock_(std::move(clock)) {}

// Builds the service around either an LRU cache or DummyCache. The clock is passed to the LRU
// cache as a copy and only moved in the final call, since both the cache and the service need it.
std::shared_ptr<KVAuthService> NewKVAuthService(std::shared_ptr<kv::Store> store,
                                                std::shared_ptr<const crypt::SecretStore> secret_store,
                                                const CacheSettings& settings, logging::Logger log,
                                                std::shared_ptr<clock::Clock> clock) {
  log.Info("initialized Auth service");
  // Starting from DummyCache gives cache_ an object in every configuration, so look-ups can call
  // it without testing whether caching is on.
  std::shared_ptr<Cache> cache = std::make_shared<DummyCache>();
  if (settings.Enabled) {
    // An expiring cache needs room for one entry; a smaller size turns caching off rather than
    // stopping a service that cannot fail to start.
    if (auto lru = NewLRUCache(settings.Size, settings.TTL, settings.Jitter, clock)) {
      cache = *lru;
    } else {
      log.WithError(lru.error()).Warn("auth cache disabled");
    }
  }
  return std::make_shared<KVAuthService>(std::move(store), std::move(secret_store), std::move(cache), std::move(log),
                                         std::move(clock));
}

// Opens one of two iterators, then fills the page with a shared loop. The type passed in decides
// which message the entries hold, so callers must convert the list with the function for that same
// type.
Result<std::pair<model::MessageList, model::Paginator>> KVAuthService::ListKVPaged(
    const Context& ctx, const google::protobuf::Message& type, const model::PaginationParams& params,
    const std::string& prefix, bool secondary, const EntryFilter& filter) {
  // After is relative to prefix, as the returned token is, so the two are joined again here. With
  // no After the start stays empty and the scan begins at the first key under prefix.
  const std::string start = params.After.empty() ? "" : prefix + params.After;
  std::unique_ptr<kv::MessageIterator> it;
  if (secondary) {
    auto opened = kv::NewSecondaryIterator(ctx, *store_, type, kPartition, prefix, start);
    if (!opened) return Fail(errors::Wrapf(opened.error(), "scan prefix({})", prefix));
    it = *std::move(opened);
  } else {
    auto opened = kv::NewPrimaryIterator(ctx, *store_, type, kPartition, prefix, kv::options(start, false));
    if (!opened) return Fail(errors::Wrapf(opened.error(), "scan prefix({})", prefix));
    it = *std::move(opened);
  }
  // Amount 50 gives 50 and 1000 gives 1000, but 1001 and -1 both give 1000. Zero is kept as a
  // valid size and yields an empty page without a token.
  const int64_t page_size = params.Amount >= 0 && params.Amount <= kMaxPageSize ? params.Amount : kMaxPageSize;
  model::MessageList list;
  model::Paginator paginator;
  // The size test is needed for Amount 0: after the first append the list length would be 1, never
  // equal to 0, and the loop would run through the whole prefix.
  while (page_size > 0 && it->Next()) {
    const kv::MessageEntry* entry = it->Entry();
    // Rejected entries do not count towards the page, so a selective filter may read far more
    // records than it returns.
    if (filter && !filter(*entry)) continue;
    list.push_back(entry->value);
    if (static_cast<int64_t>(list.size()) == page_size) {
      // With prefix "users/al" and last key "users/alice" the token is "ice", and the next call
      // rebuilds "users/alice" from it. The token therefore only works with the same prefix. The
      // min keeps substr within the key's length, beyond which it would throw. A page that ends
      // exactly on the last record still gets a token, and the call after it returns an empty
      // page.
      paginator.NextPageToken = entry->key.substr(std::min(prefix.size(), entry->key.size()));
      break;
    }
  }
  // Next returns false both at the end and on a failure, so without this check a broken scan would
  // pass for a short last page.
  if (Error err = it->Err()) return Fail(errors::Wrap(err, "list DB"));
  paginator.Amount = static_cast<int64_t>(list.size());
  return std::make_pair(std::move(list), std::move(paginator));
}

Error KVAuthService::writeIndexIfAbsent(const Context& ctx, const std::string& key, const std::string& target) {
  io::quintaris::vexmor::kv::SecondaryIndex row;
  row.set_primary_key(target);
  // The default-constructed Predicate stands for an absent key, so an existing row is left as it
  // is.
  return kv::SetMsgIf(ctx, *store_, kPartition, key, row, kv::Predicate());
}

Error KVAuthService::deleteKey(const Context& ctx, const std::string& key) {
  return store_->Delete(ctx, kPartition, key);
}

// The entries handed to visit hold messages of the given type, or, when secondary, the records the
// index rows point to. A visitor must cast to that same type.
Error KVAuthService::forEachRecord(const Context& ctx, const google::protobuf::Message& type, const std::string& prefix,
                                   bool secondary, const std::function<Error(const kv::MessageEntry&)>& visit) {
  std::unique_ptr<kv::MessageIterator> it;
  if (secondary) {
    auto opened = kv::NewSecondaryIterator(ctx, *store_, type, kPartition, prefix, "");
    if (!opened) return opened.error();
    it = *std::move(opened);
  } else {
    auto opened = kv::NewPrimaryIterator(ctx, *store_, type, kPartition, prefix, kv::options("", false));
    if (!opened) return opened.error();
    it = *std::move(opened);
  }
  while (it->Next()) {
    // The visitor's error is returned unwrapped; deleteTokens depends on this to recognise its own
    // stop marker.
    if (Error err = visit(*it->Entry())) return err;
  }
  // The cascades rely on this result: if a scan failure were dropped, DeleteUser would go on to
  // remove the user while dependent rows remained.
  return it->Err();
}

// ---- Users. ----

Result<std::string> KVAuthService::CreateUser(const Context& ctx, const model::User& user) {
  // Checked before the name becomes part of a key, where "/" separates the parts.
  if (Error err = model::ValidateAuthEntityID(user.Username)) return Fail(err);
  const std::string key = Path({"users", user.Username});
  Error err = kv::SetMsgIf(ctx, *store_, kPartition, key, model::ProtoFromUser(user), kv::Predicate());
  // Replaced before wrapping, so that callers find ErrAlreadyExists as the cause instead of the
  // store's predicate failure.
  if (errors::Is(err, kv::ErrPredicateFailed)) err = ErrAlreadyExists;
  if (err) return Fail(errors::Wrapf(err, "save user (userKey {})", key));
  return user.Username;
}

// May answer from the cache, so the result suits look-ups and existence checks. Code that writes
// the record back must read it from the store to obtain a predicate, as UpdateUserFriendlyName
// does.
Result<model::User> KVAuthService::GetUser(const Context& ctx, const std::string& username) {
  return cache_->GetUser(UserKey{.Username = username}, [&] { return storedUser(ctx, username); });
}

Result<model::User> KVAuthService::storedUser(const Context& ctx, const std::string& username) {
  return users_memo_.Get(username, [&]() -> Result<model::User> {
    model::pb::UserData data;
    auto got = kv::GetMsg(ctx, *store_, kPartition, Path({"users", username}), &data);
    if (!got) return Fail(errors::Wrapf(got.error(), "{}", username));
    return model::UserFromProto(data);
  });
}

// There is no index by email or external id, so a cache miss scans the user records in turn and
// the first match ends the scan. The cost grows with the number of users, and an unknown value
// costs a full scan before ErrNotFound.
Result<model::User> KVAuthService::getUserByPredicate(const Context& ctx, const UserKey& key,
                                                      const std::function<bool(const model::User&)>& pred) {
  return cache_->GetUser(key, [&]() -> Result<model::User> {
    auto it = kv::NewPrimaryIterator(ctx, *store_, model::pb::UserData::default_instance(), kPartition,
                                     Path({"users", ""}), kv::options("", false));
    if (!it) return Fail(errors::Wrap(it.error(), "scan users"));
    while ((*it)->Next()) {
      // The cast is valid because the iterator was opened with UserData's default instance; change
      // the two together.
      model::User user = model::UserFromProto(static_cast<const model::pb::UserData&>(*(*it)->Entry()->value));
      if (pred(user)) return user;
    }
    if (Error err = (*it)->Err()) return Fail(err);
    return Fail(ErrNotFound);
  });
}

// The emptiness test keeps an empty email from matching the first user who has none; such a
// look-up ends in ErrNotFound once the scan is done.
Result<model::User> KVAuthService::GetUserByEmail(const Context& ctx, const std::string& email) {
  return getUserByPredicate(ctx, UserKey{.Email = email},
                            [&](const model::User& u) { return !email.empty() && u.Email == email; });
}

// Guards against an empty id in the same way as GetUserByEmail, since users without an external id
// would otherwise match.
Result<model::User> KVAuthService::GetUserByExternalID(const Context& ctx, const std::string& external_id) {
  return getUserByPredicate(ctx, UserKey{.ExternalID = external_id},
                            [&](const model::User& u) { return !external_id.empty() && u.ExternalID == external_id; });
}

// params.Prefix becomes the tail of the key prefix: "al" gives "users/al", which covers "users/al"
// and "users/alice", and an empty one gives "users/", which covers all users. Keep Prefix
// unchanged from page to page, as the token is relative to it.
Result<Paged<model::User>> KVAuthService::ListUsers(const Context& ctx, const model::PaginationParams& params) {
  auto page = ListKVPaged(ctx, model::pb::UserData::default_instance(), params, Path({"users", params.Prefix}), false);
  if (!page) return Fail(page.error());
  return Paged<model::User>{model::ConvertUsersDataList(page->first), page->second};
}

// Reads, changes one field and writes the whole record back under the predicate from the read. If
// someone else wrote in between, the write fails and nothing is retried here; the caller gets the
// error and may repeat the call.
Error KVAuthService::UpdateUserFriendlyName(const Context& ctx, const std::string& username,
                                            const std::string& friendly_name) {
  const std::string key = Path({"users", username});
  model::pb::UserData data;
  auto pred = kv::GetMsg(ctx, *store_, kPartition, key, &data);
  if (!pred) return errors::Wrapf(pred.error(), "{}", username);
  model::User user = model::UserFromProto(data);
  user.FriendlyName = friendly_name;
  return errors::Wrapf(kv::SetMsgIf(ctx, *store_, kPartition, key, model::ProtoFromUser(user), *pred),
                       "update user friendly name (userKey {})", key);
}

Error KVAuthService::HashAndUpdatePassword(const Context& ctx, const std::string& username,
                                           const std::string& password) {
  // Only rejects an unknown user, possibly from the cache. The record that gets changed is read
  // afresh below, because the conditional write needs its predicate.
  if (auto cached = GetUser(ctx, username); !cached) return cached.error();
  const std::string key = Path({"users", username});
  model::pb::UserData data;
  auto pred = kv::GetMsg(ctx, *store_, kPartition, key, &data);
  if (!pred) return errors::Wrapf(pred.error(), "{}", username);
  model::User user = model::UserFromProto(data);
  // Runs before any write, so a password that cannot be hashed leaves the stored record untouched.
  if (Error err = user.UpdatePassword(password)) return err;
  // Hashing is slow, which widens the gap between read and write; the predicate makes a change
  // made in that gap fail this call instead of being overwritten.
  return errors::Wrapf(kv::SetMsgIf(ctx, *store_, kPartition, key, model::ProtoFromUser(user), *pred),
                       "update user password (userKey {})", key);
}

// Removes policy attachments, memberships, external principals and credentials, then the user. The
// record goes last so that after a partial failure the existence check still passes and a repeat
// can carry on with what is left.
Error KVAuthService::DeleteUser(const Context& ctx, const std::string& username) {
  if (auto user = GetUser(ctx, username); !user) return user.error();
  // The scan goes through the index rows to the policies themselves, so the name to detach comes
  // from the policy record, not from the row's key.
  Error err = forEachRecord(ctx, model::pb::PolicyData::default_instance(),
                            Path({"uPolicies", username, "policies", ""}), true, [&](const kv::MessageEntry& e) {
                              const auto& policy = static_cast<const model::pb::PolicyData&>(*e.value);
                              return DetachPolicyFromUserNoValidation(ctx, policy.display_name(), username);
                            });
  if (err) return err;
  err = forEachRecord(ctx, model::pb::GroupData::default_instance(), Path({"uGroups", username, "groups", ""}), true,
                      [&](const kv::MessageEntry& e) {
                        const auto& group = static_cast<const model::pb::GroupData&>(*e.value);
                        return removeUserFromGroupNoValidation(ctx, username, group.display_name());
                      });
  if (err) return err;
  const std::string target = Path({"users", username});
  // Read as plain rows, not through the index, because the target path is what has to be compared.
  // The rows are keyed by principal and not by user, so this goes over the principals of all
  // users.
  err = forEachRecord(ctx, io::quintaris::vexmor::kv::SecondaryIndex::default_instance(),
                      Path({"externalPrincipal", ""}), false, [&](const kv::MessageEntry& e) -> Error {
                        const auto& row = static_cast<const io::quintaris::vexmor::kv::SecondaryIndex&>(*e.value);
                        // Whole paths are compared, so deleting "ann" matches "users/ann" and
                        // leaves a row for "users/anna" alone.
                        if (row.primary_key() != target) return {};
                        // The row holds only its target, so the id has to be recovered from the
                        // key. A key that does not decode stops the cascade before the user is
                        // deleted.
                        auto id = ExternalPrincipalDecodeFromKey(e.key);
                        if (!id) return id.error();
                        return deleteUserExternalPrincipalNoValidation(ctx, *id);
                      });
  if (err) return err;
  // Credentials are stored under the user's own prefix as full records, hence a primary scan here,
  // unlike the policies and groups above.
  err = forEachRecord(ctx, model::pb::CredentialData::default_instance(),
                      Path({"uCredentials", username, "credentials", ""}), false, [&](const kv::MessageEntry& e) {
                        const auto& cred = static_cast<const model::pb::CredentialData&>(*e.value);
                        return deleteCredentials(ctx, username, cred.access_key_id());
                      });
  if (err) return err;
  const std::string key = Path({"users", username});
  return errors::Wrapf(deleteKey(ctx, key), "delete user (userKey {})", key);
}

// ---- Groups. ----

Result<model::Group> KVAuthService::CreateGroup(const Context& ctx, const model::Group& group) {
  if (Error err = model::ValidateAuthEntityID(group.DisplayName)) return Fail(err);
  model::pb::GroupData data;
  model::TimeToProto(group.CreatedAt, data.mutable_created_at());
  data.set_display_name(group.DisplayName);
  // A missing description and an empty one are stored alike.
  data.set_description(group.Description.value_or(""));
  const std::string key = Path({"groups", group.DisplayName});
  Error err = kv::SetMsgIf(ctx, *store_, kPartition, key, data, kv::Predicate());
  if (errors::Is(err, kv::ErrPredicateFailed)) err = ErrAlreadyExists;
  if (err) return Fail(errors::Wrapf(err, "save group (groupKey {})", key));
  return group;
}

// Reads the store directly, with neither cache nor memo, so the group checks in the membership
// calls see its current state.
Result<model::Group> KVAuthService::GetGroup(const Context& ctx, const std::string& group) {
  model::pb::GroupData data;
  auto got = kv::GetMsg(ctx, *store_, kPartition, Path({"groups", group}), &data);
  if (!got) return Fail(errors::Wrapf(got.error(), "{}", group));
  return model::GroupFromProto(data);
}

Result<Paged<model::Group>> KVAuthService::ListGroups(const Context& ctx, const model::PaginationParams& params) {
  auto page =
      ListKVPaged(ctx, model::pb::GroupData::default_instance(), params, Path({"groups", params.Prefix}), false);
  if (!page) return Fail(page.error());
  return Paged<model::Group>{model::ConvertGroupDataList(page->first), page->second};
}

// Removes the memberships and policy attachments before the group, for the same reason as in
// DeleteUser: a repeat has to get past the existence check to finish the work.
Error KVAuthService::DeleteGroup(const Context& ctx, const std::string& group) {
  if (auto g = GetGroup(ctx, group); !g) return g.error();
  // Walks the group side of the memberships; each visit deletes both rows of one, so the user's
  // own list of groups loses the entry too.
  Error err = forEachRecord(ctx, model::pb::UserData::default_instance(), Path({"gUsers", group, "users", ""}), true,
                            [&](const kv::MessageEntry& e) {
                              const auto& user = static_cast<const model::pb::UserData&>(*e.value);
                              return removeUserFromGroupNoValidation(ctx, user.username(), group);
                            });
  if (err) return err;
  err = forEachRecord(ctx, model::pb::PolicyData::default_instance(), Path({"gPolicies", group, "policies", ""}), true,
                      [&](const kv::MessageEntry& e) {
                        const auto& policy = static_cast<const model::pb::PolicyData&>(*e.value);
                        return DetachPolicyFromGroupNoValidation(ctx, policy.display_name(), group);
                      });
  if (err) return err;
  const std::string key = Path({"groups", group});
  return errors::Wrapf(deleteKey(ctx, key), "delete group (groupKey {})", key);
}

// ---- Memberships. ----

Error KVAuthService::AddUserToGroup(const Context& ctx, const std::string& username, const std::string& group) {
  if (auto u = GetUser(ctx, username); !u) return u.error();
  if (auto g = GetGroup(ctx, group); !g) return g.error();
  const std::string group_side = Path({"gUsers", group, "users", username});
  Error err = writeIndexIfAbsent(ctx, group_side, Path({"users", username}));
  // Reflects the group side alone. If that row exists but the user side is missing, the call adds
  // the missing row and still returns ErrAlreadyExists.
  const bool existed = errors::Is(err, kv::ErrPredicateFailed);
  if (err && !existed) return errors::Wrapf(err, "add user to group: (key {})", group_side);
  // Also when the group side existed: a repeat completes a membership that a failure left half-written.
  const std::string user_side = Path({"uGroups", username, "groups", group});
  err = writeIndexIfAbsent(ctx, user_side, Path({"groups", group}));
  // An existing user-side row is no failure: the membership is complete either way.
  if (err && !errors::Is(err, kv::ErrPredicateFailed)) {
    return errors::Wrapf(err, "add user to group: (key {})", user_side);
  }
  return existed ? ErrAlreadyExists : Error();
}

// Removes both index rows of a membership, since ListUserGroups reads one and ListGroupUsers the
// other. It looks up neither the user nor the group, so a cascade does not repeat that check for
// each row.
Error KVAuthService::removeUserFromGroupNoValidation(const Context& ctx, const std::string& username,
                                                     const std::string& group) {
  for (const std::string& key :
       {Path({"uGroups", username, "groups", group}), Path({"gUsers", group, "users", username})}) {
    if (Error err = deleteKey(ctx, key)) return errors::Wrapf(err, "remove user from group: (key {})", key);
  }
  return {};
}

Error KVAuthService::RemoveUserFromGroup(const Context& ctx, const std::string& username, const std::string& group) {
  if (auto u = GetUser(ctx, username); !u) return u.error();
  if (auto g = GetGroup(ctx, group); !g) return g.error();
  return removeUserFromGroupNoValidation(ctx, username, group);
}

// The user is checked first so that an unknown name gives an error instead of an empty page. The
// scan runs over uGroups rows and returns the groups they point to; params.Prefix narrows it by
// group name.
Result<Paged<model::Group>> KVAuthService::ListUserGroups(const Context& ctx, const std::string& username,
                                                          const model::PaginationParams& params) {
  if (auto u = GetUser(ctx, username); !u) return Fail(u.error());
  auto page = ListKVPaged(ctx, model::pb::GroupData::default_instance(), params,
                          Path({"uGroups", username, "groups", params.Prefix}), true);
  if (!page) return Fail(page.error());
  return Paged<model::Group>{model::ConvertGroupDataList(page->first), page->second};
}

// The mirror of ListUserGroups, over the gUsers rows.
Result<Paged<model::User>> KVAuthService::ListGroupUsers(const Context& ctx, const std::string& group,
                                                         const model::PaginationParams& params) {
  if (auto g = GetGroup(ctx, group); !g) return Fail(g.error());
  auto page = ListKVPaged(ctx, model::pb::UserData::default_instance(), params,
                          Path({"gUsers", group, "users", params.Prefix}), true);
  if (!page) return Fail(page.error());
  return Paged<model::User>{model::ConvertUsersDataList(page->first), page->second};
}

// ---- Authorisation and token ids. ----

Result<AuthorizationResponse> KVAuthService::Authorize(const Context& ctx, const AuthorizationRequest& req,
                                                       const ConditionAttributes* attrs) {
  return KVAuthorize(ctx, *this, log_, req, attrs);
}

// The return type is spelled out from the global namespace because inside the class the plain name
// ResourceAuthorizer means this method.
Result<std::shared_ptr<const ::vexmor::auth::ResourceAuthorizer>> KVAuthService::ResourceAuthorizer(
    const Context& ctx, const AuthorizationRequest& req, const ConditionAttributes* attrs, const std::string& action) {
  // The policies are fetched once, for this request, and then moved into the authorizer; a failed
  // fetch returns before one is built.
  auto policies = policiesForAuthorize(ctx, *this, log_, req);
  if (!policies) return Fail(policies.error());
  return newResourceAuthorizer(ctx, req, attrs, action, std::move(*policies));
}

// The conditional write is the claim: of several callers with the same id one succeeds and the
// others get ErrInvalidToken, with no separate read that could race. expires_at is in whole
// seconds.
Error KVAuthService::ClaimTokenIDOnce(const Context& ctx, const std::string& token_id, int64_t expires_at) {
  model::pb::TokenData data;
  data.set_token_id(token_id);
  data.mutable_expired_at()->set_seconds(expires_at);
  Error err = kv::SetMsgIf(ctx, *store_, kPartition, Path({"expiredTokens", token_id}), data, kv::Predicate());
  if (errors::Is(err, kv::ErrPredicateFailed)) return ErrInvalidToken;
  if (err) return err;
  // The claim already stands at this point, so a failed clean-up is only logged; returning it
  // would make a successful claim look like a failure.
  if (Error prune = deleteTokens(ctx)) log_.WithError(prune).Error("Failed to delete expired tokens");
  return {};
}

// Deletes expired rows from the start of the key order and stops at the first unexpired one, so a
// prune need not read the whole list. With now at 100 and expiries 90, 100, 130, 95 in key order,
// the first two are deleted, 130 stops the scan, and 95 waits for a later call.
Error KVAuthService::deleteTokens(const Context& ctx) {
  const model::Time now = std::chrono::time_point_cast<std::chrono::nanoseconds>(clock_->Now());
  // Ids sort in issue order: the first unexpired one ends the leading run of expired ones.
  static const Error kStop = errors::New("unexpired token reached");
  Error err =
      forEachRecord(ctx, model::pb::TokenData::default_instance(), Path({"expiredTokens", ""}), false,
                    [&](const kv::MessageEntry& e) -> Error {
                      const auto& token = static_cast<const model::pb::TokenData&>(*e.value);
                      if (model::TimeFromProto(token.expired_at()) > now) return kStop;
                      return errors::Wrap(deleteKey(ctx, Path({"expiredTokens", token.token_id()})), "deleting token");
                    });
  // Reaching an unexpired token is the normal way to finish, so the marker is turned into success;
  // real scan or delete errors pass through.
  return err.SameAs(kStop) ? Error() : err;
}

}  // namespace vexmor::auth
