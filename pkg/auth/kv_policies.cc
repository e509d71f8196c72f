// Policies and their attachments, effective policies, credentials and external principals of the
// key-value auth service.
#include <algorithm>
#include <map>

#include "pkg/auth/conditions.h"
#include "pkg/auth/externalidp/externalidp.h"
#include "pkg/auth/keys/keys.h"
#include "pkg/auth/kv_keys.h"
#include "pkg/auth/kv_service.h"
#include "pkg/auth/model/convert.h"
#include "pkg/kv/secondary_index.pb.h"
#include "platform/text/text.h"

namespace vexmor::auth {

using kvkeys::kPartition;
using kvkeys::Path;
using IndexRow = io::quintaris::vexmor::kv::SecondaryIndex;

namespace {

constexpr int64_t kListAllPageSize = 1000;
constexpr size_t kMinAccessKeyIDLen = 3;
// GenAccessKeyID makes ids of exactly 20 characters, so a lower limit would refuse the generated
// ones.
constexpr size_t kMaxAccessKeyIDLen = 20;
constexpr size_t kSecretBytes = 30;
constexpr std::string_view kBase32Hex = "0123456789ABCDEFGHIJKLMNOPQRSTUV";
constexpr std::string_view kExternalPrincipalPrefix = "externalPrincipal/";

// Packs five bytes at a time into a 40-bit block and reads it back as eight characters. The result
// holds no slash, so an ARN encoded this way stays a single part of a key. Empty input gives empty
// text.
std::string Base32HexEncode(std::string_view in) {
  std::string out;
  for (size_t i = 0; i < in.size(); i += 5) {
    uint64_t block = 0;
    const size_t n = std::min<size_t>(5, in.size() - i);
    for (size_t j = 0; j < 5; ++j) block = (block << 8) | (j < n ? static_cast<unsigned char>(in[i + j]) : 0);
    // Rounds up the characters needed for n bytes: one byte gives (8 + 4) / 5 = 2, four give 36 /
    // 5 = 7. The rest of the eight become '=', so the single byte 'a' is written C4======.
    const size_t chars = (n * 8 + 4) / 5;
    for (size_t j = 0; j < 8; ++j) out.push_back(j < chars ? kBase32Hex[(block >> (35 - 5 * j)) & 31] : '=');
  }
  return out;
}

// Reverses Base32HexEncode and fails on a wrong length, a character outside the alphabet or
// misplaced padding. Lower-case letters are refused, and empty input decodes to an empty string.
Result<std::string> Base32HexDecode(std::string_view in) {
  static const Error kCorrupt = errors::New("illegal base32 data");
  if (in.size() % 8 != 0) return Fail(kCorrupt);
  std::string out;
  for (size_t i = 0; i < in.size(); i += 8) {
    uint64_t block = 0;
    size_t chars = 0;
    for (size_t j = 0; j < 8; ++j) {
      const char c = in[i + j];
      size_t v = 0;
      if (c == '=') {
        if (i + 8 != in.size()) return Fail(kCorrupt);
      } else {
        if (chars != j) return Fail(kCorrupt);  // data after padding
        v = kBase32Hex.find(c);
        if (v == std::string_view::npos) return Fail(kCorrupt);
        ++chars;
      }
      block = (block << 5) | v;
    }
    size_t bytes = 0;
    // One to five bytes encode to 2, 4, 5, 7 or 8 characters; another count, such as 3 or a group
    // of padding alone, cannot come from the encoder.
    switch (chars) {
      case 8: bytes = 5; break;
      case 7: bytes = 4; break;
      case 5: bytes = 3; break;
      case 4: bytes = 2; break;
      case 2: bytes = 1; break;
      default: return Fail(kCorrupt);
    }
    // Padding left zero bits at the low end, so the wanted bytes are taken from the top: shift 32
    // for the first, 24 for the second.
    for (size_t j = 0; j < bytes; ++j) out.push_back(static_cast<char>((block >> (32 - 8 * j)) & 0xff));
  }
  return out;
}

}  // namespace

std::string ExternalPrincipalPath(std::string_view id) {
  return std::string(kExternalPrincipalPrefix) + Base32HexEncode(id);
}

Result<std::string> ExternalPrincipalDecodeFromKey(std::string_view key) {
  if (key.starts_with(kExternalPrincipalPrefix)) key.remove_prefix(kExternalPrincipalPrefix.size());
  return Base32HexDecode(key);
}

std::string ExtractUserNameFromUserPath(std::string_view path) {
  if (path.starts_with("users/")) path.remove_prefix(6);
  return std::string(path);
}

// ---- Policies. ----

Error KVAuthService::WritePolicy(const Context& ctx, const model::Policy& policy, bool update) {
  if (Error err = ValidatePolicy(policy)) return err;
  const std::string key = Path({"policies", policy.DisplayName});
  // The existence test travels with the write instead of being a separate read. An update requires
  // the record to be there and a create requires it to be absent; both fail with
  // ErrPredicateFailed, so the update flag picks the error for the caller.
  Error err = kv::SetMsgIf(ctx, *store_, kPartition, key, model::ProtoFromPolicy(policy),
                           update ? kv::Predicate(kv::ConditionalExists) : kv::Predicate());
  if (errors::Is(err, kv::ErrPredicateFailed)) return update ? ErrNotFound : ErrAlreadyExists;
  return err;
}

Result<model::Policy> KVAuthService::GetPolicy(const Context& ctx, const std::string& policy) {
  model::pb::PolicyData data;
  auto got = kv::GetMsg(ctx, *store_, kPartition, Path({"policies", policy}), &data);
  if (!got) return Fail(errors::Wrapf(got.error(), "{}", policy));
  return model::PolicyFromProto(data);
}

Result<Paged<model::Policy>> KVAuthService::ListPolicies(const Context& ctx, const model::PaginationParams& params) {
  auto page =
      ListKVPaged(ctx, model::pb::PolicyData::default_instance(), params, Path({"policies", params.Prefix}), false);
  if (!page) return Fail(page.error());
  return Paged<model::Policy>{model::ConvertPolicyDataList(page->first), page->second};
}

Error KVAuthService::DeletePolicy(const Context& ctx, const std::string& policy) {
  if (auto p = GetPolicy(ctx, policy); !p) return p.error();
  // Every user and group is visited, attached or not: deleting an absent row is a no-op.
  Error err = forEachRecord(ctx, model::pb::UserData::default_instance(), Path({"users", ""}), false,
                            [&](const kv::MessageEntry& e) {
                              const auto& user = static_cast<const model::pb::UserData&>(*e.value);
                              return DetachPolicyFromUserNoValidation(ctx, policy, user.username());
                            });
  if (err) return err;
  err = forEachRecord(ctx, model::pb::GroupData::default_instance(), Path({"groups", ""}), false,
                      [&](const kv::MessageEntry& e) {
                        const auto& group = static_cast<const model::pb::GroupData&>(*e.value);
                        return DetachPolicyFromGroupNoValidation(ctx, policy, group.display_name());
                      });
  if (err) return err;
  // The record goes last: if a detachment above fails, the policy is still found by the check at
  // the top and the whole deletion can be repeated.
  const std::string key = Path({"policies", policy});
  return errors::Wrapf(deleteKey(ctx, key), "delete policy (policyKey {})", key);
}

// ---- Attachments. ----

Error KVAuthService::AttachPolicyToUser(const Context& ctx, const std::string& policy, const std::string& username) {
  // Both ends are checked before the write, because the attachment row stores only a path and
  // cannot tell whether its target exists.
  if (auto u = GetUser(ctx, username); !u) return u.error();
  if (auto p = GetPolicy(ctx, policy); !p) return p.error();
  const std::string key = Path({"uPolicies", username, "policies", policy});
  // Attaching Dev to alice writes uPolicies/alice/policies/Dev, which points to policies/Dev. The
  // policy itself is not copied, so a later change to it shows through the attachment.
  Error err = writeIndexIfAbsent(ctx, key, Path({"policies", policy}));
  if (errors::Is(err, kv::ErrPredicateFailed)) err = ErrAlreadyExists;
  return errors::Wrapf(err, "policy attachment to user: (key {})", key);
}

Error KVAuthService::AttachPolicyToGroup(const Context& ctx, const std::string& policy, const std::string& group) {
  if (auto g = GetGroup(ctx, group); !g) return g.error();
  if (auto p = GetPolicy(ctx, policy); !p) return p.error();
  const std::string key = Path({"gPolicies", group, "policies", policy});
  Error err = writeIndexIfAbsent(ctx, key, Path({"policies", policy}));
  if (errors::Is(err, kv::ErrPredicateFailed)) err = ErrAlreadyExists;
  return errors::Wrapf(err, "policy attachment to group: (key {})", key);
}

// Skips the lookups so that DeletePolicy can call it for users who may not have the policy; the
// row key is built from the two names alone.
Error KVAuthService::DetachPolicyFromUserNoValidation(const Context& ctx, const std::string& policy,
                                                      const std::string& username) {
  const std::string key = Path({"uPolicies", username, "policies", policy});
  return errors::Wrapf(deleteKey(ctx, key), "detaching policy: (key {})", key);
}

Error KVAuthService::DetachPolicyFromGroupNoValidation(const Context& ctx, const std::string& policy,
                                                       const std::string& group) {
  const std::string key = Path({"gPolicies", group, "policies", policy});
  return errors::Wrapf(deleteKey(ctx, key), "policy detachment to group: (key {})", key);
}

// Fails when the user or the policy is unknown, but succeeds when both exist and the policy was
// not attached, since deleting an absent row is no error.
Error KVAuthService::DetachPolicyFromUser(const Context& ctx, const std::string& policy, const std::string& username) {
  if (auto u = GetUser(ctx, username); !u) return u.error();
  if (auto p = GetPolicy(ctx, policy); !p) return p.error();
  return DetachPolicyFromUserNoValidation(ctx, policy, username);
}

Error KVAuthService::DetachPolicyFromGroup(const Context& ctx, const std::string& policy, const std::string& group) {
  if (auto g = GetGroup(ctx, group); !g) return g.error();
  if (auto p = GetPolicy(ctx, policy); !p) return p.error();
  return DetachPolicyFromGroupNoValidation(ctx, policy, group);
}

Result<Paged<model::Policy>> KVAuthService::ListUserPolicies(const Context& ctx, const std::string& username,
                                                             const model::PaginationParams& params) {
  // The rows under this path are index rows, so the last argument, true, has the listing follow
  // them to the policy records; ListPolicies passes false because it lists the records directly.
  auto page = ListKVPaged(ctx, model::pb::PolicyData::default_instance(), params,
                          Path({"uPolicies", username, "policies", params.Prefix}), true);
  if (!page) return Fail(page.error());
  return Paged<model::Policy>{model::ConvertPolicyDataList(page->first), page->second};
}

Result<Paged<model::Policy>> KVAuthService::ListGroupPolicies(const Context& ctx, const std::string& group,
                                                              const model::PaginationParams& params) {
  auto page = ListKVPaged(ctx, model::pb::PolicyData::default_instance(), params,
                          Path({"gPolicies", group, "policies", params.Prefix}), true);
  if (!page) return Fail(page.error());
  return Paged<model::Policy>{model::ConvertPolicyDataList(page->first), page->second};
}

// ---- Effective policies. ----

Result<Paged<model::Policy>> KVAuthService::getEffectivePolicies(const Context& ctx, const std::string& username,
                                                                 const model::PaginationParams& params) {
  // Every authorisation without a cache comes here, so the records are decoded straight from the
  // attachment lists. One scan of the partition reads every list in turn: opening and closing a
  // scan costs more than the few rows a list holds.
  std::map<std::string, model::Policy, std::less<>> by_name;  // sorted by name, each policy once
  // Shared by the user's list and the lists of the groups. The first copy of a policy wins, and
  // the test before the insert saves converting a policy that arrives again through a group.
  auto keep = [&](const kv::MessageEntry& e) -> Error {
    const auto& data = static_cast<const model::pb::PolicyData&>(*e.value);
    if (!by_name.contains(data.display_name())) by_name.emplace(data.display_name(), model::PolicyFromProto(data));
    return {};
  };
  const std::string user_policies = Path({"uPolicies", username, "policies", ""});
  // Only a start is set, so the same iterator can be moved on to other lists; the prefix passed to
  // ForEachSecondary marks out the list to read.
  auto scan = store_->Scan(ctx, kPartition, {.key_start = user_policies, .batch_size = 0});
  if (!scan) return Fail(errors::Wrap(scan.error(), "list user policies"));
  kv::EntriesIterator& rows = **scan;
  const auto& policy_type = model::pb::PolicyData::default_instance();
  if (Error err = kv::ForEachSecondary(ctx, *store_, rows, kPartition, user_policies, policy_type, keep)) {
    return Fail(errors::Wrap(err, "list user policies"));
  }
  // Names are gathered first and their policies read afterwards, because moving rows to another
  // list inside the callback would lose the place in this one.
  std::vector<std::string> groups;
  const std::string user_groups = Path({"uGroups", username, "groups", ""});
  // uGroups/ sorts before uPolicies/, so this seek goes backwards, and the iterator has to accept
  // positions below the scan's start key.
  rows.SeekGE(user_groups);
  if (Error err =
          kv::ForEachSecondary(ctx, *store_, rows, kPartition, user_groups, model::pb::GroupData::default_instance(),
                               [&](const kv::MessageEntry& e) {
                                 groups.push_back(static_cast<const model::pb::GroupData&>(*e.value).display_name());
                                 return Error();
                               })) {
    return Fail(errors::Wrap(err, "list user groups"));
  }
  // A policy or group is attached only to a user that exists, and the user's deletion detaches
  // them first: only a user with neither is read, to tell no policies from no such user.
  // The store is asked, never the cache: what is kept of this list must not hold an expiring
  // answer of the cache for longer than the cache would.
  if (by_name.empty() && groups.empty()) {
    if (auto u = storedUser(ctx, username); !u) return Fail(u.error());
  }
  for (const auto& group : groups) {
    const std::string group_policies = Path({"gPolicies", group, "policies", ""});
    rows.SeekGE(group_policies);
    if (Error err = kv::ForEachSecondary(ctx, *store_, rows, kPartition, group_policies, policy_type, keep)) {
      return Fail(errors::Wrap(err, "list group policies"));
    }
  }

  int64_t page_size = params.Amount;
  // With -1 the page is the whole list: seven policies give a page size of 7. An Amount of 5000 or
  // -2 becomes 1000, 50 stays 50, and 0 stays 0, which the loop below reads as no limit.
  if (params.Amount == -1) {
    page_size = static_cast<int64_t>(by_name.size());
  } else if (params.Amount > kListAllPageSize || params.Amount < -1) {
    page_size = kListAllPageSize;
  }
  Paged<model::Policy> out;
  // Starts strictly after the given name, so the policy named by the previous page's token is not
  // listed twice.
  for (auto it = by_name.upper_bound(params.After); it != by_name.end(); ++it) {
    out.first.push_back(std::move(it->second));
    if (page_size != 0 && static_cast<int64_t>(out.first.size()) == page_size) {
      // Only the value was moved out above; the key is intact and serves as the token, to be
      // passed back as After.
      out.second.NextPageToken = it->first;
      break;
    }
  }
  out.second.Amount = static_cast<int64_t>(out.first.size());
  return out;
}

Result<Paged<model::Policy>> KVAuthService::ListEffectivePolicies(const Context& ctx, const std::string& username,
                                                                  const model::PaginationParams& params) {
  if (params.Amount != -1) return getEffectivePolicies(ctx, username, params);
  // The cache and the memo keep a user's whole list, by name; a listing from a later start takes
  // its tail, so that no part of a list is ever kept where an authorisation would take it whole.
  auto all = cache_->GetUserPolicies(username, [&] {
    // cache_ asks the memo when it has no answer, and the memo in turn reads the store. A failure
    // is returned as an error, not as an empty list.
    return policies_memo_.Get(username, [&]() -> Result<std::vector<model::Policy>> {
      auto page = getEffectivePolicies(ctx, username, {.Prefix = "", .After = "", .Amount = -1});
      if (!page) return Fail(page.error());
      return std::move(page->first);
    });
  });
  if (!all) return Fail(all.error());
  if (!params.After.empty()) {
    // In name order, as listed: the policies named after the start.
    all->erase(all->begin(), std::find_if(all->begin(), all->end(),
                                          [&](const model::Policy& p) { return p.DisplayName > params.After; }));
  }
  // Built anew with an empty token, since getEffectivePolicies puts a token on a page that reaches
  // its size, and here nothing follows.
  model::Paginator paginator{.Amount = static_cast<int64_t>(all->size()), .NextPageToken = ""};
  return Paged<model::Policy>{std::move(*all), paginator};
}

// ---- Credentials. ----

Result<model::Credential> KVAuthService::AddCredentials(const Context& ctx, const std::string& username,
                                                        const std::string& access_key_id,
                                                        const std::string& secret_access_key) {
  if (access_key_id.size() < kMinAccessKeyIDLen || access_key_id.size() > kMaxAccessKeyIDLen) {
    return Fail(ErrInvalidAccessKeyID);
  }
  if (secret_access_key.empty()) return Fail(ErrInvalidSecretAccessKey);
  const model::Time now = std::chrono::time_point_cast<std::chrono::nanoseconds>(clock_->Now());
  // Encrypted before the first write, so a failure here leaves no rows behind.
  auto sealed = secret_store_->Encrypt(secret_access_key);
  if (!sealed) return Fail(sealed.error());
  auto user = GetUser(ctx, username);
  if (!user) return Fail(user.error());

  const std::string record_key = Path({"uCredentials", user->Username, "credentials", access_key_id});
  const std::string index_key = Path({"credentialsByKey", access_key_id});
  // The index row claims the key id across users: the record key contains the username, so on its
  // own it would let two users hold the same id. Written first, the index may be left pointing at
  // no record if the later write fails, which a repeat by the same user repairs.
  Error err = writeIndexIfAbsent(ctx, index_key, record_key);
  if (err && !errors::Is(err, kv::ErrPredicateFailed)) {
    return Fail(errors::Wrapf(err, "save credentials (key {})", index_key));
  }
  if (err) {
    // The key id is taken; going on is right only when it is this user's (a repeat after a failure).
    IndexRow row;
    auto read = kv::GetMsg(ctx, *store_, kPartition, index_key, &row);
    if (!read) return Fail(errors::Wrapf(read.error(), "save credentials (key {})", index_key));
    // The row's path names its owner: uCredentials/alice/credentials/ID differs from bob's path,
    // so bob is refused while alice goes on.
    if (row.primary_key() != record_key) {
      return Fail(errors::Wrapf(ErrAlreadyExists, "access key {}", text::Quote(access_key_id)));
    }
  }
  model::pb::CredentialData data;
  data.set_access_key_id(access_key_id);
  data.set_secret_access_key_encrypted_bytes(*sealed);
  model::TimeToProto(now, data.mutable_issued_date());
  data.set_user_id(user->Username);
  // The empty predicate requires an absent record. That separates the two repeats: after a failed
  // write the record is missing and is stored now, after a complete one it exists and the call
  // ends in ErrAlreadyExists.
  err = kv::SetMsgIf(ctx, *store_, kPartition, record_key, data, kv::Predicate());
  if (errors::Is(err, kv::ErrPredicateFailed)) err = ErrAlreadyExists;
  if (err) return Fail(errors::Wrapf(err, "save credentials (key {})", record_key));

  model::Credential cred;
  cred.Username = user->Username;
  cred.AccessKeyID = access_key_id;
  cred.SecretAccessKey = secret_access_key;
  cred.SecretAccessKeyEncryptedBytes = std::move(*sealed);
  cred.IssuedDate = now;
  return cred;
}

Result<model::Credential> KVAuthService::CreateCredentials(const Context& ctx, const std::string& username) {
  return AddCredentials(ctx, username, keys::GenAccessKeyID(), keys::Base64StringGenerator(kSecretBytes));
}

Result<model::Credential> KVAuthService::GetCredentials(const Context& ctx, const std::string& access_key_id) {
  // Looks in the cache, then the memo, then the store, where two reads are needed: the index row
  // gives the path of the record, and that path holds the username, which the caller does not
  // supply.
  return cache_->GetCredential(access_key_id, [&] {
    return credentials_memo_.Get(access_key_id, [&]() -> Result<model::Credential> {
      IndexRow row;
      auto read = kv::GetMsg(ctx, *store_, kPartition, Path({"credentialsByKey", access_key_id}), &row);
      model::pb::CredentialData data;
      // Runs only if the index row was read, and read then carries the error of whichever step
      // failed; an index row without its record thus counts as not found too.
      if (read) read = kv::GetMsg(ctx, *store_, kPartition, row.primary_key(), &data);
      if (!read) {
        if (errors::Is(read.error(), ErrNotFound)) return Fail(errors::Wrap(read.error(), "credentials"));
        return Fail(read.error());
      }
      return model::CredentialFromProto(*secret_store_, data);
    });
  });
}

Result<model::Credential> KVAuthService::GetCredentialsForUser(const Context& ctx, const std::string& username,
                                                               const std::string& access_key_id) {
  if (auto u = GetUser(ctx, username); !u) return Fail(u.error());
  model::pb::CredentialData data;
  // Reads under the user's own path, so a key id that belongs to another user is not found.
  auto read =
      kv::GetMsg(ctx, *store_, kPartition, Path({"uCredentials", username, "credentials", access_key_id}), &data);
  if (!read) return Fail(read.error());
  auto cred = model::CredentialFromProto(*secret_store_, data);
  // The plain secret is dropped from the result; GetCredentials is the lookup that keeps it.
  if (cred) cred->SecretAccessKey.clear();
  return cred;
}

Result<Paged<model::Credential>> KVAuthService::ListUserCredentials(const Context& ctx, const std::string& username,
                                                                    const model::PaginationParams& params) {
  auto page = ListKVPaged(ctx, model::pb::CredentialData::default_instance(), params,
                          Path({"uCredentials", username, "credentials", params.Prefix}), false);
  if (!page) return Fail(page.error());
  auto creds = model::ConvertCredDataList(*secret_store_, page->first, false);
  if (!creds) return Fail(creds.error());
  return Paged<model::Credential>{std::move(*creds), page->second};
}

Error KVAuthService::deleteCredentials(const Context& ctx, const std::string& username,
                                       const std::string& access_key_id) {
  // The index row goes first. Lookups by key id start there, so the key no longer resolves in the
  // store even if the second delete fails, and the record left behind lets DeleteCredentials pass
  // its check and be repeated.
  for (const std::string& key :
       {Path({"credentialsByKey", access_key_id}), Path({"uCredentials", username, "credentials", access_key_id})}) {
    if (Error err = deleteKey(ctx, key)) return errors::Wrapf(err, "delete credentials (credentialsKey {})", key);
  }
  return {};
}

Error KVAuthService::DeleteCredentials(const Context& ctx, const std::string& username,
                                       const std::string& access_key_id) {
  // Confirms that the key belongs to this user. The index row is deleted by key id alone, so
  // without the check one user's request could remove the index of another's key.
  if (auto c = GetCredentialsForUser(ctx, username, access_key_id); !c) return c.error();
  return deleteCredentials(ctx, username, access_key_id);
}

// ---- External principals. ----

Error KVAuthService::CreateUserExternalPrincipal(const Context& ctx, const std::string& username,
                                                 const std::string& principal_id) {
  if (Error err = externalidp::VerifyAssumedRoleARN(principal_id)) {
    return errors::Wrapf(err, "verifying principal ID '{}'", principal_id);
  }
  if (auto u = GetUser(ctx, username); !u) return u.error();
  const std::string key = ExternalPrincipalPath(principal_id);
  // The key holds the principal and not the user, so a principal can be attached to one user at a
  // time; a second attachment, to the same or another user, gives ErrAlreadyExists.
  Error err = writeIndexIfAbsent(ctx, key, Path({"users", username}));
  if (errors::Is(err, kv::ErrPredicateFailed)) err = ErrAlreadyExists;
  return errors::Wrapf(err, "attach external principal to user: (key {})", key);
}

Result<model::ExternalPrincipal> KVAuthService::getExternalPrincipal(const Context& ctx, const std::string& id) {
  return cache_->GetExternalPrincipal(id, [&]() -> Result<model::ExternalPrincipal> {
    const std::string key = ExternalPrincipalPath(id);
    IndexRow row;
    auto read = kv::GetMsg(ctx, *store_, kPartition, key, &row);
    if (!read) return Fail(errors::Wrapf(read.error(), "get (key {}, id {})", key, id));
    const std::string username = ExtractUserNameFromUserPath(row.primary_key());
    // The row may name a user that is gone, so the user is looked up and a failure is returned
    // instead of a dangling owner.
    auto user = GetUser(ctx, username);
    if (!user) return Fail(errors::Wrapf(user.error(), "get attached user {}", username));
    return model::ExternalPrincipal{.ID = id, .UserID = user->Username};
  });
}

Result<model::ExternalPrincipal> KVAuthService::GetExternalPrincipal(const Context& ctx, const std::string& id) {
  auto found = getExternalPrincipal(ctx, id);
  // Only a missing principal leads to the fallback; another failure is returned as it is.
  if (found || !errors::Is(found.error(), ErrNotFound)) return found;
  // The session name follows the last slash, so cutting there turns assumed-role/Dev/alice into
  // assumed-role/Dev.
  const size_t slash = id.rfind('/');
  if (slash != std::string::npos && externalidp::IsIAMAssumedRoleWithSessionName(id)) {
    // Attached as the role without its session name.
    const std::string role = id.substr(0, slash);
    auto by_role = getExternalPrincipal(ctx, role);
    if (by_role) return by_role;
    log_.WithError(by_role.error())
        .WithField("principal_id", role)
        .Debug("external principal not found after removing session name");
    // The caller gets the error about the id it asked for; the one about the shortened role is
    // only logged.
    return found;
  }
  // Here the id has no session name to cut off, so the answer joins the expected ARN form with the
  // failed lookup.
  return Fail(WrapBoth(externalidp::ErrInvalidIAMAssumedRole, found.error()));
}

Result<Paged<model::ExternalPrincipal>> KVAuthService::ListUserExternalPrincipals(
    const Context& ctx, const std::string& username, const model::PaginationParams& params) {
  if (auto u = GetUser(ctx, username); !u) return Fail(u.error());
  const std::string target = Path({"users", username});
  std::vector<model::ExternalPrincipal> out;
  // Principal rows are not grouped by user, so the callback picks this user's rows out of the
  // listing. The ids come from the keys, since the rows hold only the user's path; hence the
  // result is built in out and page supplies just the paginator.
  auto page = ListKVPaged(ctx, IndexRow::default_instance(), params, ExternalPrincipalPath(params.Prefix), false,
                          [&](const kv::MessageEntry& entry) {
                            if (static_cast<const IndexRow&>(*entry.value).primary_key() != target) return false;
                            auto id = ExternalPrincipalDecodeFromKey(entry.key);
                            if (!id) return false;
                            out.push_back({.ID = *id, .UserID = username});
                            return true;
                          });
  if (!page) return Fail(page.error());
  return Paged<model::ExternalPrincipal>{std::move(out), page->second};
}

// Takes the exact stored id and checks no owner; the caller has to do so first.
Error KVAuthService::deleteUserExternalPrincipalNoValidation(const Context& ctx, const std::string& id) {
  const std::string key = ExternalPrincipalPath(id);
  return errors::Wrapf(deleteKey(ctx, key), "delete (externalPrincipalKey {})", key);
}

Error KVAuthService::DeleteUserExternalPrincipal(const Context& ctx, const std::string& username,
                                                 const std::string& principal_id) {
  auto found = GetExternalPrincipal(ctx, principal_id);
  if (!found) {
    return errors::Wrapf(found.error(), "delete user external principal: (userID: {}, externalPrincipalID: {})",
                         username, principal_id);
  }
  // The key does not name the user, so the owner is compared here; another user's principal is
  // reported as not found and left in place.
  if (found->UserID != username) {
    return errors::Wrapf(ErrNotFound,
                         "delete user external principal: (couldn't find externalPrincipal: {} for user with ID: {})",
                         principal_id, username);
  }
  // The row that matched: the shortened id when the lookup fell back to the role.
  return deleteUserExternalPrincipalNoValidation(ctx, found->ID);
}

}  // namespace vexmor::auth
