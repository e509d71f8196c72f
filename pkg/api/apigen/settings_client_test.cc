// The repository settings operations of the generated client (branch lifecycle policies, branch
// protection rules, garbage-collection rules, pull-request settings, and the internal forms of the
// rules operations): the golden table of requests, the If-Match header, and the answers each
// operation declares.

#include "pkg/api/apigen/golden_testing.h"

namespace vexmor::api::apigen::optables {
namespace {

// The "r1" at the end has to agree with the repository id passed in the request rows and the
// header test. The answer tables use "r", which is harmless because they give no expected path.
const std::string kSettingsRepo = "/api/v1/repositories/r1";

// The rows pin down how unset, empty and zero values reach the wire. An unset list is written as
// null, an empty one as [], and an unset optional scalar is left out. Required scalars are written
// even at their zero value, hence default_retention_days 0 and delete_source_branch_on_merge
// false.
TEST_F(OperationTableTest, SettingsRequests) {
  // The lifecycle prefix has two endings, /policies for the rules and /set_allowed for the
  // preflight. The other two prefixes are used as complete paths.
  const std::string lc = kSettingsRepo + "/settings/branch_lifecycle";
  const std::string bp = kSettingsRepo + "/settings/branch_protection";
  const std::string gc = kSettingsRepo + "/settings/gc_rules";
  // The two policies are complementary. The first sets only the patterns, so its other fields must
  // vanish. The second sets the rest, with an empty description and a zero max_age that must still
  // be written, and leaves the patterns unset, which gives "name_patterns":null.
  LifecyclePolicies policies{
      .Policies = std::vector<LifecyclePolicy>{{.NamePatterns = std::vector<std::string>{"feature/*"}},
                                               {.Description = "", .Id = "p2", .MaxAge = 0, .MaxInactivityTime = 7}}};
  ExpectRequests({
      {"DeleteBranchLifecyclePolicies",
       [](auto& c, auto& x) { return Outcome(c.DeleteBranchLifecyclePoliciesWithResponse(x, "r1")); },
       "DELETE " + lc + "/policies", "", ""},
      {"GetBranchLifecyclePolicies",
       [](auto& c, auto& x) { return Outcome(c.GetBranchLifecyclePoliciesWithResponse(x, "r1")); },
       "GET " + lc + "/policies", "", ""},
      {"SetBranchLifecyclePolicies never set",
       [](auto& c, auto& x) { return Outcome(c.SetBranchLifecyclePoliciesWithResponse(x, "r1", {}, {})); },
       "PUT " + lc + "/policies", "application/json", R"({"policies":null})"},
      {"SetBranchLifecyclePolicies",
       [policies](auto& c, auto& x) {
         // The lambda captured its own copy of policies. The expected body is split over two
         // adjacent literals, one for each policy, which form a single JSON text.
         return Outcome(c.SetBranchLifecyclePoliciesWithResponse(x, "r1", {}, policies));
       },
       "PUT " + lc + "/policies", "application/json",
       R"({"policies":[{"name_patterns":["feature/*"]},)"
       R"({"description":"","id":"p2","max_age":0,"max_inactivity_time":7,"name_patterns":null}]})"},
      {"SetBranchLifecyclePoliciesPreflight",
       [](auto& c, auto& x) { return Outcome(c.SetBranchLifecyclePoliciesPreflightWithResponse(x, "r1")); },
       "GET " + lc + "/set_allowed", "", ""},
      {"GetBranchProtectionRules",
       [](auto& c, auto& x) { return Outcome(c.GetBranchProtectionRulesWithResponse(x, "r1")); }, "GET " + bp, "", ""},
      {"SetBranchProtectionRules never set",
       [](auto& c, auto& x) { return Outcome(c.SetBranchProtectionRulesWithResponse(x, "r1", {}, std::nullopt)); },
       "PUT " + bp, "application/json", "null"},
      {"SetBranchProtectionRules empty",
       [](auto& c, auto& x) {
         // The body of this operation is a bare JSON value, not an object around a list. The three
         // rows send null for a list never set, [] for an empty one and an array of pattern
         // objects otherwise, so a caller who means to send no rules must choose between the first
         // two.
         return Outcome(c.SetBranchProtectionRulesWithResponse(x, "r1", {}, std::vector<BranchProtectionRule>{}));
       },
       "PUT " + bp, "application/json", "[]"},
      {"SetBranchProtectionRules",
       [](auto& c, auto& x) {
         // Each inner brace is one rule holding just its pattern, and the array keeps the order
         // given: main, then rel-*.
         return Outcome(c.SetBranchProtectionRulesWithResponse(x, "r1", {},
                                                               std::vector<BranchProtectionRule>{{"main"}, {"rel-*"}}));
       },
       "PUT " + bp, "application/json", R"([{"pattern":"main"},{"pattern":"rel-*"}])"},
      {"DeleteGCRules", [](auto& c, auto& x) { return Outcome(c.DeleteGCRulesWithResponse(x, "r1")); }, "DELETE " + gc,
       "", ""},
      {"GetGCRules", [](auto& c, auto& x) { return Outcome(c.GetGCRulesWithResponse(x, "r1")); }, "GET " + gc, "", ""},
      {"SetGCRules without branch rules",
       [](auto& c, auto& x) { return Outcome(c.SetGCRulesWithResponse(x, "r1", {})); }, "PUT " + gc, "application/json",
       R"({"branches":null,"default_retention_days":0})"},
      {"SetGCRules",
       [](auto& c, auto& x) {
         // With Branches set, its rule for main carries 7 days next to the default of 21. The row
         // above leaves both fields alone and sends null and 0.
         return Outcome(c.SetGCRulesWithResponse(
             x, "r1", {.Branches = std::vector<GarbageCollectionRule>{{"main", 7}}, .DefaultRetentionDays = 21}));
       },
       "PUT " + gc, "application/json",
       R"({"branches":[{"branch_id":"main","retention_days":7}],"default_retention_days":21})"},
      {"GetPullRequestSettings",
       [](auto& c, auto& x) { return Outcome(c.GetPullRequestSettingsWithResponse(x, "r1")); },
       "GET " + kSettingsRepo + "/settings/pull_request", "", ""},
      {"SetPullRequestSettings false is written",
       [](auto& c, auto& x) { return Outcome(c.SetPullRequestSettingsWithResponse(x, "r1", {})); },
       "PUT " + kSettingsRepo + "/settings/pull_request", "application/json",
       R"({"delete_source_branch_on_merge":false})"},
  });
}

// The internal forms live beside /settings, not under it, and differ in method too:
// garbage-collection rules are set with POST on /gc/rules here, but with PUT on /settings/gc_rules
// above. Branch protection rules are created and deleted one at a time, so the DELETE names its
// rule in a JSON body. An empty pattern is sent as it is.
TEST_F(OperationTableTest, InternalRulesRequests) {
  ExpectRequests({
      {"InternalDeleteBranchProtectionRule carries a body",
       [](auto& c, auto& x) { return Outcome(c.InternalDeleteBranchProtectionRuleWithResponse(x, "r1", {"main"})); },
       "DELETE " + kSettingsRepo + "/branch_protection", "application/json", R"({"pattern":"main"})"},
      {"InternalGetBranchProtectionRules",
       [](auto& c, auto& x) { return Outcome(c.InternalGetBranchProtectionRulesWithResponse(x, "r1")); },
       "GET " + kSettingsRepo + "/branch_protection", "", ""},
      {"InternalCreateBranchProtectionRule with an empty pattern",
       [](auto& c, auto& x) { return Outcome(c.InternalCreateBranchProtectionRuleWithResponse(x, "r1", {})); },
       "POST " + kSettingsRepo + "/branch_protection", "application/json", R"({"pattern":""})"},
      {"InternalCreateBranchProtectionRuleWithBody",
       [](auto& c, auto& x) {
         // The bare word main goes out as text and is not wrapped in a pattern object.
         return Outcome(c.InternalCreateBranchProtectionRuleWithBodyWithResponse(x, "r1", "text/plain",
                                                                                 apiruntime::BytesBody("main")));
       },
       "POST " + kSettingsRepo + "/branch_protection", "text/plain", "main"},
      {"CreateBranchProtectionRulePreflight",
       [](auto& c, auto& x) { return Outcome(c.CreateBranchProtectionRulePreflightWithResponse(x, "r1")); },
       "GET " + kSettingsRepo + "/branch_protection/set_allowed", "", ""},
      {"InternalDeleteGarbageCollectionRules",
       [](auto& c, auto& x) { return Outcome(c.InternalDeleteGarbageCollectionRulesWithResponse(x, "r1")); },
       "DELETE " + kSettingsRepo + "/gc/rules", "", ""},
      {"InternalGetGarbageCollectionRules",
       [](auto& c, auto& x) { return Outcome(c.InternalGetGarbageCollectionRulesWithResponse(x, "r1")); },
       "GET " + kSettingsRepo + "/gc/rules", "", ""},
      {"InternalSetGarbageCollectionRules",
       [](auto& c, auto& x) {
         // An empty branch list is sent as [] together with the default of 7 days, while
         // SetGCRules above shows null for a list never set.
         return Outcome(c.InternalSetGarbageCollectionRulesWithResponse(
             x, "r1", {.Branches = std::vector<GarbageCollectionRule>{}, .DefaultRetentionDays = 7}));
       },
       "POST " + kSettingsRepo + "/gc/rules", "application/json", R"({"branches":[],"default_retention_days":7})"},
      {"SetGarbageCollectionRulesPreflight",
       [](auto& c, auto& x) { return Outcome(c.SetGarbageCollectionRulesPreflightWithResponse(x, "r1")); },
       "GET " + kSettingsRepo + "/gc/rules/set_allowed", "", ""},
  });
}

// If-Match travels as a header, which the request rows do not cover. The calls alternate between a
// set and an unset value, and between the typed and the WithBody form, so the positions of the
// recorded requests tell which case is being checked.
TEST_F(OperationTableTest, TheSettingOperationsSendIfMatchUnchangedAndOnlyWhenSet) {
  // The value holds quotes, a comma, a space and a weak tag: "e1", W/"e 2". Quoting, splitting or
  // escaping it on the way would change one of these.
  const std::string etag = R"("e1", W/"e 2")";
  ASSERT_TRUE(client->SetBranchLifecyclePoliciesWithResponse(ctx, "r1", {.IfMatch = etag}, {}));
  ASSERT_TRUE(client->SetBranchLifecyclePoliciesWithBodyWithResponse(ctx, "r1", {}, "application/json",
                                                                     apiruntime::BytesBody("{}")));
  ASSERT_TRUE(client->SetBranchProtectionRulesWithResponse(ctx, "r1", {.IfMatch = etag}, std::nullopt));
  // The parameters are empty braces, not a missing argument: the header value is optional inside
  // them.
  ASSERT_TRUE(
      client->SetBranchProtectionRulesWithBodyWithResponse(ctx, "r1", {}, "text/plain", apiruntime::BytesBody("[]")));
  const auto got = server.Requests();
  // The size is asserted, not just expected, because the loops index up to 3.
  ASSERT_EQ(got.size(), 4u);
  // Requests 0 and 2 are the two calls with a set IfMatch.
  for (size_t i : {0u, 2u}) {
    EXPECT_EQ(got[i].Header("If-Match"), etag) << i;
    // Reading the header by name would hide a repeated one, so the list is counted as well.
    EXPECT_EQ(std::ranges::count_if(got[i].headers, [](const auto& h) { return h.first == "If-Match"; }), 1) << i;
  }
  // Requests 1 and 3 had no value and must lack the header altogether; an empty If-Match would be
  // a different request.
  for (size_t i : {1u, 3u}) EXPECT_FALSE(got[i].HasHeader("If-Match")) << i;
}

// Status 412 is listed only for the two operations that take an If-Match value. Setting the
// lifecycle policies answers 200 with a record, whereas the other writes here list error codes
// alone. A code must be added to the list when its operation gains a field for it. The two readers
// of branch protection rules are left to the next test.
TEST_F(OperationTableTest, SettingsAnswersLandInTheirDeclaredFields) {
  ExpectDeclaredAnswers({
      {"DeleteBranchLifecyclePolicies",
       [](auto& c, auto& x) { return Outcome(c.DeleteBranchLifecyclePoliciesWithResponse(x, "r")); },
       {401, 404}},
      {"GetBranchLifecyclePolicies",
       [](auto& c, auto& x) { return Outcome(c.GetBranchLifecyclePoliciesWithResponse(x, "r")); },
       {200, 400, 401, 404}},
      {"SetBranchLifecyclePolicies",
       [](auto& c, auto& x) { return Outcome(c.SetBranchLifecyclePoliciesWithResponse(x, "r", {}, {})); },
       {200, 400, 401, 403, 404, 412}},
      {"SetBranchLifecyclePoliciesPreflight",
       [](auto& c, auto& x) { return Outcome(c.SetBranchLifecyclePoliciesPreflightWithResponse(x, "r")); },
       {401, 403, 404}},
      {"SetBranchProtectionRules",
       [](auto& c, auto& x) { return Outcome(c.SetBranchProtectionRulesWithResponse(x, "r", {}, {})); },
       {400, 401, 403, 404, 412}},
      {"InternalDeleteBranchProtectionRule",
       [](auto& c, auto& x) { return Outcome(c.InternalDeleteBranchProtectionRuleWithResponse(x, "r", {})); },
       {400, 401, 404}},
      {"InternalCreateBranchProtectionRule",
       [](auto& c, auto& x) { return Outcome(c.InternalCreateBranchProtectionRuleWithResponse(x, "r", {})); },
       {400, 401, 404}},
      {"CreateBranchProtectionRulePreflight",
       [](auto& c, auto& x) { return Outcome(c.CreateBranchProtectionRulePreflightWithResponse(x, "r")); },
       {400, 401, 404, 409}},
      {"DeleteGCRules",
       [](auto& c, auto& x) { return Outcome(c.DeleteGCRulesWithResponse(x, "r")); },
       {400, 401, 403, 404}},
      {"GetGCRules", [](auto& c, auto& x) { return Outcome(c.GetGCRulesWithResponse(x, "r")); }, {200, 400, 401, 404}},
      {"SetGCRules",
       [](auto& c, auto& x) { return Outcome(c.SetGCRulesWithResponse(x, "r", {})); },
       {400, 401, 403, 404}},
      {"GetPullRequestSettings",
       [](auto& c, auto& x) { return Outcome(c.GetPullRequestSettingsWithResponse(x, "r")); },
       {200, 400, 401, 404}},
      {"SetPullRequestSettings",
       [](auto& c, auto& x) { return Outcome(c.SetPullRequestSettingsWithResponse(x, "r", {})); },
       {400, 401, 403, 404}},
      {"InternalDeleteGarbageCollectionRules",
       [](auto& c, auto& x) { return Outcome(c.InternalDeleteGarbageCollectionRulesWithResponse(x, "r")); },
       {400, 401, 404}},
      {"InternalGetGarbageCollectionRules",
       [](auto& c, auto& x) { return Outcome(c.InternalGetGarbageCollectionRulesWithResponse(x, "r")); },
       {200, 400, 401, 404}},
      {"InternalSetGarbageCollectionRules",
       [](auto& c, auto& x) { return Outcome(c.InternalSetGarbageCollectionRulesWithResponse(x, "r", {})); },
       {400, 401, 404}},
      {"SetGarbageCollectionRulesPreflight",
       [](auto& c, auto& x) { return Outcome(c.SetGarbageCollectionRulesPreflightWithResponse(x, "r")); },
       {400, 401, 404}},
  });
}

// The two readers of the rule list decode a JSON array, which the object of the shared table does not
// give: their answers are spelled out here.
TEST_F(OperationTableTest, RuleListAnswers) {
  // One answer from the server and the outcome that both readers must report for it.
  struct Case {
    int code;
    std::string body;
    // Only the start of the outcome text, such as "JSON404" or "error", so that the rest of the
    // text need not be spelled out.
    std::string want;
  };
  // A JSON null counts as a list and fills JSON200, while an object under status 200 is a decoding
  // error. 400, 401 and 404 have their own fields. 403 and 409 have none in these two operations
  // and fall to JSONDefault.
  const std::vector<Case> cases = {
      {200, R"([{"pattern":"main"},{"pattern":"rel-*"}])", "JSON200"},
      {200, "null", "JSON200"},
      {200, R"({"message":"m"})", "error"},
      {400, R"({"message":"m"})", "JSON400"},
      {401, R"({"message":"m"})", "JSON401"},
      {404, R"({"message":"m"})", "JSON404"},
      {403, R"({"message":"m"})", "JSONDefault"},
      {409, R"({"message":"m"})", "JSONDefault"},
  };
  for (const auto& [code, body, want] : cases) {
    // One answer serves both calls below, as it stays set until the next Respond.
    server.Respond({code, "", {{"Content-Type", "application/json"}}, body});
    auto settings = client->GetBranchProtectionRulesWithResponse(ctx, "r1");
    auto internal = client->InternalGetBranchProtectionRulesWithResponse(ctx, "r1");
    for (const std::string& got : {Outcome(settings), Outcome(internal)}) {
      // substr cuts the outcome to the length of want. A shorter outcome is returned whole and
      // then fails the comparison, so nothing is read past its end.
      EXPECT_EQ(got.substr(0, want.size()), want) << code << " " << body;
    }
    // The check on want keeps out the 200 case whose object did not decode; its result holds an
    // error and no list to dereference.
    if (code == 200 && want == "JSON200") {
      // The null body gives a list of size 0, the array one of size 2.
      EXPECT_EQ(settings->JSON200->size(), body == "null" ? 0u : 2u);
      // Equal sizes would not prove equal rules, so the lists of the public and the internal
      // reader are compared by content.
      EXPECT_EQ(*settings->JSON200, *internal->JSON200);
    }
  }
  // The operations without a success record: an empty success is told by its status alone, an empty
  // one that claims JSON fails to decode.
  server.Respond({204, "No Content", {}, ""});
  auto deleted = client->DeleteBranchLifecyclePoliciesWithResponse(ctx, "r1");
  ASSERT_TRUE(deleted);
  // An empty outcome means that no declared field was filled and that no error occurred.
  EXPECT_EQ(Outcome(deleted), "");
  EXPECT_EQ(deleted->Body, "");
  EXPECT_EQ(deleted->StatusCode(), 204);
  server.Respond({204, "No Content", {{"Content-Type", "application/json"}}, ""});
  // The same 204 answer is used for three calls, one per operation. 204 is not among the codes
  // these operations declare, so the failures show that a body labelled JSON is decoded under
  // other statuses as well.
  EXPECT_FALSE(client->DeleteBranchLifecyclePoliciesWithResponse(ctx, "r1"));
  EXPECT_FALSE(client->SetBranchLifecyclePoliciesPreflightWithResponse(ctx, "r1"));
  EXPECT_FALSE(client->SetBranchProtectionRulesWithResponse(ctx, "r1", {}, std::nullopt));

  server.Respond(
      {200, "OK", {{"Content-Type", "application/json"}}, R"({"policies":[{"name_patterns":["a"],"max_age":"1d"}]})"});
  // "1d" is a string where max_age needs a number. The whole call fails, even though the patterns
  // beside it are well formed.
  EXPECT_FALSE(client->GetBranchLifecyclePoliciesWithResponse(ctx, "r1")) << "an age that is not an integer";
  server.Respond(
      {200, "OK", {{"Content-Type", "application/json"}}, R"({"branches":[{"branch_id":"main","retention_days":7}]})"});
  // This answer has a branch rule but no default, so one record shows both a value that was
  // decoded and one that was missing.
  auto rules = client->GetGCRulesWithResponse(ctx, "r1");
  ASSERT_TRUE(rules && rules->JSON200);
  EXPECT_EQ(rules->JSON200->Branches.value().at(0).RetentionDays, 7);
  // The missing default_retention_days reads as 0, so a caller cannot tell it from a zero that the
  // server sent.
  EXPECT_EQ(rules->JSON200->DefaultRetentionDays, 0);
}

}  // namespace
}  // namespace vexmor::api::apigen::optables
