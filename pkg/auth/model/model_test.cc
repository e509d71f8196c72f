/*
 * Tests the conversions, validators, type registration and password hashing of the auth model.
 * Most conversion tests start from a struct or a message, send it through the protobuf form and
 * compare what comes back, which exposes where the two forms differ, as with absent texts.
 * Credential tests use two secret stores with different keys to produce a record that cannot be
 * opened. An Error tests true when it holds a failure, so EXPECT_FALSE on a call that returns one
 * means success.
 */
#include "pkg/auth/model/model.h"

#include <gtest/gtest.h>

#include "pkg/auth/model/convert.h"
#include "pkg/kv/record_types.h"
#include "pkg/kv/store.h"

namespace vexmor::auth::model {
namespace {

TEST(UserConversion, OptionalTextsReadBackPresentAndCommitterPrefersEmail) {
  // The uneven nanosecond part, 123456789, shows that splitting the time into seconds and
  // nanoseconds loses nothing.
  User u{.CreatedAt = Time(std::chrono::nanoseconds(1'700'000'000'123'456'789)), .Username = "alice"};
  User back = UserFromProto(ProtoFromUser(u));
  EXPECT_EQ(back.CreatedAt, u.CreatedAt);
  // FriendlyName was never set, yet it comes back as an empty string, because the stored field
  // cannot express absence.
  EXPECT_EQ(back.FriendlyName, std::optional<std::string>(""));
  EXPECT_EQ(back.Email, std::optional<std::string>(""));
  EXPECT_EQ(back.ExternalID, std::optional<std::string>(""));
  EXPECT_EQ(back.Committer(), "alice");
  back.Email = "alice@example.com";
  EXPECT_EQ(back.Committer(), "alice@example.com");
  EXPECT_EQ(UserFromProto(pb::UserData()).CreatedAt, Time());  // no created_at: the Unix epoch
}

TEST(PolicyConversion, AclAndConditionsRoundTrip) {
  pb::PolicyData stored;
  stored.set_display_name("p");
  auto* st = stored.add_statements();
  st->set_effect("allow");
  st->add_action("fs:*");
  st->set_resource("*");
  // Two attributes go under one operator. Merely indexing "Empty" creates it without values, the
  // case that a careless copy would lose.
  auto& op = (*st->mutable_condition())["IpAddress"];
  (*op.mutable_fields())["SourceIp"].add_values("10.0.0.0/8");
  (*op.mutable_fields())["Empty"];
  stored.add_statements()->set_effect("deny");

  Policy p = PolicyFromProto(stored);
  // No ACL was stored, and the permission then reads as empty.
  EXPECT_EQ(p.ACL.Permission, "");
  ASSERT_EQ(p.Statement.size(), 2u);
  const Conditions want = {{"IpAddress", {{"Empty", {}}, {"SourceIp", {"10.0.0.0/8"}}}}};
  EXPECT_EQ(p.Statement[0].Condition, want);
  EXPECT_TRUE(p.Statement[1].Condition.empty());

  pb::PolicyData again = ProtoFromPolicy(p);
  // Writing adds an ACL that the first message lacked, so the round trip keeps the statements but
  // not the message's exact shape.
  EXPECT_TRUE(again.has_acl());
  EXPECT_EQ(PolicyFromProto(again).Statement[0].Condition, want);
}

TEST(ListConversion, GroupsTakeTheirNameAsID) {
  auto g = std::make_shared<pb::GroupData>();
  g->set_display_name("admins");
  auto groups = ConvertGroupDataList({g});
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].ID, "admins");
  EXPECT_EQ(groups[0].Description, std::optional<std::string>(""));
}

TEST(ListConversion, CredentialsFailAsAWholeAndDropSecretsOnRequest) {
  crypt::NaclSecretStore store("s");
  auto good = std::make_shared<pb::CredentialData>();
  good->set_access_key_id("AKIAGOOD");
  good->set_user_id("alice");
  good->set_secret_access_key_encrypted_bytes(store.Encrypt("secret").value());
  auto listed = ConvertCredDataList(store, {good}, false).value();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].SecretAccessKey, "");
  EXPECT_EQ(listed[0].Username, "alice");
  EXPECT_EQ(ConvertCredDataList(store, {good}, true).value()[0].SecretAccessKey, "secret");

  auto bad = std::make_shared<pb::CredentialData>();
  bad->set_access_key_id("AKIABAD");
  // Sealed by a store with a different key, so the first store cannot open it.
  bad->set_secret_access_key_encrypted_bytes(crypt::NaclSecretStore("other").Encrypt("x").value());
  // The good record comes first, yet it is not returned: the call yields a full list or an error.
  auto failed = ConvertCredDataList(store, {good, bad}, false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "credentials for AKIABAD: could not decrypt value");
  // The added prefix must not hide the original cause from callers that test for it.
  EXPECT_TRUE(errors::Is(failed.error(), crypt::ErrCouldNotDecrypt));
}

