/*
 * Checks the JSON text of the auth records. Statement lists are written by StatementsValue and
 * read back by ScanStatements, while the records go one way, through ToJSON. Output is compared
 * with literal text, so key order, key spelling and omitted keys are part of what is pinned:
 * reordering fields breaks these tests even when the data is equal. The scan tests also fix what
 * happens to a list already held when the source is null or cannot be read.
 */
#include "pkg/auth/model/json.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vexmor::auth::model {
namespace {

TEST(StatementsValue, CompactJSONInFieldOrder) {
  // The operators are listed out of order on purpose: Conditions is a sorted map, so "IpAddress"
  // is written ahead of "StringLike".
  const Statements list{{.Effect = "allow",
                         .Action = {"fs:Read*"},
                         .Resource = "*",
                         .Condition = {{"StringLike", {{"b", {"x"}}}}, {"IpAddress", {{"SourceIp", {"10.0.0.0/8"}}}}}},
                        {.Effect = "deny", .Action = {}, .Resource = "arn:x", .Condition = {}}};
  const std::string bytes = StatementsValue(&list).value();
  // An empty Condition drops its key, as in the second statement, whereas an empty Action is still
  // written as [].
  EXPECT_EQ(
      bytes,
      R"([{"Effect":"allow","Action":["fs:Read*"],"Resource":"*","Condition":{"IpAddress":{"SourceIp":["10.0.0.0/8"]},)"
      R"("StringLike":{"b":["x"]}}},{"Effect":"deny","Action":[],"Resource":"arn:x"}])");
  // A null list is written as an empty array, not as JSON null.
  EXPECT_EQ(StatementsValue(nullptr).value(), "[]");

  Statements back;
  ASSERT_FALSE(ScanStatements(back, {.kind = DatabaseValue::Kind::Bytes, .data = bytes}));
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].Condition, list[0].Condition);
  EXPECT_TRUE(back[1].Condition.empty());
  EXPECT_EQ(back[1].Resource, "arn:x");
  // Keys match without regard to case, as the records' decoder reads them.
  ASSERT_FALSE(ScanStatements(back, {.kind = DatabaseValue::Kind::Bytes, .data = R"([{"effect":"allow"}])"}));
  EXPECT_EQ(back.at(0).Effect, "allow");
}

TEST(StatementsValue, ScanRefusals) {
  Statements kept{{.Effect = "allow"}};
  ASSERT_FALSE(ScanStatements(kept, {.kind = DatabaseValue::Kind::Null}));
  EXPECT_EQ(kept.size(), 1u) << "null leaves the list as it was";
  // The content "[]" would be a valid list; it is the Text kind that is refused.
  EXPECT_TRUE(
      ScanStatements(kept, {.kind = DatabaseValue::Kind::Text, .data = "[]"}).SameAs(ErrInvalidStatementsSource));
  EXPECT_TRUE(
      ScanStatements(kept, {.kind = DatabaseValue::Kind::Integer, .data = "1"}).SameAs(ErrInvalidStatementsSource));
  EXPECT_TRUE(ScanStatements(kept, {.kind = DatabaseValue::Kind::Bytes, .data = "[{"}));
  // This is well-formed JSON with the wrong shape, a string where a list belongs, so it fails
  // later than the truncated "[{" above.
  EXPECT_TRUE(ScanStatements(kept, {.kind = DatabaseValue::Kind::Bytes, .data = R"([{"Action":"not a list"}])"}));
  EXPECT_EQ(kept.size(), 1u) << "a failed scan changes nothing";
}

TEST(RecordJSON, DeclaredKeysAndNoSecrets) {
  User u{.Username = "alice", .FriendlyName = "Alice", .EncryptedPassword = "hash", .Source = "oidc"};
  // The hash is written as base64, so "hash" becomes "aGFzaA==", and optionals without a value
  // become null.
  EXPECT_EQ(ToJSON(u).dump(),
            R"({"CreatedAt":"1970-01-01T00:00:00Z","display_name":"alice","friendly_name":"Alice","email":null,)"
            R"("encrypted_password":"aGFzaA==","source":"oidc","external_id":null})");
  Credential c;
  c.Username = "alice";
  c.AccessKeyID = "AKIA1";
  c.SecretAccessKey = "clear secret";
  c.SecretAccessKeyEncryptedBytes = "sealed";
  const std::string cred = ToJSON(c).dump();
  // Neither the clear secret nor its sealed form, both set above, may appear here.
  EXPECT_EQ(cred, R"({"Username":"alice","AccessKeyID":"AKIA1","IssuedDate":"1970-01-01T00:00:00Z"})");
  EXPECT_EQ(
      ToJSON(Policy{.DisplayName = "p", .Statement = {{.Effect = "allow"}}, .ACL = {.Permission = "Read"}}).dump(),
      R"({"CreatedAt":"1970-01-01T00:00:00Z","display_name":"p","Statement":[{"Effect":"allow","Action":[],)"
      R"("Resource":""}],"acl":{"permission":"Read"}})");
  EXPECT_EQ(ToJSON(ExternalPrincipal{.ID = "arn:x", .UserID = "alice"}).dump(), R"({"id":"arn:x","user_id":"alice"})");
  EXPECT_EQ(ToJSON(Group{.ID = "g", .DisplayName = "g"}).dump(),
            R"({"ID":"g","CreatedAt":"1970-01-01T00:00:00Z","display_name":"g","description":null})");
}

}  // namespace
}  // namespace vexmor::auth::model
