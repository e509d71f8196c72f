// The generated auth-service client against a loopback server that records what arrives. The
// expected requests and the declared answers of each operation are written out by hand from the
// operation tables of the external auth service's API, not derived from the API document.

#include <gtest/gtest.h>

#include "pkg/auth/apiclient/apiclient.h"
#include "test/httptest/operation_tables.h"
#include "test/httptest/recording_server.h"

namespace vexmor::auth::apiclient {
namespace {

using test::httptest::CannedResponse;
using test::httptest::Outcome;
using test::httptest::RecordingServer;
using test::httptest::SetFields;

// The client's base path is /base, so the recorded targets show that a path in the server URL is
// kept. GoogleTest makes a new server for each test, hence canned answers and recorded requests do
// not carry over.
class ClientTest : public ::testing::Test {
 protected:
  // ASSERT_TRUE returns from the enclosing function and so cannot be used in a constructor. A
  // failure here also skips the test body, which dereferences client without a check of its own.
  void SetUp() override {
    auto c =
        NewClientWithResponses(server.URL() + "/base", {WithRequestEditorFn([](const Context&, apiruntime::Request& r) {
                                 r.header.Set("X-Client-Editor", "1");
                                 return ::vexmor::Error();
                               })});
    ASSERT_TRUE(c) << c.error().Message();
    client = *c;
  }
  // Members are destroyed in reverse order, so the client goes before the server it talks to. Keep
  // the server declared first.
  RecordingServer server;
  std::shared_ptr<ClientWithResponses> client;
  Context ctx;
};

using Golden = test::httptest::GoldenRequest<ClientWithResponses>;
using Declared = test::httptest::DeclaredAnswers<ClientWithResponses>;

// Covers the encoding cases that policy_json in GoldenTable spells out: an empty condition map, an
// absent condition and an empty action list. Change the two together, since the expected text is
// written by hand and not made from this value.
Policy SamplePolicy() {
  PolicyCondition ip;
  ip.Set("SourceIp", {"10.0.0.0/8"});
  Statement_Condition cond;
  // StringLike goes in before IpAddress, while the expected JSON has IpAddress first: keys are
  // written in sorted order, not in the order of insertion. The empty PolicyCondition becomes {}
  // and is not dropped.
  cond.Set("StringLike", PolicyCondition{});
  cond.Set("IpAddress", ip);
  // The second statement sets no Condition, and that key is missing from its JSON; its empty
  // Action vector is written as []. Absent and empty are thus different on the wire.
  return Policy{
      .Acl = "Read",
      .CreationDate = 1700000000,
      .Name = "p1",
      .Statement = std::vector<Statement>{
          {.Action = std::vector<std::string>{"fs:Read*"}, .Condition = cond, .Effect = "allow", .Resource = "*"},
          {.Action = std::vector<std::string>{}, .Effect = "deny", .Resource = "arn:x"}}};
}

// A row holds a name, the call, the expected method and target, the content type and the body.
// Outcome turns the differing response types into one, so that a single table can hold the calls.
// Query parameters are expected in alphabetical order whatever the order of the fields; optional
// ones that were not set are left out, and those that were set are sent even when they are zero or
// false.
std::vector<Golden> GoldenTable() {
  const std::string policy_json =
      R"({"acl":"Read","creation_date":1700000000,"name":"p1","statement":[{"action":["fs:Read*"],)"
      R"("condition":{"IpAddress":{"SourceIp":["10.0.0.0/8"]},"StringLike":{}},"effect":"allow","resource":"*"},)"
      R"({"action":[],"effect":"deny","resource":"arn:x"}]})";
  // Operations sit under /auth except the last two rows, which write their full path. Values in a
  // path are escaped twice, as the first row shows: AKIA/1 % becomes AKIA%2F1%20%25, and escaping
  // its percent signs again gives AKIA%252F1%2520%2525. Characters such as - _ . ~ and @ pass
  // through unchanged.
  const std::string b = "/base/auth";
  return {
      {"GetCredentials", [](auto& c, auto& x) { return Outcome(c.GetCredentialsWithResponse(x, "AKIA/1 %")); },
       "GET " + b + "/credentials/AKIA%252F1%2520%2525", "", ""},
      {"GetExternalPrincipal empty id",
       [](auto& c, auto& x) { return Outcome(c.GetExternalPrincipalWithResponse(x, {.PrincipalId = ""})); },
       "GET " + b + "/external/principals?principalId=", "", ""},
      {"GetExternalPrincipal",
       [](auto& c, auto& x) {
         // In the query string a value is escaped once: the colon becomes %3A and the slash %2F,
         // where a slash in a path segment would become %252F.
         return Outcome(c.GetExternalPrincipalWithResponse(x, {.PrincipalId = "arn:aws:sts::1:assumed-role/r/s"}));
       },
       "GET " + b + "/external/principals?principalId=arn%3Aaws%3Asts%3A%3A1%3Aassumed-role%2Fr%2Fs", "", ""},
      {"ListGroups amount only", [](auto& c, auto& x) { return Outcome(c.ListGroupsWithResponse(x, {.Amount = 5})); },
       "GET " + b + "/groups?amount=5", "", ""},
      {"ListGroups empty prefix",
       [](auto& c, auto& x) { return Outcome(c.ListGroupsWithResponse(x, {.Prefix = "", .Amount = 5})); },
       "GET " + b + "/groups?amount=5&prefix=", "", ""},
      {"CreateGroup without description",
       [](auto& c, auto& x) { return Outcome(c.CreateGroupWithResponse(x, {.Id = "admins"})); },
       "POST " + b + "/groups", "application/json", R"({"id":"admins"})"},
      {"CreateGroup",
       [](auto& c, auto& x) {
         return Outcome(c.CreateGroupWithResponse(x, {.Description = "all <of> us", .Id = "g"}));
       },
       "POST " + b + "/groups", "application/json", R"({"description":"all \u003cof\u003e us","id":"g"})"},
      {"CreateGroupWithBody",
       [](auto& c, auto& x) {
         // The WithBody form takes the content type and the bytes as given. The text raw is not
         // JSON and still goes out unchanged, so a well-formed body is up to the caller.
         return Outcome(c.CreateGroupWithBodyWithResponse(x, "text/plain", apiruntime::BytesBody("raw")));
       },
       "POST " + b + "/groups", "text/plain", "raw"},
      {"DeleteGroup", [](auto& c, auto& x) { return Outcome(c.DeleteGroupWithResponse(x, "g-1_a.b~c")); },
       "DELETE " + b + "/groups/g-1_a.b~c", "", ""},
      {"GetGroup empty id", [](auto& c, auto& x) { return Outcome(c.GetGroupWithResponse(x, "")); },
       "GET " + b + "/groups/", "", ""},
      {"ListGroupMembers prefix and amount",
       [](auto& c, auto& x) { return Outcome(c.ListGroupMembersWithResponse(x, "g", {.Prefix = "a b", .Amount = 2})); },
       "GET " + b + "/groups/g/members?amount=2&prefix=a+b", "", ""},
      {"ListGroupMembers no parameter",
       [](auto& c, auto& x) { return Outcome(c.ListGroupMembersWithResponse(x, "g", {})); },
       "GET " + b + "/groups/g/members", "", ""},
      {"DeleteGroupMembership",
       [](auto& c, auto& x) { return Outcome(c.DeleteGroupMembershipWithResponse(x, "g", "alice")); },
       "DELETE " + b + "/groups/g/members/alice", "", ""},
      {"AddGroupMembership",
       [](auto& c, auto& x) { return Outcome(c.AddGroupMembershipWithResponse(x, "g", "alice")); },
       "PUT " + b + "/groups/g/members/alice", "", ""},
      {"ListGroupPolicies every parameter",
       [](auto& c, auto& x) {
         return Outcome(c.ListGroupPoliciesWithResponse(x, "g", {.Prefix = "p", .After = "p1", .Amount = 1000}));
       },
       "GET " + b + "/groups/g/policies?after=p1&amount=1000&prefix=p", "", ""},
      {"DetachPolicyFromGroup",
       [](auto& c, auto& x) { return Outcome(c.DetachPolicyFromGroupWithResponse(x, "g", "p1")); },
       "DELETE " + b + "/groups/g/policies/p1", "", ""},
      {"AttachPolicyToGroup", [](auto& c, auto& x) { return Outcome(c.AttachPolicyToGroupWithResponse(x, "g", "p1")); },
       "PUT " + b + "/groups/g/policies/p1", "", ""},
      {"ListPolicies", [](auto& c, auto& x) { return Outcome(c.ListPoliciesWithResponse(x, {.After = ""})); },
       "GET " + b + "/policies?after=", "", ""},
      {"CreatePolicy", [](auto& c, auto& x) { return Outcome(c.CreatePolicyWithResponse(x, SamplePolicy())); },
       "POST " + b + "/policies", "application/json", policy_json},
      {"CreatePolicy statement never given",
       [](auto& c, auto& x) { return Outcome(c.CreatePolicyWithResponse(x, {.Name = "p"})); },
       "POST " + b + "/policies", "application/json", R"({"name":"p","statement":null})"},
      {"CreatePolicyWithBody",
       [](auto& c, auto& x) {
         // {} has neither name nor statement, although the typed call above writes
         // "statement":null when none was given. The client does not hold a ready-made body
         // against the policy type.
         return Outcome(c.CreatePolicyWithBodyWithResponse(x, "application/json", apiruntime::BytesBody("{}")));
       },
       "POST " + b + "/policies", "application/json", "{}"},
      {"DeletePolicy", [](auto& c, auto& x) { return Outcome(c.DeletePolicyWithResponse(x, "p1")); },
       "DELETE " + b + "/policies/p1", "", ""},
      {"GetPolicy", [](auto& c, auto& x) { return Outcome(c.GetPolicyWithResponse(x, "p1")); },
       "GET " + b + "/policies/p1", "", ""},
      {"UpdatePolicy blank and slash",
       [](auto& c, auto& x) {
         // An empty statement vector is sent as [], unlike the null of a statement that was not
         // given. The id shows the double escaping again: the blank goes to %20 and then %2520,
         // the slash to %2F and then %252F.
         return Outcome(
             c.UpdatePolicyWithResponse(x, "my policy/1", {.Name = "p", .Statement = std::vector<Statement>{}}));
       },
       "PUT " + b + "/policies/my%2520policy%252F1", "application/json", R"({"name":"p","statement":[]})"},
      {"UpdatePolicyWithBody",
       [](auto& c, auto& x) {
         return Outcome(c.UpdatePolicyWithBodyWithResponse(x, "p1", "application/x", apiruntime::BytesBody("x")));
       },
       "PUT " + b + "/policies/p1", "application/x", "x"},
      {"ClaimTokenId",
       [](auto& c, auto& x) {
         return Outcome(c.ClaimTokenIdWithResponse(x, {.ExpiresAt = 1700000000, .TokenId = "t1"}));
       },
       "POST " + b + "/tokenid/claim", "application/json", R"({"expires_at":1700000000,"token_id":"t1"})"},
      {"ClaimTokenIdWithBody",
       [](auto& c, auto& x) {
         return Outcome(c.ClaimTokenIdWithBodyWithResponse(x, "application/json", apiruntime::BytesBody("{}")));
       },
       "POST " + b + "/tokenid/claim", "application/json", "{}"},
      {"ListUsers no parameter", [](auto& c, auto& x) { return Outcome(c.ListUsersWithResponse(x, {})); },
       "GET " + b + "/users", "", ""},
      {"ListUsers every parameter",
       [](auto& c, auto& x) {
         // The parameters arrive sorted, with external_id before id. In the email the plus sign
         // becomes %2B and the at sign %40; a bare plus would be read as a blank, since that is
         // how the blank in ext 1 is written. The negative id keeps its minus sign.
         return Outcome(c.ListUsersWithResponse(
             x, {.Prefix = "a", .After = "b", .Amount = 2, .Id = -42, .Email = "a+b@x.io", .ExternalId = "ext 1"}));
       },
       "GET " + b + "/users?after=b&amount=2&email=a%2Bb%40x.io&external_id=ext+1&id=-42&prefix=a", "", ""},
      {"CreateUser username only",
       [](auto& c, auto& x) { return Outcome(c.CreateUserWithResponse(x, {.Username = "alice"})); },
       "POST " + b + "/users", "application/json", R"({"username":"alice"})"},
      {"CreateUser every field",
       [](auto& c, auto& x) {
         // The length 3 is needed because the second byte is zero and would end a C string early.
         // The bytes ff 00 70 are sent in base64 as /wBw. Invite is false and still written,
         // whereas the row above, which does not set it, sends username alone: the member tells
         // unset from false.
         return Outcome(
             c.CreateUserWithResponse(x, {.Email = "a@x.io",
                                          .EncryptedPassword = apiruntime::Bytes(std::string("\xff\x00p", 3)),
                                          .ExternalId = "e1",
                                          .FriendlyName = "Alice",
                                          .Invite = false,
                                          .Source = "",
                                          .Username = "alice"}));
       },
       "POST " + b + "/users", "application/json",
       R"({"email":"a@x.io","encryptedPassword":"/wBw","external_id":"e1","friendlyName":"Alice","invite":false,)"
       R"("source":"","username":"alice"})"},
      {"CreateUserWithBody",
       [](auto& c, auto& x) {
         return Outcome(c.CreateUserWithBodyWithResponse(x, "text/csv", apiruntime::BytesBody("a,b")));
       },
       "POST " + b + "/users", "text/csv", "a,b"},
      {"DeleteUser", [](auto& c, auto& x) { return Outcome(c.DeleteUserWithResponse(x, "alice")); },
       "DELETE " + b + "/users/alice", "", ""},
      {"GetUser at sign", [](auto& c, auto& x) { return Outcome(c.GetUserWithResponse(x, "a@x.io")); },
       "GET " + b + "/users/a@x.io", "", ""},
      {"ListUserCredentials",
       [](auto& c, auto& x) {
         // An amount of zero that was set is sent as amount=0, while ListUsers without parameters
         // sends no query, so the server can tell the two apart.
         return Outcome(c.ListUserCredentialsWithResponse(x, "alice", {.Prefix = "", .After = "", .Amount = 0}));
       },
       "GET " + b + "/users/alice/credentials?after=&amount=0&prefix=", "", ""},
      {"CreateCredentials no pair",
       [](auto& c, auto& x) { return Outcome(c.CreateCredentialsWithResponse(x, "alice", {})); },
       "POST " + b + "/users/alice/credentials", "", ""},
      {"CreateCredentials given pair",
       [](auto& c, auto& x) {
         // The pair travels in the query string and not in a body, so the URL itself holds a
         // secret and has to be kept out of logs. Slash, plus and equals sign become %2F, %2B and
         // %3D.
         return Outcome(c.CreateCredentialsWithResponse(x, "alice", {.AccessKey = "AKIA1", .SecretKey = "s/+="}));
       },
       "POST " + b + "/users/alice/credentials?access_key=AKIA1&secret_key=s%2F%2B%3D", "", ""},
      {"DeleteCredentials",
       [](auto& c, auto& x) { return Outcome(c.DeleteCredentialsWithResponse(x, "alice", "AKIA1")); },
       "DELETE " + b + "/users/alice/credentials/AKIA1", "", ""},
      {"GetCredentialsForUser",
       [](auto& c, auto& x) { return Outcome(c.GetCredentialsForUserWithResponse(x, "alice", "AKIA1")); },
       "GET " + b + "/users/alice/credentials/AKIA1", "", ""},
      {"DeleteUserExternalPrincipal",
       [](auto& c, auto& x) {
         // A blank in the query becomes a plus sign, where a path would have %2520. principalId is
         // not optional: the next row leaves the field unset and the parameter name still appears
         // in the query.
         return Outcome(c.DeleteUserExternalPrincipalWithResponse(x, "alice", {.PrincipalId = "p 1"}));
       },
       "DELETE " + b + "/users/alice/external/principals?principalId=p+1", "", ""},
      {"CreateUserExternalPrincipal empty id",
       [](auto& c, auto& x) { return Outcome(c.CreateUserExternalPrincipalWithResponse(x, "alice", {})); },
       "POST " + b + "/users/alice/external/principals?principalId=", "", ""},
      {"ListUserExternalPrincipals",
       [](auto& c, auto& x) { return Outcome(c.ListUserExternalPrincipalsWithResponse(x, "alice", {.Amount = 1})); },
       "GET " + b + "/users/alice/external/principals/ls?amount=1", "", ""},
      {"UpdateUserFriendlyName",
       [](auto& c, auto& x) { return Outcome(c.UpdateUserFriendlyNameWithResponse(x, "alice", {.FriendlyName = ""})); },
       "PUT " + b + "/users/alice/friendly_name", "application/json", R"({"friendly_name":""})"},
      {"UpdateUserFriendlyNameWithBody",
       [](auto& c, auto& x) {
         return Outcome(
             c.UpdateUserFriendlyNameWithBodyWithResponse(x, "alice", "text/plain", apiruntime::BytesBody("A")));
       },
       "PUT " + b + "/users/alice/friendly_name", "text/plain", "A"},
      {"ListUserGroups",
       [](auto& c, auto& x) { return Outcome(c.ListUserGroupsWithResponse(x, "alice", {.After = "g"})); },
       "GET " + b + "/users/alice/groups?after=g", "", ""},
      {"UpdatePassword",
       [](auto& c, auto& x) {
         // Bytes go into JSON as base64: pw is 70 77 in hex and becomes cHc=, with one padding
         // sign for the two bytes. A password that was not given is written as null in the next
         // row, not left out.
         return Outcome(c.UpdatePasswordWithResponse(x, "alice", {.EncryptedPassword = apiruntime::Bytes("pw")}));
       },
       "PUT " + b + "/users/alice/password", "application/json", R"({"encryptedPassword":"cHc="})"},
      {"UpdatePassword never given",
       [](auto& c, auto& x) { return Outcome(c.UpdatePasswordWithResponse(x, "alice", {})); },
       "PUT " + b + "/users/alice/password", "application/json", R"({"encryptedPassword":null})"},
      {"UpdatePasswordWithBody",
       [](auto& c, auto& x) {
         // The single byte 01 goes out as it is; base64 belongs to the JSON form, not to a body
         // supplied by the caller.
         return Outcome(c.UpdatePasswordWithBodyWithResponse(x, "alice", "application/octet-stream",
                                                             apiruntime::BytesBody("\x01")));
       },
       "PUT " + b + "/users/alice/password", "application/octet-stream", "\x01"},
      {"ListUserPolicies effective false",
       [](auto& c, auto& x) { return Outcome(c.ListUserPoliciesWithResponse(x, "alice", {.Effective = false})); },
       "GET " + b + "/users/alice/policies?effective=false", "", ""},
      {"ListUserPolicies effective unset",
       [](auto& c, auto& x) { return Outcome(c.ListUserPoliciesWithResponse(x, "alice", {.Amount = 1000})); },
       "GET " + b + "/users/alice/policies?amount=1000", "", ""},
      {"ListUserPolicies effective all pages",
       [](auto& c, auto& x) {
         // Effective has three states, shown by this row and the two before it: true, false, and
         // unset, which leaves the parameter out. The query has the form that
         // ListEffectivePolicies in api_service_test.cc sends for a later page, with after set to
         // the last name received.
         return Outcome(c.ListUserPoliciesWithResponse(
             x, "alice", {.Prefix = "", .After = "p9", .Amount = 1000, .Effective = true}));
       },
       "GET " + b + "/users/alice/policies?after=p9&amount=1000&effective=true&prefix=", "", ""},
      {"DetachPolicyFromUser",
       [](auto& c, auto& x) { return Outcome(c.DetachPolicyFromUserWithResponse(x, "alice", "p1")); },
       "DELETE " + b + "/users/alice/policies/p1", "", ""},
      {"AttachPolicyToUser",
       [](auto& c, auto& x) { return Outcome(c.AttachPolicyToUserWithResponse(x, "alice", "p1")); },
       "PUT " + b + "/users/alice/policies/p1", "", ""},
      {"GetVersion", [](auto& c, auto& x) { return Outcome(c.GetVersionWithResponse(x)); }, "GET /base/config/version",
       "", ""},
      {"HealthCheck", [](auto& c, auto& x) { return Outcome(c.HealthCheckWithResponse(x)); }, "GET /base/healthcheck",
       "", ""},
  };
}

TEST_F(ClientTest, GoldenRequests) {
  test::httptest::ExpectRequests(server, *client, ctx, GoldenTable());
  // The loop reads what the table's calls left behind, so it must come after them; with no
  // recorded requests it would check nothing. Authentication is left to the caller, who can add a
  // header through a request editor.
  for (const auto& r : server.Requests()) {
    EXPECT_FALSE(r.HasHeader("Authorization")) << r.target << ": the client adds no authentication of its own";
  }
}

// Each operation's declared answers: which field a JSON answer of each status lands in.
std::vector<Declared> DeclaredAnswers() {
  // A row names the statuses for which the operation declares a JSON body. Successes without a
  // body are not listed: DeleteUser has 401 and 404 but not its 204, and ClaimTokenId has no 201;
  // AnswersWithoutBody covers those. The arguments are minimal because what counts here is the
  // answer, not the request. When an operation gains a JSON status, its row has to be extended by
  // hand.
  return {
      {"GetCredentials",
       [](auto& c, auto& x) { return Outcome(c.GetCredentialsWithResponse(x, "k")); },
       {200, 401, 404}},
      {"GetExternalPrincipal",
       [](auto& c, auto& x) { return Outcome(c.GetExternalPrincipalWithResponse(x, {})); },
       {200, 401, 404}},
      {"ListGroups", [](auto& c, auto& x) { return Outcome(c.ListGroupsWithResponse(x, {})); }, {200, 401}},
      {"CreateGroup", [](auto& c, auto& x) { return Outcome(c.CreateGroupWithResponse(x, {})); }, {201, 401, 404, 409}},
      {"DeleteGroup", [](auto& c, auto& x) { return Outcome(c.DeleteGroupWithResponse(x, "g")); }, {401, 404}},
      {"GetGroup", [](auto& c, auto& x) { return Outcome(c.GetGroupWithResponse(x, "g")); }, {200, 401, 404}},
      {"ListGroupMembers",
       [](auto& c, auto& x) { return Outcome(c.ListGroupMembersWithResponse(x, "g", {})); },
       {200, 401}},
      {"DeleteGroupMembership",
       [](auto& c, auto& x) { return Outcome(c.DeleteGroupMembershipWithResponse(x, "g", "u")); },
       {401, 404}},
      {"AddGroupMembership",
       [](auto& c, auto& x) { return Outcome(c.AddGroupMembershipWithResponse(x, "g", "u")); },
       {401, 404}},
      {"ListGroupPolicies",
       [](auto& c, auto& x) { return Outcome(c.ListGroupPoliciesWithResponse(x, "g", {})); },
       {200, 401, 404}},
      {"DetachPolicyFromGroup",
       [](auto& c, auto& x) { return Outcome(c.DetachPolicyFromGroupWithResponse(x, "g", "p")); },
       {401, 404}},
      {"AttachPolicyToGroup",
       [](auto& c, auto& x) { return Outcome(c.AttachPolicyToGroupWithResponse(x, "g", "p")); },
       {401, 404}},
      {"ListPolicies", [](auto& c, auto& x) { return Outcome(c.ListPoliciesWithResponse(x, {})); }, {200, 401}},
      {"CreatePolicy",
       [](auto& c, auto& x) { return Outcome(c.CreatePolicyWithResponse(x, {})); },
       {201, 400, 401, 409}},
      {"DeletePolicy", [](auto& c, auto& x) { return Outcome(c.DeletePolicyWithResponse(x, "p")); }, {401, 404}},
      {"GetPolicy", [](auto& c, auto& x) { return Outcome(c.GetPolicyWithResponse(x, "p")); }, {200, 401, 404}},
      {"UpdatePolicy",
       [](auto& c, auto& x) { return Outcome(c.UpdatePolicyWithResponse(x, "p", {})); },
       {200, 400, 401}},
      {"ClaimTokenId", [](auto& c, auto& x) { return Outcome(c.ClaimTokenIdWithResponse(x, {})); }, {400, 401}},
      {"ListUsers", [](auto& c, auto& x) { return Outcome(c.ListUsersWithResponse(x, {})); }, {200, 401}},
      {"CreateUser", [](auto& c, auto& x) { return Outcome(c.CreateUserWithResponse(x, {})); }, {201, 400, 401, 409}},
      {"DeleteUser", [](auto& c, auto& x) { return Outcome(c.DeleteUserWithResponse(x, "u")); }, {401, 404}},
      {"GetUser", [](auto& c, auto& x) { return Outcome(c.GetUserWithResponse(x, "u")); }, {200, 401, 404}},
      {"ListUserCredentials",
       [](auto& c, auto& x) { return Outcome(c.ListUserCredentialsWithResponse(x, "u", {})); },
       {200, 401, 404}},
      {"CreateCredentials",
       [](auto& c, auto& x) { return Outcome(c.CreateCredentialsWithResponse(x, "u", {})); },
       {201, 401, 404, 409}},
      {"DeleteCredentials",
       [](auto& c, auto& x) { return Outcome(c.DeleteCredentialsWithResponse(x, "u", "k")); },
       {401, 404}},
      {"GetCredentialsForUser",
       [](auto& c, auto& x) { return Outcome(c.GetCredentialsForUserWithResponse(x, "u", "k")); },
       {200, 401, 404}},
      {"DeleteUserExternalPrincipal",
       [](auto& c, auto& x) { return Outcome(c.DeleteUserExternalPrincipalWithResponse(x, "u", {})); },
       {401, 404}},
      {"CreateUserExternalPrincipal",
       [](auto& c, auto& x) { return Outcome(c.CreateUserExternalPrincipalWithResponse(x, "u", {})); },
       {401, 409}},
      {"ListUserExternalPrincipals",
       [](auto& c, auto& x) { return Outcome(c.ListUserExternalPrincipalsWithResponse(x, "u", {})); },
       {200, 401, 404}},
      {"UpdateUserFriendlyName",
       [](auto& c, auto& x) { return Outcome(c.UpdateUserFriendlyNameWithResponse(x, "u", {})); },
       {400, 401}},
      {"ListUserGroups",
       [](auto& c, auto& x) { return Outcome(c.ListUserGroupsWithResponse(x, "u", {})); },
       {200, 401, 404}},
      {"UpdatePassword",
       [](auto& c, auto& x) { return Outcome(c.UpdatePasswordWithResponse(x, "u", {})); },
       {400, 401}},
      {"ListUserPolicies",
       [](auto& c, auto& x) { return Outcome(c.ListUserPoliciesWithResponse(x, "u", {})); },
       {200, 401, 404}},
      {"DetachPolicyFromUser",
       [](auto& c, auto& x) { return Outcome(c.DetachPolicyFromUserWithResponse(x, "u", "p")); },
       {401, 404}},
      {"AttachPolicyToUser",
       [](auto& c, auto& x) { return Outcome(c.AttachPolicyToUserWithResponse(x, "u", "p")); },
       {401, 404}},
      {"GetVersion", [](auto& c, auto& x) { return Outcome(c.GetVersionWithResponse(x)); }, {200}, false},
      {"HealthCheck", [](auto& c, auto& x) { return Outcome(c.HealthCheckWithResponse(x)); }, {}, false},
  };
}

TEST_F(ClientTest, EachDeclaredAnswerDecodesIntoItsField) {
  test::httptest::ExpectDeclaredAnswers(server, *client, ctx, DeclaredAnswers());
}

TEST_F(ClientTest, AnswersWithoutBody) {
  // The service's successes without a body, with no content type: nothing decoded, no failure.
  server.Respond({204, "No Content", {}, ""});
  // A true result means that an answer arrived and could be processed; whether the status is the
  // wanted one has to be read from StatusCode().
  auto deleted = client->DeleteUserWithResponse(ctx, "alice");
  ASSERT_TRUE(deleted);
  EXPECT_EQ(SetFields(*deleted), "");
  EXPECT_EQ(deleted->StatusCode(), 204);
  auto health = client->HealthCheckWithResponse(ctx);
  ASSERT_TRUE(health);
  EXPECT_EQ(health->Body, "");
  EXPECT_EQ(health->StatusCode(), 204);
  server.Respond({201, "Created", {}, ""});
  // ClaimTokenId declares no body for its 201, so no field is set and the status is the sole sign
  // of success.
  auto claimed = client->ClaimTokenIdWithResponse(ctx, {.ExpiresAt = 1, .TokenId = "t"});
  ASSERT_TRUE(claimed);
  EXPECT_EQ(SetFields(*claimed), "");
  EXPECT_EQ(claimed->StatusCode(), 201);
  // The same empty answer declaring JSON does not decode.
  server.Respond({204, "No Content", {{"Content-Type", "application/json"}}, ""});
  // The content type decides whether decoding is tried. An empty text is not valid JSON, so the
  // call as a whole fails, although the status is the same 204 that passed above without the
  // header.
  EXPECT_FALSE(client->DeleteUserWithResponse(ctx, "alice"));
  // GetVersion decodes only a JSON 200.
  server.Respond({200, "OK", {{"Content-Type", "text/plain"}}, R"({"version":"1"})"});
  auto version = client->GetVersionWithResponse(ctx);
  ASSERT_TRUE(version);
  // The call succeeds and JSON200 stays unset, though the body would parse as JSON. Callers have
  // to test JSON200 before reading it, even after a 200.
  EXPECT_FALSE(version->JSON200);
  // The content type now carries a charset parameter, so the check must look at the media type and
  // not compare the whole header.
  server.Respond({200, "OK", {{"Content-Type", "application/json; charset=utf-8"}}, R"({"version":"1.2"})"});
  version = client->GetVersionWithResponse(ctx);
  ASSERT_TRUE(version && version->JSON200);
  EXPECT_EQ(version->JSON200->Version, "1.2");
}

TEST_F(ClientTest, ServerPathWithOrWithoutSlashAndNoQuery) {
  // Three spellings of one base: without a final slash, with one, and with a query and a fragment.
  // They must all lead to /b/auth/policies/p, so a slash is added where it is missing, not doubled
  // where it is present, and ?x=1#f is dropped.
  for (const std::string& server_url :
       std::vector<std::string>{server.URL() + "/b", server.URL() + "/b/", server.URL() + "/b/?x=1#f"}) {
    auto c = NewClientWithResponses(server_url);
    ASSERT_TRUE(c);
    ASSERT_TRUE((*c)->GetPolicyWithResponse(ctx, "p"));
  }
  for (const auto& r : server.Requests()) EXPECT_EQ(r.target, "/b/auth/policies/p");
  auto empty = NewClient("");
  ASSERT_TRUE(empty);
  EXPECT_EQ((*empty)->Server, "/");
}

}  // namespace
}  // namespace vexmor::auth::apiclient