TEST(Validators, Table) {
  struct Case {
    Error (*validate)(std::string_view);
    std::string input;
    std::string error;  // empty: valid
  };
  // The texts differ in order by validator: the name checks put the detail ahead of "validation
  // error", the others put it behind.
  const Case cases[] = {
      {ValidateAuthEntityID, "alice", ""},
      {ValidateAuthEntityID, std::string(10000, 'x'), ""},
      {ValidateAuthEntityID, "", "empty name: validation error"},
      {ValidateAuthEntityID, "a/b", "name contains delimiter /: validation error"},
      {ValidateArn, "*", ""},
      {ValidateArn, "arn:vexmor:fs:::repository/r", ""},
      {ValidateArn, "arn:a:b:c:d", "validation error: ARN 'arn:a:b:c:d'"},
      {ValidateArn, "**", "validation error: ARN '**'"},
      {ValidateStatementEffect, "allow", ""},
      {ValidateStatementEffect, "deny", ""},
      {ValidateStatementEffect, "Allow", "validation error: effect 'Allow'"},
      {ValidateStatementEffect, "DENY", "validation error: effect 'DENY'"},
      {ValidateStatementEffect, "", "validation error: effect ''"},
      {ValidateActionName, "fs:ListMirrors", ""},
      {ValidateActionName, "xx:Read", "validation error: xx:Read: invalid service name"},
  };
  for (const auto& c : cases) {
    Error err = c.validate(c.input);
    // errors::Text gives "<nil>" for no error, which lets valid and invalid cases share one
    // comparison. The input is cut to 20 characters to keep the 10000-character name out of a
    // failure message.
    EXPECT_EQ(errors::Text(err), c.error.empty() ? "<nil>" : c.error) << c.input.substr(0, 20);
    if (!c.error.empty()) {
      EXPECT_TRUE(errors::Is(err, ErrAuthValidation));
    }
  }
}

TEST(Registration, OwnsItsPatternsOnce) {
  kv::RecordTypeRegistry registry;
  RegisterRecordTypes(registry);
  // Counts the patterns registered, so adding or removing one in RegisterRecordTypes means
  // changing this number.
  EXPECT_EQ(registry.Records().size(), 12u);
  // A second registration is refused by pattern alone; the null type given here makes no
  // difference.
  EXPECT_TRUE(errors::Is(registry.RegisterType("auth", "users", nullptr), kv::ErrPatternAlreadyRegistered));
}

}  // namespace
}  // namespace vexmor::auth::model

namespace vexmor::auth::model {
namespace {

TEST(Password, HashesWithBcryptAndChecksTheWholePassword) {
  User u{.Username = "alice"};
  ASSERT_FALSE(u.UpdatePassword("correct horse"));
  EXPECT_TRUE(u.EncryptedPassword.starts_with("$2b$10$")) << u.EncryptedPassword;
  EXPECT_FALSE(u.Authenticate("correct horse"));
  EXPECT_TRUE(u.Authenticate("correct hors").SameAs(ErrMismatchedHashAndPassword));
  EXPECT_TRUE(u.Authenticate("").SameAs(ErrMismatchedHashAndPassword));

  const std::string before = u.EncryptedPassword;
  // 73 bytes is one over the limit, and the refusal must leave the old hash in place.
  EXPECT_TRUE(u.UpdatePassword(std::string(73, 'x')).SameAs(ErrPasswordTooLong));
  EXPECT_EQ(u.EncryptedPassword, before);
  ASSERT_FALSE(u.UpdatePassword(std::string(72, 'x')));
  // The first 72 bytes are the right password. Since bcrypt reads no further, only the length
  // check in Authenticate rejects the extra "y".
  EXPECT_TRUE(u.Authenticate(std::string(72, 'x') + "y").SameAs(ErrMismatchedHashAndPassword));

  EXPECT_TRUE(User{}.Authenticate("anything"));  // no password at all
  // The "$2" prefix gets this past the first check, so the failure has to come from hashing with a
  // cut-off setting.
  EXPECT_TRUE(User{.EncryptedPassword = "$2b$10$short"}.Authenticate("x"));
}

}  // namespace
}  // namespace vexmor::auth::model
