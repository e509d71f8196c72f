#pragma once
// Conversions between the stored protobuf records of partition "auth" and the in-memory records.
// The list conversions take what the key-value message iterators decoded under one registered
// pattern, so every element is of the stated message type.

#include <memory>
#include <vector>

#include "pkg/auth/crypt/crypt.h"
#include "pkg/auth/model/model.h"
#include "pkg/auth/model/model.pb.h"

namespace vexmor::auth::model {

namespace pb = ::io::quintaris::vexmor::auth::model;

Time TimeFromProto(const google::protobuf::Timestamp& ts);
void TimeToProto(Time t, google::protobuf::Timestamp* ts);

User UserFromProto(const pb::UserData& data);
pb::UserData ProtoFromUser(const User& user);
Group GroupFromProto(const pb::GroupData& data);
Policy PolicyFromProto(const pb::PolicyData& data);
pb::PolicyData ProtoFromPolicy(const Policy& policy);
Session SessionFromProto(const pb::SessionData& data);
// Decrypts the stored secret; the secret store's error when it cannot.
Result<Credential> CredentialFromProto(const crypt::SecretStore& store, const pb::CredentialData& data);

std::vector<User> ConvertUsersDataList(const MessageList& list);
std::vector<Group> ConvertGroupDataList(const MessageList& list);
std::vector<Policy> ConvertPolicyDataList(const MessageList& list);
// Fails as a whole with "credentials for <key id>: <cause>" at the first record that does not
// decrypt. Without keep_secret the clear secrets are dropped (the sealed bytes stay).
Result<std::vector<Credential>> ConvertCredDataList(const crypt::SecretStore& store, const MessageList& list,
                                                    bool keep_secret);

}  // namespace vexmor::auth::model
