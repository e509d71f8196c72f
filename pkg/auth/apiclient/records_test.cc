// The wire records of the auth-service API: their JSON forms as the service writes and reads them.

#include <gtest/gtest.h>

#include "pkg/api/apiruntime/json.h"
#include "pkg/auth/apiclient/apiclient.h"

namespace vexmor::auth::apiclient {
namespace {

template <typename T>
std::string Encode(const T& v) {
  // Takes the value without looking at the error, so it suits just records that are expected to
  // encode.
  return apiruntime::EncodeBody(v).value();
}

template <typename T>
Result<T> Decode(std::string_view json) {
  return apiruntime::DecodeJSON<T>(json);
}

TEST(ConditionMaps, EmptyAbsentAndOrder) {
  Statement_Condition cond;
  // UnmarshalJSON returns an Error that is true on failure, so ASSERT_FALSE here means the text
  // was accepted.
  ASSERT_FALSE(cond.UnmarshalJSON("{}"));
  EXPECT_FALSE(cond.AdditionalProperties) << "an empty object reads as an absent map";
  ASSERT_FALSE(cond.UnmarshalJSON("null"));
  EXPECT_FALSE(cond.AdditionalProperties);
  EXPECT_EQ(cond.MarshalJSON().value(), "{}");
  EXPECT_FALSE(cond.Get("StringLike"));

  PolicyCondition ip;
  ip.Set("SourceIp", {"10.0.0.0/8", "::1/128"});
  // StringLike goes in first yet IpAddress is written first, so the expected text pins key order,
  // not insertion order. The empty inner map must come out as {} and survive the round trip below.
  cond.Set("StringLike", PolicyCondition{});
  cond.Set("IpAddress", ip);
  EXPECT_EQ(cond.MarshalJSON().value(), R"({"IpAddress":{"SourceIp":["10.0.0.0/8","::1/128"]},"StringLike":{}})");
  Statement_Condition back;
  ASSERT_FALSE(back.UnmarshalJSON(cond.MarshalJSON().value()));
  EXPECT_EQ(back.Get("IpAddress")->Get("SourceIp"), (std::vector<std::string>{"10.0.0.0/8", "::1/128"}));
  EXPECT_TRUE(back.Get("StringLike"));

  EXPECT_TRUE(cond.UnmarshalJSON("[]")) << "not an object";
}

TEST(ConditionMaps, DecodeFailuresNameTheMembers) {
  Statement_Condition cond;
  ::vexmor::Error err = cond.UnmarshalJSON(R"({"IpAddress":["10.0.0.0/8"]})");
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("error unmarshaling field IpAddress: ")) << err.Message();
  // SourceIp holds text where a list is wanted. The failure passes through both levels of map, and
  // each adds its own member name, outermost first.
  err = cond.UnmarshalJSON(R"({"IpAddress":{"SourceIp":"10.0.0.0/8"}})");
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("error unmarshaling field IpAddress: error unmarshaling field SourceIp: "))
      << err.Message();
  // Inside a whole answer the policy fails to decode.
  EXPECT_FALSE(Decode<Policy>(R"({"name":"p","statement":[{"condition":{"A":{"b":[1]}}}]})"));
}

// An unset optional member leaves no trace in the output, while a required one is written even
// when empty.
TEST(Records, OptionalAndRequiredMembers) {
  EXPECT_EQ(Encode(CreateUserJSONRequestBody{.Username = "alice"}), R"({"username":"alice"})");
  // Invite set to false still counts as set, so it is written; testing the flag's value instead of
  // its presence would drop it.
  EXPECT_EQ(Encode(CreateUserJSONRequestBody{.Invite = false, .Username = "alice"}),
            R"({"invite":false,"username":"alice"})");
  EXPECT_EQ(Encode(CreateGroupJSONRequestBody{.Id = "g"}), R"({"id":"g"})");
  // Action is left unset and comes out as null, unlike Condition, which is omitted altogether.
  EXPECT_EQ(Encode(Statement{.Effect = "allow", .Resource = "*"}),
            R"({"action":null,"effect":"allow","resource":"*"})");
  EXPECT_EQ(Encode(Statement{.Condition = Statement_Condition{}}),
            R"({"action":null,"condition":{},"effect":"","resource":""})");
  // An unset list and an empty one stay distinct on the wire: null against [].
  EXPECT_EQ(Encode(Policy{.Name = "p"}), R"({"name":"p","statement":null})");
  EXPECT_EQ(Encode(Policy{.Name = "p", .Statement = std::vector<Statement>{}}), R"({"name":"p","statement":[]})");
}

TEST(Records, Reading) {
  // The unknown member extra is skipped without an error.
  auto user = Decode<User>(R"({"username":"alice","creation_date":5,"Friendly_Name":"A","extra":{"x":1}})");
  ASSERT_TRUE(user) << user.error().Message();
  EXPECT_EQ(user->Username, "alice");
  EXPECT_EQ(user->CreationDate, 5);
  EXPECT_EQ(user->FriendlyName, "A") << "member names match without regard to case";
  EXPECT_FALSE(user->EncryptedPassword) << "a missing password reads as no bytes";
  user = Decode<User>(R"({"username":"alice","encryptedPassword":null})");
  ASSERT_TRUE(user);
  EXPECT_FALSE(user->EncryptedPassword);
  user = Decode<User>(R"({"username":"alice","encryptedPassword":"/wBw"})");
  ASSERT_TRUE(user);
  // /wBw decodes to the bytes ff 00 70. The explicit length of 3 is needed because a C string
  // would end at the zero byte.
  EXPECT_EQ(*user->EncryptedPassword, std::string("\xff\x00p", 3));
  EXPECT_FALSE(Decode<User>(R"({"encryptedPassword":"not base64!"})"));
  EXPECT_FALSE(Decode<User>(R"({"encryptedPassword":12})"));

  auto cred =
      Decode<CredentialsWithSecret>(R"({"access_key_id":"k","secret_access_key":"s","user_id":7,"USER_NAME":"bob"})");
  ASSERT_TRUE(cred);
  EXPECT_EQ(cred->UserId, 7);
  EXPECT_EQ(cred->UserName, "bob");
  EXPECT_FALSE(Decode<CredentialsWithSecret>(R"({"user_id":"7"})")) << "user_id is a number here";
  cred = Decode<CredentialsWithSecret>(R"({"access_key_id":"k","user_id":7})");
  ASSERT_TRUE(cred);
  EXPECT_FALSE(cred->UserName);
  EXPECT_FALSE(Decode<ExternalPrincipal>(R"({"id":"p","user_id":7})")) << "and text there";
  // 1e19 lies above the largest signed 64-bit value, about 9.22e18, so decoding must fail instead
  // of yielding a wrapped number.
  EXPECT_FALSE(Decode<Pagination>(R"({"results":1e19})"));
}

}  // namespace
}  // namespace vexmor::auth::apiclient
