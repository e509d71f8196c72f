// The group, policy, user, credential and external-principal operations of the generated client:
// one golden table of requests per family and the answers each operation declares.

#include "pkg/api/apigen/golden_testing.h"
#include "pkg/api/apiruntime/json.h"

namespace vexmor::api::apigen::optables {
namespace {

// Used only on the expected side of the tables, so changing this prefix alters what the tests
// demand and not what the client sends; the two have to move together.
const std::string kIdentityAuth = "/api/v1/auth";

// The whole request line is compared, so a wrong method, a missing segment and a reordered query
// all fail. A path argument is percent-encoded and its percent sign is then encoded again, while a
// query value is encoded once with a space as a plus. Thus the slash in "g/1" becomes %2F and then
// %252F, whereas "a b&c" in the query becomes a+b%26c.
TEST_F(OperationTableTest, GroupRequests) {
  // g already contains the GET verb, so only the read rows can extend it; the POST, PUT and DELETE
  // rows build their target from the prefix again.
  const std::string g = "GET " + kIdentityAuth + "/groups";
  // A row holds a label, the call, the expected method and target, then the expected content type
  // and body. The last two are empty where the operation sends no body, as for AddGroupMembership.
  // The dot rows matter because URL normalisation removes "." and ".." segments, which would turn
  // /groups/.. into a different resource; encoding a dot to %2E and then %252E keeps it an
  // ordinary id.
  ExpectRequests({
      {"ListGroups without parameters", [](auto& c, auto& x) { return Outcome(c.ListGroupsWithResponse(x, {})); }, g,
       "", ""},
      {"ListGroups amount and prefix",
       [](auto& c, auto& x) { return Outcome(c.ListGroupsWithResponse(x, {.Prefix = "a b&c", .Amount = 5})); },
       g + "?amount=5&prefix=a+b%26c", "", ""},
      {"CreateGroup without description",
       [](auto& c, auto& x) { return Outcome(c.CreateGroupWithResponse(x, {.Id = "admins"})); },
       "POST " + kIdentityAuth + "/groups", "application/json", R"({"id":"admins"})"},
      {"CreateGroup",
       [](auto& c, auto& x) { return Outcome(c.CreateGroupWithResponse(x, {.Description = "<all>", .Id = "g"})); },
       "POST " + kIdentityAuth + "/groups", "application/json", R"({"description":"\u003call\u003e","id":"g"})"},
      {"CreateGroupWithBody",
       [](auto& c, auto& x) {
         // The WithBody form passes on the caller's bytes and content type as given, so raw
         // arrives without JSON quotes and under text/plain instead of application/json.
         return Outcome(c.CreateGroupWithBodyWithResponse(x, "text/plain", apiruntime::BytesBody("raw")));
       },
       "POST " + kIdentityAuth + "/groups", "text/plain", "raw"},
      {"DeleteGroup with a slash", [](auto& c, auto& x) { return Outcome(c.DeleteGroupWithResponse(x, "g/1")); },
       "DELETE " + kIdentityAuth + "/groups/g%252F1", "", ""},
      {"GetGroup of a dot", [](auto& c, auto& x) { return Outcome(c.GetGroupWithResponse(x, ".")); }, g + "/%252E", "",
       ""},
      {"GetGroup of two dots", [](auto& c, auto& x) { return Outcome(c.GetGroupWithResponse(x, "..")); },
       g + "/%252E%252E", "", ""},
      {"GetGroup kept characters",
       [](auto& c, auto& x) { return Outcome(c.GetGroupWithResponse(x, "a-1_b.c~$&+:=@")); }, g + "/a-1_b.c~$&+:=@", "",
       ""},
      {"ListGroupMembers",
       [](auto& c, auto& x) { return Outcome(c.ListGroupMembersWithResponse(x, "g", {.After = "", .Amount = 2})); },
       g + "/g/members?after=&amount=2", "", ""},
      {"DeleteGroupMembership group then user",
       [](auto& c, auto& x) { return Outcome(c.DeleteGroupMembershipWithResponse(x, "g", "u")); },
       "DELETE " + kIdentityAuth + "/groups/g/members/u", "", ""},
      {"AddGroupMembership without a body",
       [](auto& c, auto& x) { return Outcome(c.AddGroupMembershipWithResponse(x, "g", "u")); },
       "PUT " + kIdentityAuth + "/groups/g/members/u", "", ""},
      {"ListGroupPolicies in name order",
       [](auto& c, auto& x) {
         // C++ requires designated initialisers in declaration order, here Prefix, After, Amount,
         // while the query is written sorted by parameter name: after, amount, prefix. The
         // expected text follows the names and not the initialiser.
         return Outcome(c.ListGroupPoliciesWithResponse(x, "g", {.Prefix = "p", .After = "p1", .Amount = 1000}));
       },
       g + "/g/policies?after=p1&amount=1000&prefix=p", "", ""},
      {"DetachPolicyFromGroup",
       [](auto& c, auto& x) { return Outcome(c.DetachPolicyFromGroupWithResponse(x, "g", "p")); },
       "DELETE " + kIdentityAuth + "/groups/g/policies/p", "", ""},
      {"AttachPolicyToGroup without a body",
       [](auto& c, auto& x) { return Outcome(c.AttachPolicyToGroupWithResponse(x, "g", "p")); },
       "PUT " + kIdentityAuth + "/groups/g/policies/p", "", ""},
  });
}

// The three statements differ in what is set: the first fills action and condition, the second has
// both present but empty, the third leaves both unset. On the wire that gives [] and {} for the
// second, and a null action with no condition key for the third.
Policy SamplePolicy() {
  PolicyCondition fields;
  // b is set before a on purpose of the check: the encoded record sorts its keys, so "a":["1","x
  // y"] comes out ahead of "b":["2"].
  fields.Set("b", {"2"});
  fields.Set("a", {"1", "x y"});
  Statement_Condition cond;
  cond.Set("o", fields);
  // CreationDate is not set, and the expected body therefore has no creation_date key at all.
  return Policy{
      .Id = "p1",
      .Statement = std::vector<Statement>{
          {.Action = std::vector<std::string>{"fs:Read*"}, .Condition = cond, .Effect = "allow", .Resource = "*"},
          {.Action = std::vector<std::string>{}, .Condition = Statement_Condition{}, .Effect = "deny", .Resource = "r"},
          {.Effect = "deny", .Resource = "r"}}};
}

TEST_F(OperationTableTest, PolicyRequests) {
  const std::string p = kIdentityAuth + "/policies";
  // Bodies are compared as text, so key order and the absence of spaces count. An unset action is
  // still written, as null, while an unset condition drops its key; the last statement shows both.
  const std::string sample =
      R"({"id":"p1","statement":[{"action":["fs:Read*"],"condition":{"o":{"a":["1","x y"],"b":["2"]}},)"
      R"("effect":"allow","resource":"*"},{"action":[],"condition":{},"effect":"deny","resource":"r"},)"
      R"({"action":null,"effect":"deny","resource":"r"}]})";
  // The policy with nothing set shows which keys are written regardless: id as "" and statement as
  // null, with creation_date left out. A space in a path id follows the path rule, so "p 1"
  // becomes p%201 and then p%25201, not p+1.
  ExpectRequests({
      {"ListPolicies without parameters", [](auto& c, auto& x) { return Outcome(c.ListPoliciesWithResponse(x, {})); },
       "GET " + p, "", ""},
      {"CreatePolicy", [](auto& c, auto& x) { return Outcome(c.CreatePolicyWithResponse(x, SamplePolicy())); },
       "POST " + p, "application/json", sample},
      {"CreatePolicy never set", [](auto& c, auto& x) { return Outcome(c.CreatePolicyWithResponse(x, {})); },
       "POST " + p, "application/json", R"({"id":"","statement":null})"},
      {"DeletePolicy with a space", [](auto& c, auto& x) { return Outcome(c.DeletePolicyWithResponse(x, "p 1")); },
       "DELETE " + p + "/p%25201", "", ""},
      {"GetPolicy", [](auto& c, auto& x) { return Outcome(c.GetPolicyWithResponse(x, "p1")); }, "GET " + p + "/p1", "",
       ""},
      {"UpdatePolicy sends the body's id as it is",
       [](auto& c, auto& x) {
         // The id in the path and the id in the body are independent: p1 selects the target while
         // "other" travels in the JSON. The empty statement vector is present and gives [], where
         // an unset one gives null.
         return Outcome(c.UpdatePolicyWithResponse(
             x, "p1", {.CreationDate = 7, .Id = "other", .Statement = std::vector<Statement>{}}));
       },
       "PUT " + p + "/p1", "application/json", R"({"creation_date":7,"id":"other","statement":[]})"},
      {"UpdatePolicyWithBody",
       [](auto& c, auto& x) {
         // A raw body does not change how the path is built, so a/b is still double-encoded to
         // a%252Fb, and the two bytes {} go out under the caller's own content type.
         return Outcome(c.UpdatePolicyWithBodyWithResponse(x, "a/b", "application/x", apiruntime::BytesBody("{}")));
       },
       "PUT " + p + "/a%252Fb", "application/x", "{}"},
  });
}

// Several rows separate unset from false and from empty. InviteUser left unset omits invite_user
// while false writes it, and a Prefix of "" still sends prefix=. A client that tested the value
// instead of its presence would drop these and fail here.
TEST_F(OperationTableTest, UserRequests) {
  const std::string u = kIdentityAuth + "/users";
  ExpectRequests({
      {"ListUsers without parameters", [](auto& c, auto& x) { return Outcome(c.ListUsersWithResponse(x, {})); },
       "GET " + u, "", ""},
      {"CreateUser without invitation",
       [](auto& c, auto& x) { return Outcome(c.CreateUserWithResponse(x, {.Id = "alice"})); }, "POST " + u,
       "application/json", R"({"id":"alice"})"},
      {"CreateUser invitation false",
       [](auto& c, auto& x) { return Outcome(c.CreateUserWithResponse(x, {.Id = "alice", .InviteUser = false})); },
       "POST " + u, "application/json", R"({"id":"alice","invite_user":false})"},
      {"DeleteUser", [](auto& c, auto& x) { return Outcome(c.DeleteUserWithResponse(x, "alice")); },
       "DELETE " + u + "/alice", "", ""},
      {"GetUser by address", [](auto& c, auto& x) { return Outcome(c.GetUserWithResponse(x, "a@b.c")); },
       "GET " + u + "/a@b.c", "", ""},
      {"ListUserGroups", [](auto& c, auto& x) { return Outcome(c.ListUserGroupsWithResponse(x, "u", {.Amount = 1})); },
       "GET " + u + "/u/groups?amount=1", "", ""},
      {"ListUserPolicies every parameter",
       [](auto& c, auto& x) {
         // Declared as Prefix, After, Amount, Effective, the parameters go out as after, amount,
         // effective, prefix. Effective is false and still sent, because it was set.
         return Outcome(
             c.ListUserPoliciesWithResponse(x, "u", {.Prefix = "p", .After = "a", .Amount = 3, .Effective = false}));
       },
       "GET " + u + "/u/policies?after=a&amount=3&effective=false&prefix=p", "", ""},
      {"ListUserPolicies without effective",
       [](auto& c, auto& x) { return Outcome(c.ListUserPoliciesWithResponse(x, "u", {.Prefix = ""})); },
       "GET " + u + "/u/policies?prefix=", "", ""},
      {"DetachPolicyFromUser user then policy",
       [](auto& c, auto& x) { return Outcome(c.DetachPolicyFromUserWithResponse(x, "u", "p")); },
       "DELETE " + u + "/u/policies/p", "", ""},
      {"AttachPolicyToUser without a body",
       [](auto& c, auto& x) { return Outcome(c.AttachPolicyToUserWithResponse(x, "u", "p")); },
       "PUT " + u + "/u/policies/p", "", ""},
  });
}

// The values are raw JSON text, so a string needs quotes of its own inside the C++ literal. The
// number 12345678901234567890 is above the signed 64-bit maximum of 9223372036854775807 and has no
// exact double, so a client that parsed it into either type would change it.
ExternalPrincipalCreation WithSettings() {
  ExternalPrincipalCreation body;
  // The optional map has to exist before the dereferences below, since indexing through an empty
  // optional is undefined behaviour. b is inserted first, but std::map orders its keys, so a is
  // written first. Inside the value of a, n stays ahead of l because that text is not reordered.
  body.Settings.emplace();
  (*body.Settings)["b"] = {R"("s")"};
  (*body.Settings)["a"] = {R"({"n":12345678901234567890,"l":[1.5,null,true]})"};
  return body;
}

TEST_F(OperationTableTest, CredentialAndExternalPrincipalRequests) {
  // u already ends in the user id, so the rows append the child path directly.
  const std::string u = kIdentityAuth + "/users/u";
  // AKIA/1 as a path argument becomes AKIA%252F1. An empty PrincipalId is still sent as
  // principalId=, whereas ListUserCredentials with no parameter set has no question mark at all.
  ExpectRequests({
      {"ListUserCredentials without parameters",
       [](auto& c, auto& x) { return Outcome(c.ListUserCredentialsWithResponse(x, "u", {})); },
       "GET " + u + "/credentials", "", ""},
      {"CreateCredentials without a body",
       [](auto& c, auto& x) { return Outcome(c.CreateCredentialsWithResponse(x, "u")); }, "POST " + u + "/credentials",
       "", ""},
      {"DeleteCredentials user then key",
       [](auto& c, auto& x) { return Outcome(c.DeleteCredentialsWithResponse(x, "u", "k")); },
       "DELETE " + u + "/credentials/k", "", ""},
      {"GetCredentials with a slash",
       [](auto& c, auto& x) { return Outcome(c.GetCredentialsWithResponse(x, "u", "AKIA/1")); },
       "GET " + u + "/credentials/AKIA%252F1", "", ""},
      {"DeleteUserExternalPrincipal empty id",
       [](auto& c, auto& x) { return Outcome(c.DeleteUserExternalPrincipalWithResponse(x, "u", {.PrincipalId = ""})); },
       "DELETE " + u + "/external/principals?principalId=", "", ""},
      {"CreateUserExternalPrincipal without settings",
       [](auto& c, auto& x) {
         // As a query value the id is escaped once: each colon becomes %3A, the slash %2F and the
         // space a plus. In a path the colon would stay literal, as the kept-characters row of the
         // group table shows. A body with nothing set is still the object {}, so the JSON content
         // type goes with it.
         return Outcome(
             c.CreateUserExternalPrincipalWithResponse(x, "u", {.PrincipalId = "arn:aws:iam::1:role/r x"}, {}));
       },
       "POST " + u + "/external/principals?principalId=arn%3Aaws%3Aiam%3A%3A1%3Arole%2Fr+x", "application/json", "{}"},
      {"CreateUserExternalPrincipal empty settings",
       [](auto& c, auto& x) {
         // A map that is present but empty writes "settings":{}, where the unset one of the
         // previous row drops the key.
         return Outcome(c.CreateUserExternalPrincipalWithResponse(
             x, "u", {.PrincipalId = "p"}, {.Settings = std::map<std::string, apiruntime::AnyJSON>{}}));
       },
       "POST " + u + "/external/principals?principalId=p", "application/json", R"({"settings":{}})"},
      {"CreateUserExternalPrincipal settings pass through",
       [](auto& c, auto& x) {
         // The expected body is the two texts from WithSettings placed under sorted keys, so
         // reformatting or reparsing the nested object would fail this row.
         return Outcome(c.CreateUserExternalPrincipalWithResponse(x, "u", {.PrincipalId = "p"}, WithSettings()));
       },
       "POST " + u + "/external/principals?principalId=p", "application/json",
       R"({"settings":{"a":{"n":12345678901234567890,"l":[1.5,null,true]},"b":"s"}})"},
      {"CreateUserExternalPrincipalWithBody keeps the query",
       [](auto& c, auto& x) {
         // The query comes from the parameter struct and not from the body, so replacing the typed
         // body with bytes leaves principalId=p in place.
         return Outcome(c.CreateUserExternalPrincipalWithBodyWithResponse(x, "u", {.PrincipalId = "p"}, "text/plain",
                                                                          apiruntime::BytesBody("raw")));
       },
       "POST " + u + "/external/principals?principalId=p", "text/plain", "raw"},
      {"ListUserExternalPrincipals",
       [](auto& c, auto& x) { return Outcome(c.ListUserExternalPrincipalsWithResponse(x, "u", {.Amount = 10})); },
       "GET " + u + "/external/principals/ls?amount=10", "", ""},
  });
}

// Only the answer counts here, so the arguments are kept minimal. A row lists the statuses for
// which the operation's response has a field of its own. The sets differ between similar calls:
// CreatePolicy and CreateUser declare 409, while CreateGroup declares 404 instead, so a new row
// should not be copied from its neighbour unchecked.
TEST_F(OperationTableTest, IdentityAnswersLandInTheirDeclaredFields) {
  // Operations whose success carries no record, such as DeleteGroup and AttachPolicyToUser, list
  // error statuses alone. CreateUserExternalPrincipal has no 201 for the same reason, although it
  // creates something.
  ExpectDeclaredAnswers({
      {"ListGroups", [](auto& c, auto& x) { return Outcome(c.ListGroupsWithResponse(x, {})); }, {200, 400, 401}},
      {"CreateGroup", [](auto& c, auto& x) { return Outcome(c.CreateGroupWithResponse(x, {})); }, {201, 400, 401, 404}},
      {"DeleteGroup", [](auto& c, auto& x) { return Outcome(c.DeleteGroupWithResponse(x, "g")); }, {400, 401, 404}},
      {"GetGroup", [](auto& c, auto& x) { return Outcome(c.GetGroupWithResponse(x, "g")); }, {200, 400, 401, 404}},
      {"ListGroupMembers",
       [](auto& c, auto& x) { return Outcome(c.ListGroupMembersWithResponse(x, "g", {})); },
       {200, 400, 401}},
      {"DeleteGroupMembership",
       [](auto& c, auto& x) { return Outcome(c.DeleteGroupMembershipWithResponse(x, "g", "u")); },
       {400, 401, 404}},
      {"AddGroupMembership",
       [](auto& c, auto& x) { return Outcome(c.AddGroupMembershipWithResponse(x, "g", "u")); },
       {400, 401, 404}},
      {"ListGroupPolicies",
       [](auto& c, auto& x) { return Outcome(c.ListGroupPoliciesWithResponse(x, "g", {})); },
       {200, 400, 401, 404}},
      {"DetachPolicyFromGroup",
       [](auto& c, auto& x) { return Outcome(c.DetachPolicyFromGroupWithResponse(x, "g", "p")); },
       {400, 401, 404}},
      {"AttachPolicyToGroup",
       [](auto& c, auto& x) { return Outcome(c.AttachPolicyToGroupWithResponse(x, "g", "p")); },
       {400, 401, 404}},
      {"ListPolicies", [](auto& c, auto& x) { return Outcome(c.ListPoliciesWithResponse(x, {})); }, {200, 400, 401}},
      {"CreatePolicy",
       [](auto& c, auto& x) { return Outcome(c.CreatePolicyWithResponse(x, {})); },
       {201, 400, 401, 409}},
      {"DeletePolicy", [](auto& c, auto& x) { return Outcome(c.DeletePolicyWithResponse(x, "p")); }, {400, 401, 404}},
      {"GetPolicy", [](auto& c, auto& x) { return Outcome(c.GetPolicyWithResponse(x, "p")); }, {200, 400, 401, 404}},
      {"UpdatePolicy",
       [](auto& c, auto& x) { return Outcome(c.UpdatePolicyWithResponse(x, "p", {})); },
       {200, 400, 401, 404}},
      {"ListUsers", [](auto& c, auto& x) { return Outcome(c.ListUsersWithResponse(x, {})); }, {200, 400, 401}},
      {"CreateUser", [](auto& c, auto& x) { return Outcome(c.CreateUserWithResponse(x, {})); }, {201, 400, 401, 409}},
      {"DeleteUser", [](auto& c, auto& x) { return Outcome(c.DeleteUserWithResponse(x, "u")); }, {400, 401, 404}},
      {"GetUser", [](auto& c, auto& x) { return Outcome(c.GetUserWithResponse(x, "u")); }, {200, 400, 401, 404}},
      {"ListUserGroups",
       [](auto& c, auto& x) { return Outcome(c.ListUserGroupsWithResponse(x, "u", {})); },
       {200, 400, 401, 404}},
      {"ListUserPolicies",
       [](auto& c, auto& x) { return Outcome(c.ListUserPoliciesWithResponse(x, "u", {})); },
       {200, 400, 401, 404}},
      {"DetachPolicyFromUser",
       [](auto& c, auto& x) { return Outcome(c.DetachPolicyFromUserWithResponse(x, "u", "p")); },
       {400, 401, 404}},
      {"AttachPolicyToUser",
       [](auto& c, auto& x) { return Outcome(c.AttachPolicyToUserWithResponse(x, "u", "p")); },
       {400, 401, 404}},
      {"ListUserCredentials",
       [](auto& c, auto& x) { return Outcome(c.ListUserCredentialsWithResponse(x, "u", {})); },
       {200, 400, 401, 404}},
      {"CreateCredentials",
       [](auto& c, auto& x) { return Outcome(c.CreateCredentialsWithResponse(x, "u")); },
       {201, 400, 401, 404}},
      {"DeleteCredentials",
       [](auto& c, auto& x) { return Outcome(c.DeleteCredentialsWithResponse(x, "u", "k")); },
       {400, 401, 404}},
      {"GetCredentials",
       [](auto& c, auto& x) { return Outcome(c.GetCredentialsWithResponse(x, "u", "k")); },
       {200, 400, 401, 404}},
      {"DeleteUserExternalPrincipal",
       [](auto& c, auto& x) { return Outcome(c.DeleteUserExternalPrincipalWithResponse(x, "u", {})); },
       {400, 401, 404}},
      {"CreateUserExternalPrincipal",
       [](auto& c, auto& x) { return Outcome(c.CreateUserExternalPrincipalWithResponse(x, "u", {}, {})); },
       {400, 401, 404, 409}},
      {"ListUserExternalPrincipals",
       [](auto& c, auto& x) { return Outcome(c.ListUserExternalPrincipalsWithResponse(x, "u", {})); },
       {200, 400, 401, 404}},
  });
}

TEST_F(OperationTableTest, IdentityAnswersDecode) {
  // The answer has to be set before the call that receives it. The status picks the field, here
  // JSON201, and the JSON content type is what makes the body decode at all.
  server.Respond({201,
                  "Created",
                  {{"Content-Type", "application/json"}},
                  R"({"access_key_id":"AKIA","creation_date":5,"secret_access_key":"s3cr3t"})"});
  auto created = client->CreateCredentialsWithResponse(ctx, "u");
  // The first condition says that the call and the decoding succeeded, the second that this status
  // filled its field. ASSERT stops the test before the dereference that follows.
  ASSERT_TRUE(created && created->JSON201);
  EXPECT_EQ(created->JSON201->SecretAccessKey, "s3cr3t");

  // Statement conditions: an empty object is a record without operators, null none at all.
  server.Respond({200,
                  "OK",
                  {{"Content-Type", "application/json"}},
                  R"({"id":"p","statement":[{"action":["a"],"condition":{}},{"condition":null},)"
                  R"({"condition":{"o":{"f":["1"]}}}]})"});
  auto policy = client->GetPolicyWithResponse(ctx, "p");
  // The message is read from error() only on the failing side, since a successful result holds no
  // error.
  ASSERT_TRUE(policy && policy->JSON200) << (policy ? "" : policy.error().Message());
  // A policy keeps an absent creation date unset, unlike the group record at the end of this test,
  // which reports 0.
  EXPECT_FALSE(policy->JSON200->CreationDate);
  // st refers into the record held by policy, so it is good only until policy is assigned again
  // below; checks on it must stay above that assignment.
  const auto& st = policy->JSON200->Statement.value();
  ASSERT_EQ(st.size(), 3u);
  ASSERT_TRUE(st[0].Condition);
  // For {} the condition is present and its map is unset. Code that reads AdditionalProperties
  // therefore has to test it first, even when the condition itself is there.
  EXPECT_FALSE(st[0].Condition->AdditionalProperties);
  EXPECT_FALSE(st[1].Condition);
  EXPECT_EQ(st[2].Condition->Get("o")->Get("f"), std::vector<std::string>{"1"});
  // f is a string here where a list of strings is expected. The failure arises two levels down and
  // each level puts its field name in front, so the message reads from the outside in: o, then f.
  server.Respond(
      {200, "OK", {{"Content-Type", "application/json"}}, R"({"statement":[{"condition":{"o":{"f":"1"}}}]})"});
  policy = client->GetPolicyWithResponse(ctx, "p");
  // One bad nested value fails the whole call in spite of the 200, so no partly decoded policy is
  // handed out.
  ASSERT_FALSE(policy);
  EXPECT_NE(policy.error().Message().find("error unmarshaling field o: error unmarshaling field f"), std::string::npos)
      << policy.error().Message();

  // Settings keep every value as sent; null or absent leaves them unset.
  server.Respond({200,
                  "OK",
                  {{"Content-Type", "application/json"}},
                  R"({"pagination":{"has_more":false,"max_per_page":1,"next_offset":"","results":3},"results":[)"
                  R"({"id":"a","user_id":"u","settings":{"k":[1,{"x":null}],"big":12345678901234567890}},)"
                  R"({"id":"b","settings":null},{"id":"c"}]})"});
  auto principals = client->ListUserExternalPrincipalsWithResponse(ctx, "u", {});
  ASSERT_TRUE(principals && principals->JSON200) << (principals ? "" : principals.error().Message());
  // list refers into principals, which must not be reassigned while it is in use. The size is
  // asserted next, before the three entries are indexed.
  const auto& list = principals->JSON200->Results.value();
  ASSERT_EQ(list.size(), 3u);
  ASSERT_TRUE(list[0].Settings);
  // text is the JSON as it was received, including the nested null, so it can be compared as a
  // plain string.
  EXPECT_EQ(list[0].Settings->at("k").text, R"([1,{"x":null}])");
  EXPECT_EQ(list[0].Settings->at("big").text, "12345678901234567890");
  EXPECT_FALSE(list[1].Settings);
  EXPECT_FALSE(list[2].Settings);
  // UserId is a plain string, so an absent user_id reads as "" and cannot be told from one that
  // was sent empty.
  EXPECT_EQ(list[1].UserId, "");

  // A success without a success record: JSON goes to the default, and an empty JSON body fails.
  server.Respond({201, "Created", {{"Content-Type", "application/json"}}, R"({"message":"m"})"});
  // Outcome reduces a result to text: the name of the record field that was set, nothing when none
  // was, or "error: " followed by the message when the call failed.
  EXPECT_EQ(Outcome(client->CreateUserExternalPrincipalWithResponse(ctx, "u", {}, {})), "JSONDefault");
  // Decoding is triggered by the content type and not by the status. The same 204 without a
  // content type would leave a successful result with no record.
  server.Respond({204, "No Content", {{"Content-Type", "application/json"}}, ""});
  EXPECT_TRUE(Outcome(client->DeleteUserWithResponse(ctx, "u")).starts_with("error: "));
  server.Respond({200, "OK", {{"Content-Type", "application/json"}}, R"({"id":"g"})"});
  auto group = client->GetGroupWithResponse(ctx, "g");
  ASSERT_TRUE(group && group->JSON200);
  // The creation date of a group is a plain number, so a missing key reads as 0, and callers
  // cannot tell it from a real zero.
  EXPECT_EQ(group->JSON200->CreationDate, 0);
  EXPECT_FALSE(group->JSON200->Name || group->JSON200->Description);
}

// AnyJSON accepts whatever text it is given; the check comes when the body is encoded, so a
// malformed setting surfaces as the request is built.
TEST(AnyJSON, ASettingThatIsNotJSONFailsTheBody) {
  ExternalPrincipalCreation body;
  // emplace creates the map and returns a reference to it, so the key can be inserted in the same
  // expression.
  body.Settings.emplace()["k"] = {"{not json"};
  EXPECT_FALSE(apiruntime::EncodeBody(body));
  // The request builder has to pass the encoding failure on. Going ahead without the body would
  // attach a principal and silently drop its settings.
  auto req = NewCreateUserExternalPrincipalRequest("http://h/", "u", {.PrincipalId = "p"}, body);
  EXPECT_FALSE(req) << "nothing is built from a body that cannot be encoded";
}

}  // namespace
}  // namespace vexmor::api::apigen::optables
