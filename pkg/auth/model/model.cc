/*
 * Converts auth records between their in-memory structs and stored protobuf messages, validates
 * names and policy parts, and registers the stored types with the key-value store. Reading goes
 * from a MessageList through ConvertList, or ConvertCredDataList for credentials, to a FromProto
 * function for each record. Credentials have a path of their own because reading one needs the
 * secret store and can fail. The validators return an empty Error for valid input and otherwise
 * one that carries ErrAuthValidation as a cause.
 */
#include "pkg/auth/model/model.h"

#include <algorithm>

#include "pkg/auth/model/convert.h"
#include "pkg/kv/record_types.h"
#include "pkg/kv/secondary_index.pb.h"
#include "pkg/permissions/permissions.h"

namespace vexmor::auth::model {

// Testing for presence alone would not do: UserFromProto sets Email even when none was stored,
// leaving it present but empty.
std::string User::Committer() const { return Email && !Email->empty() ? *Email : Username; }

Error ValidateAuthEntityID(std::string_view name) {
  if (name.empty()) return errors::Wrap(ErrAuthValidation, "empty name");
  if (name.find('/') != std::string_view::npos) return errors::Wrap(ErrAuthValidation, "name contains delimiter /");
  return {};
}

Error ValidateActionName(std::string_view name) {
  Error err = permissions::IsValidAction(name);
  if (!err) return {};
  // Both errors are kept as causes, so a caller can test for the general validation error or for
  // the specific one from permissions.
  return errors::WithCauses(fmt::format("{}: {}", ErrAuthValidation.Message(), err.Message()),
                            {ErrAuthValidation, err});
}

Error ValidateArn(std::string_view arn) {
  // The count includes the colon of "arn:" itself. "arn:vexmor:fs:::repository/r" has five and
  // passes; "arn:a:b:c:d" has four and fails.
  if (arn == "*" || (arn.starts_with("arn:") && std::count(arn.begin(), arn.end(), ':') >= 5)) return {};
  return errors::WithCauses(fmt::format("{}: ARN '{}'", ErrAuthValidation.Message(), arn), {ErrAuthValidation});
}

Error ValidateStatementEffect(std::string_view effect) {
  if (effect == "allow" || effect == "deny") return {};
  return errors::WithCauses(fmt::format("{}: effect '{}'", ErrAuthValidation.Message(), effect), {ErrAuthValidation});
}

Time TimeFromProto(const google::protobuf::Timestamp& ts) {
  return Time(std::chrono::seconds(ts.seconds()) + std::chrono::nanoseconds(ts.nanos()));
}

void TimeToProto(Time t, google::protobuf::Timestamp* ts) {
  auto since = t.time_since_epoch();
  // Rounds towards the past, not towards zero, so the nanosecond part is never negative, as a
  // protobuf Timestamp requires. Half a second before the epoch becomes seconds -1 and nanos
  // 500000000.
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  ts->set_seconds(secs.count());
  ts->set_nanos(static_cast<int32_t>((since - secs).count()));
}

// The optional texts are assigned from plain strings, so one that was never stored reads back as
// present and empty, not as absent.
User UserFromProto(const pb::UserData& data) {
  return User{
      .CreatedAt = TimeFromProto(data.created_at()),
      .Username = data.username(),
      .FriendlyName = data.friendly_name(),
      .Email = data.email(),
      .EncryptedPassword = data.encrypted_password(),
      .Source = data.source(),
      .ExternalID = data.external_id(),
  };
}

pb::UserData ProtoFromUser(const User& user) {
  pb::UserData data;
  TimeToProto(user.CreatedAt, data.mutable_created_at());
  data.set_username(user.Username);
  // An absent text and an empty one are stored alike, so the difference is lost once a user is
  // written.
  data.set_friendly_name(user.FriendlyName.value_or(""));
  data.set_email(user.Email.value_or(""));
  data.set_encrypted_password(user.EncryptedPassword);
  data.set_source(user.Source);
  data.set_external_id(user.ExternalID.value_or(""));
  return data;
}

Group GroupFromProto(const pb::GroupData& data) {
  // The ID is not read from a field of its own; it repeats the display name.
  return Group{.ID = data.display_name(),
               .CreatedAt = TimeFromProto(data.created_at()),
               .DisplayName = data.display_name(),
               .Description = data.description()};
}

namespace {

Statements StatementsFromProto(const google::protobuf::RepeatedPtrField<pb::StatementData>& list) {
  Statements out;
  out.reserve(list.size());
  for (const auto& s : list) {
    Statement st{.Effect = s.effect(), .Action = {s.action().begin(), s.action().end()}, .Resource = s.resource()};
    for (const auto& [op, fields] : s.condition()) {
      // Creates the operator's entry before its fields are read, so an operator stored without
      // fields still appears in the result.
      auto& inner = st.Condition[op];
      // An attribute without values is kept with an empty list instead of being dropped.
      for (const auto& [name, values] : fields.fields()) inner[name] = {values.values().begin(), values.values().end()};
    }
    out.push_back(std::move(st));
  }
  return out;
}

// Appends to out without clearing it, so the caller passes an empty field to get an exact copy of
// the list.
void ProtoFromStatements(const Statements& list, google::protobuf::RepeatedPtrField<pb::StatementData>* out) {
  for (const auto& st : list) {
    auto* s = out->Add();
    s->set_effect(st.Effect);
    for (const auto& a : st.Action) s->add_action(a);
    s->set_resource(st.Resource);
    for (const auto& [op, fields] : st.Condition) {
      auto& cond = (*s->mutable_condition())[op];
      for (const auto& [name, values] : fields) {
        // Looking the name up creates its entry, which preserves an attribute whose value list is
        // empty.
        auto& sl = (*cond.mutable_fields())[name];
        for (const auto& v : values) sl.add_values(v);
      }
    }
  }
}

}  // namespace

Policy PolicyFromProto(const pb::PolicyData& data) {
  return Policy{.CreatedAt = TimeFromProto(data.created_at()),
                .DisplayName = data.display_name(),
                .Statement = StatementsFromProto(data.statements()),
                .ACL = {.Permission = data.has_acl() ? data.acl().permission() : ""}};
}

pb::PolicyData ProtoFromPolicy(const Policy& policy) {
  pb::PolicyData data;
  TimeToProto(policy.CreatedAt, data.mutable_created_at());
  data.set_display_name(policy.DisplayName);
  ProtoFromStatements(policy.Statement, data.mutable_statements());
  // Taking the mutable ACL creates it, so a written policy has an ACL even when the permission is
  // empty, and one that was read without an ACL gains it.
  data.mutable_acl()->set_permission(policy.ACL.Permission);
  return data;
}

Session SessionFromProto(const pb::SessionData& data) {
  Session s{.ID = data.id(),
            .Subject = data.subject(),
            .Groups = {data.groups().begin(), data.groups().end()},
            .PolicyIDs = {data.policy_ids().begin(), data.policy_ids().end()},
            .Source = data.source(),
            .CreatedAt = TimeFromProto(data.created_at()),
            .ExpiresAt = TimeFromProto(data.expires_at()),
            .Metadata = std::nullopt};
  // Metadata stays absent when the stored map is empty, so a session saved with an empty map does
  // not get it back.
  if (!data.metadata().empty()) s.Metadata.emplace(data.metadata().begin(), data.metadata().end());
  return s;
}

// Decrypts first and returns the store's error unchanged, so no partly filled credential is handed
// out. The result holds both the clear secret and the sealed bytes.
Result<Credential> CredentialFromProto(const crypt::SecretStore& store, const pb::CredentialData& data) {
  auto secret = store.Decrypt(data.secret_access_key_encrypted_bytes());
  if (!secret) return Fail(secret.error());
  Credential c;
  c.Username = data.user_id();
  c.AccessKeyID = data.access_key_id();
  c.SecretAccessKey = std::move(*secret);
  c.SecretAccessKeyEncryptedBytes = data.secret_access_key_encrypted_bytes();
  c.IssuedDate = TimeFromProto(data.issued_date());
  return c;
}

namespace {

// The cast to Msg is not checked at run time. The list must hold non-null messages of exactly that
// type, so each caller has to pair its list with the right converter.
template <typename Msg, typename Out, typename Fn>
std::vector<Out> ConvertList(const MessageList& list, Fn fn) {
  std::vector<Out> out;
  out.reserve(list.size());
  for (const auto& m : list) out.push_back(fn(static_cast<const Msg&>(*m)));
  return out;
}

}  // namespace

std::vector<User> ConvertUsersDataList(const MessageList& list) {
  return ConvertList<pb::UserData, User>(list, UserFromProto);
}

std::vector<Group> ConvertGroupDataList(const MessageList& list) {
  return ConvertList<pb::GroupData, Group>(list, GroupFromProto);
}

std::vector<Policy> ConvertPolicyDataList(const MessageList& list) {
  return ConvertList<pb::PolicyData, Policy>(list, PolicyFromProto);
}

// One credential that cannot be decrypted fails the whole call, and those already converted are
// discarded. The error names the access key ID to show which record is at fault.
Result<std::vector<Credential>> ConvertCredDataList(const crypt::SecretStore& store, const MessageList& list,
                                                    bool keep_secret) {
  std::vector<Credential> out;
  out.reserve(list.size());
  for (const auto& m : list) {
    const auto& data = static_cast<const pb::CredentialData&>(*m);
    auto c = CredentialFromProto(store, data);
    if (!c) return Fail(errors::Wrapf(c.error(), "credentials for {}", data.access_key_id()));
    // The secret is decrypted even when it is not wanted, so a record sealed under another key is
    // reported whatever keep_secret says.
    if (!keep_secret) c->SecretAccessKey.clear();
    out.push_back(std::move(*c));
  }
  return out;
}

void RegisterRecordTypes(kv::RecordTypeRegistry& registry) {
  // One prototype serves the five patterns whose records are secondary index entries. Default
  // instances live as long as the program, so the registry can be given their addresses.
  const auto* index = &io::quintaris::vexmor::kv::SecondaryIndex::default_instance();
  registry.MustRegisterType("auth", "users", &pb::UserData::default_instance());
  registry.MustRegisterType("auth", "policies", &pb::PolicyData::default_instance());
  registry.MustRegisterType("auth", "groups", &pb::GroupData::default_instance());
  registry.MustRegisterType("auth", "uCredentials/*/credentials", &pb::CredentialData::default_instance());
  registry.MustRegisterType("auth", "gUsers/*/users", index);
  registry.MustRegisterType("auth", "uGroups/*/groups", index);
  registry.MustRegisterType("auth", "gPolicies/*/policies", index);
  registry.MustRegisterType("auth", "uPolicies/*/policies", index);
  registry.MustRegisterType("auth", "credentialsByKey", index);
  registry.MustRegisterType("auth", "expiredTokens", &pb::TokenData::default_instance());
  registry.MustRegisterType("auth", "sessions", &pb::SessionData::default_instance());
  // This pattern is registered with a null prototype, so it is claimed for "auth" without naming a
  // message type.
  registry.MustRegisterType("auth", "installation_metadata", nullptr);
}

}  // namespace vexmor::auth::model
