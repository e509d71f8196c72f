// ARNs, conditions, policy validation and evaluation.
#include <gtest/gtest.h>

#include "pkg/auth/arn.h"
#include "pkg/auth/authorize.h"
#include "pkg/auth/conditions.h"
#include "pkg/auth/resource_authorizer.h"

namespace vexmor::auth {
namespace {

using permissions::Node;

// Region and account are left empty, and the trailing slash lets tests append a repository name or
// a pattern directly.
const std::string kRepo = "arn:vexmor:fs:::repository/";

TEST(Arn, ParseAndMatch) {
  auto arn = ParseARN("arn:vexmor:fs:::namespace/s3://bucket/x").value();
  EXPECT_EQ(arn.Service, "fs");
  EXPECT_EQ(arn.ResourceID, "namespace/s3://bucket/x");
  // In order: another partition, an empty service, an empty resource, too few parts, and a wrong
  // first word.
  for (auto bad : {"arn:aws:fs:::x", "arn:vexmor::::x", "arn:vexmor:fs:::", "arn:vexmor:fs:x", "x:vexmor:fs:::r"}) {
    EXPECT_TRUE(errors::Is(ParseARN(bad).error(), ErrInvalidARN)) << bad;
  }
  struct Case {
    std::string pattern, resource;
    bool want;
  };
  const Case cases[] = {
      {kRepo + "*", kRepo + "r1", true},
      {kRepo + "*", kRepo + "r1/branch/main", true},
      {"arn:vexmor:fs:eu-west:"
       ":repository/r1",
       kRepo + "r1", true},  // regions are not compared
      {"arn:vexmor:fs::123:repository/r1", kRepo + "r1", false},
      {"arn:vexmor:auth:::repository/r1", kRepo + "r1", false},
      {"*", "not an arn", true},
      {kRepo + "*", "not an arn", false},
      {"arn:aws:fs:::repository/*", "arn:aws:fs:::repository/r1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ArnMatch(c.pattern, c.resource), c.want) << c.pattern << " ~ " << c.resource;
}

TEST(Arn, StatementResourcesAsList) {
  // A resource text may hold a JSON array of ARNs or a single one; the single form comes back as a
  // list of one.
  EXPECT_EQ(ParsePolicyResourceAsList("[\"" + kRepo + "a\",\"" + kRepo + "b\"]").value(),
            (std::vector<std::string>{kRepo + "a", kRepo + "b"}));
  EXPECT_EQ(ParsePolicyResourceAsList("*").value(), std::vector<std::string>{"*"});
  // Valid JSON is not enough, since the elements have to be strings.
  auto bad = ParsePolicyResourceAsList("[1, 2]");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("unmarshal resource: ")) << bad.error().Message();
  EXPECT_EQ(ParsePolicyResourceAsList("").error().Message(), "invalid ARN");
}

TEST(Conditions, Operators) {
  // "Empty" is present but blank, which the address operators must treat differently from a
  // malformed address: the result is false, not an error.
  const StaticAttributes attrs({{"SourceIp", "10.1.2.3"}, {"Env", "prod-eu"}, {"Empty", ""}});
  struct Case {
    std::string op;
    ConditionFields fields;
    bool want;
  };
  // Values of one field are alternatives, while the fields of one operator must hold together.
  // StringEquals compares whole values, so "prod" does not match "prod-eu". An operator without
  // fields holds, as there is nothing to fail.
  const Case cases[] = {
      {"StringEquals", {{"Env", {"dev", "prod-eu"}}}, true},
      {"StringEquals", {{"Env", {"prod"}}}, false},
      {"StringNotEquals", {{"Missing", {"x"}}}, false},  // a missing attribute is false, negated too
      {"StringLike", {{"Env", {"prod-*"}}}, true},
      {"StringNotLike", {{"Env", {"prod-*"}}}, false},
      {"StringLike", {{"Env", {"prod-*"}}, {"SourceIp", {"192.*"}}}, false},  // every field must pass
      {"IpAddress", {{"SourceIp", {"10.0.0.0/8"}}}, true},
      {"IpAddress", {{"SourceIp", {" 10.1.2.3 "}}}, true},                    // trimmed when evaluated
      {"IpAddress", {{"SourceIp", {"10.0.0.0/8", "not an address"}}}, true},  // never reached
      {"NotIpAddress", {{"SourceIp", {"10.0.0.0/8"}}}, false},
      {"NotIpAddress", {{"SourceIp", {"11.0.0.0/8"}}}, true},
      {"IpAddress", {{"Empty", {"10.0.0.0/8"}}}, false},
      {"NotIpAddress", {{"Empty", {"10.0.0.0/8"}}}, false},
      {"IpAddress", {}, true},
  };
  for (const auto& c : cases) {
    auto got = OperatorFactory(c.op).value()->Evaluate(c.fields, &attrs);
    // An evaluation error is separate from a false result, so it is ruled out before the value is
    // read.
    ASSERT_TRUE(got) << c.op << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.op;
  }
}

TEST(Conditions, AddressForms) {
  // Returns the whole result instead of a bool, because the later cases inspect the error.
  auto held = [](const std::string& ip, const std::string& value) {
    const StaticAttributes attrs({{"SourceIp", ip}});
    return OperatorFactory("IpAddress").value()->Evaluate({{"SourceIp", {value}}}, &attrs);
  };
  EXPECT_TRUE(held("::ffff:10.1.2.3", "10.0.0.0/8").value());  // an IPv4 network holds mapped addresses
  EXPECT_FALSE(held("11.0.0.1", "10.0.0.0/8").value());
  EXPECT_TRUE(held("::ffff:10.1.2.3", "10.1.2.3").value());
  EXPECT_TRUE(held("2001:db8::1", "2001:db8::/32").value());
  // Comparing an IPv4 address with an IPv6 network is false, not an error.
  EXPECT_FALSE(held("10.1.2.3", "2001:db8::/32").value());
  auto bad_ip = held("not-an-ip", "10.0.0.0/8");
  EXPECT_TRUE(errors::Is(bad_ip.error(), ErrInvalidIPFormat));
  EXPECT_EQ(bad_ip.error().Message(), "invalid IP format in field SourceIp: not-an-ip");
  // The address is valid and the network is not: an IPv4 prefix length ends at 32. The message
  // shows the value after trimming.
  auto bad_value = held("11.0.0.1", " 10.0.0.0/33 ");
  EXPECT_TRUE(errors::Is(bad_value.error(), ErrInvalidIPCIDRFormat));
  EXPECT_EQ(bad_value.error().Message(), "invalid IP/CIDR format in field SourceIp: 10.0.0.0/33");
}

TEST(Conditions, EvaluationAndValidationErrors) {
  const model::Conditions ip = {{"IpAddress", {{"SourceIp", {"10.0.0.0/8"}}}}};
  // With no conditions the attributes are not needed, so null is accepted; the next line shows
  // that one condition is enough to make null an error.
  EXPECT_TRUE(EvaluateConditions({}, nullptr).value());
  EXPECT_TRUE(errors::Is(EvaluateConditions(ip, nullptr).error(), ErrInvalidAttributes));
  const StaticAttributes attrs({});
  auto unknown = EvaluateConditions({{"Bogus", {{"a", {"b"}}}}}, &attrs);
  EXPECT_EQ(unknown.error().Message(), "unsupported condition operator: Bogus");
  // An unknown operator is refused even without fields, so validation catches it before a policy
  // is evaluated.
  EXPECT_TRUE(errors::Is(ValidateStatementConditions({{"Bogus", {}}}), ErrUnsupportedConditionOperator));
  EXPECT_TRUE(errors::Is(ValidateStatementConditions({{"StringEquals", {{"", {"x"}}}}}), ErrMissingFieldName));
  // Validation is stricter than evaluation: a leading blank is refused here, though the operators
  // trim it when they run. The message says IpAddress for the negated operator too, and its double
  // space is the separator followed by the value's own blank.
  Error blank = ValidateStatementConditions({{"NotIpAddress", {{"SourceIp", {" 10.0.0.0/8"}}}}});
  EXPECT_EQ(blank.Message(), "invalid IP/CIDR format in IpAddress for 'SourceIp':  10.0.0.0/8");
  EXPECT_FALSE(ValidateStatementConditions(ip));
}

TEST(ValidatePolicy, FirstProblemWins) {
  auto policy = [](std::string name, model::Statement st) {
    return model::Policy{.DisplayName = std::move(name), .Statement = {std::move(st)}};
  };
  // The starting point for the cases below: valid as it stands, so each case fails only for the
  // one thing it changes.
  const model::Statement good{.Effect = "allow", .Action = {"fs:Read*"}, .Resource = "arn:aws:s3:::b"};
  EXPECT_FALSE(ValidatePolicy(policy("p", good)));  // another partition passes validation
  struct Case {
    model::Policy p;
    std::string text;
  };
  // Works on a copy of the good statement, which keeps one case's change out of the next.
  auto with = [&](auto change) {
    model::Statement st = good;
    change(st);
    return policy("p", st);
  };
  // In the action and resource cases the faulty entry is the second one, which shows that checking
  // goes on past a valid first entry.
  const Case cases[] = {
      {policy("", good), "empty name: validation error"},
      {with([](auto& s) {
         s.Action = {"fs:Read", "nope"};
       }),
       "validation error: nope: invalid action"},
      {with([](auto& s) { s.Resource = "[\"*\", \"repo\"]"; }), "validation error: ARN 'repo'"},
      {with([](auto& s) { s.Effect = "Allow"; }), "validation error: effect 'Allow'"},
      {with([](auto& s) {
         s.Condition = {{"Bogus", {}}};
       }),
       "unsupported condition operator: Bogus"},
  };
  for (const auto& c : cases) EXPECT_EQ(errors::Text(ValidatePolicy(c.p)), c.text);
}

// A leaf node asks for one action on one resource; the trees below are built from these.
Node Leaf(const std::string& action, const std::string& resource) {
  return Node{.Type = permissions::NodeTypePermission, .Permission = {action, resource}, .Nodes = {}};
}

model::Policy Allow(const std::string& action, const std::string& resource, model::Conditions cond = {}) {
  return {.DisplayName = "allow",
          .Statement = {{.Effect = "allow", .Action = {action}, .Resource = resource, .Condition = std::move(cond)}}};
}

model::Policy Deny(const std::string& action, const std::string& resource, model::Conditions cond = {}) {
  return {.DisplayName = "deny",
          .Statement = {{.Effect = "deny", .Action = {action}, .Resource = resource, .Condition = std::move(cond)}}};
}

struct Check {
  CheckResult result;
  std::string missing;
};

Check Evaluate(const std::vector<model::Policy>& policies, const Node& node, const std::string& ip = "10.1.2.3",
               const std::string& user = "alice") {
  const StaticAttributes attrs({{"SourceIp", ip}});
  MissingPermissions missing;
  CheckResult r = CheckPermissions(context::Background(), user, policies, &attrs, node, &missing);
  return {r, missing.String()};
}

TEST(CheckPermissions, DenyWinsWhateverTheOrder) {
  const auto allow = Allow("fs:*", kRepo + "*");
  EXPECT_EQ(Evaluate({allow}, Leaf("fs:ListMirrors", kRepo + "r1")).result, CheckAllowed);
  EXPECT_EQ(Evaluate({allow}, Leaf("fs:ListMirrors", kRepo + "r1/branch/main")).result, CheckAllowed);
  // Tries a deny by exact name and one by pattern, each before and after the allow, because the
  // verdict must not depend on policy order.
  for (const auto& deny : {Deny("fs:DeleteRepository", kRepo + "r1"), Deny("fs:Delete*", kRepo + "r1")}) {
    for (const auto& policies : {std::vector{allow, deny}, std::vector{deny, allow}}) {
      Check c = Evaluate(policies, Leaf("fs:DeleteRepository", kRepo + "r1"));
      EXPECT_EQ(c.result, CheckDenied);
      // For a leaf, the text quotes the action as the deny statement writes it, so the second deny
      // reports "fs:Delete*" and not the action asked for.
      EXPECT_EQ(c.missing, "denied permission to " + deny.Statement[0].Action[0]);
    }
  }
  // No statement names this action, so the result is neutral, not denied. Callers can tell "nobody
  // allowed it" from "somebody forbade it".
  Check none = Evaluate({allow}, Leaf("auth:ListUsers", kRepo + "r1"));
  EXPECT_EQ(none.result, CheckNeutral);
  EXPECT_EQ(none.missing, "not allowed to auth:ListUsers");
}

TEST(CheckPermissions, OrAndTrees) {
  const std::vector policies = {Allow("fs:Read", kRepo + "*"), Deny("fs:Write", kRepo + "*")};
  const Node read = Leaf("fs:Read", kRepo + "r"), write = Leaf("fs:Write", kRepo + "r"),
             other = Leaf("fs:Other", kRepo + "r");
  auto tree = [](permissions::NodeType t, std::vector<Node> nodes) {
    return Node{.Type = t, .Permission = {}, .Nodes = std::move(nodes)};
  };
  // An empty And is allowed, since no child fails, while an empty Or is neutral, since no child
  // allows.
  EXPECT_EQ(Evaluate(policies, tree(permissions::NodeTypeAnd, {})).result, CheckAllowed);
  EXPECT_EQ(Evaluate(policies, tree(permissions::NodeTypeOr, {})).result, CheckNeutral);
  EXPECT_EQ(Evaluate(policies, tree(permissions::NodeTypeOr, {other, read})).result, CheckAllowed);
  // The Or node cannot stop at the first allowed child: read is allowed, but the denied write
  // after it decides the result.
  EXPECT_EQ(Evaluate(policies, tree(permissions::NodeTypeOr, {read, write})).result, CheckDenied);
  EXPECT_EQ(Evaluate(policies, tree(permissions::NodeTypeAnd, {read, other})).result, CheckNeutral);
  // A node type that the evaluator does not know is denied, not ignored.
  EXPECT_EQ(
      Evaluate(policies, Node{.Type = static_cast<permissions::NodeType>(9), .Permission = {}, .Nodes = {}}).result,
      CheckDenied);
}

TEST(CheckPermissions, UserVariableResourceListsAndBrokenStatements) {
  // "${user}" is replaced by the name of the user being checked, so for alice the pattern becomes
  // "repository/alice*".
  const auto own = Allow("fs:*", kRepo + "${user}*");
  EXPECT_EQ(Evaluate({own}, Leaf("fs:Read", kRepo + "alice-data")).result, CheckAllowed);
  EXPECT_EQ(Evaluate({own}, Leaf("fs:Read", kRepo + "bob-data")).result, CheckNeutral);
  // A name with wildcard characters stays the user's own name.
  EXPECT_EQ(Evaluate({own}, Leaf("fs:Read", kRepo + "bob-data"), "", "*").result, CheckNeutral);
  // Even a resource that begins with a literal star is not granted to the user named "*".
  EXPECT_EQ(Evaluate({own}, Leaf("fs:Read", kRepo + "*x"), "", "*").result, CheckNeutral);

  const auto two = Allow("fs:Read", "[\"" + kRepo + "a\",\"" + kRepo + "b\"]");
  EXPECT_EQ(Evaluate({two}, Leaf("fs:Read", kRepo + "a")).result, CheckAllowed);
  EXPECT_EQ(Evaluate({two}, Leaf("fs:Read", kRepo + "b")).result, CheckAllowed);
  // The broken statement concerns an action nobody asked for, yet it turns an otherwise allowed
  // check into a denial.
  const auto broken = Allow("fs:Nothing", "[not json]");
  EXPECT_EQ(Evaluate({Allow("fs:Read", "*"), broken}, Leaf("fs:Read", kRepo + "a")).result, CheckDenied);

  // A condition that cannot be evaluated refuses every check, even of actions it does not name.
  const auto ip_bound = Allow("fs:Write", "*", {{"IpAddress", {{"SourceIp", {"10.0.0.0/8"}}}}});
  EXPECT_EQ(Evaluate({Allow("fs:Read", "*"), ip_bound}, Leaf("fs:Read", kRepo + "a"), "not-an-ip").result, CheckDenied);
  const auto deny_elsewhere = Deny("fs:Read", "*", {{"IpAddress", {{"SourceIp", {"192.168.0.0/16"}}}}});
  EXPECT_EQ(Evaluate({Allow("fs:Read", "*"), deny_elsewhere}, Leaf("fs:Read", kRepo + "a")).result, CheckAllowed);
}

TEST(CheckPermissions, PrefixRules) {
  const std::string prefix = kRepo + "r1/object/data/";
  struct Case {
    std::string resource;
    bool covers, intersects;
  };
  const Case cases[] = {
      {kRepo + "r1/object/*", true, true},
      {kRepo + "r1/object/data/file", false, true},
      {kRepo + "r1/*", true, true},
      {kRepo + "r1/object/data/sub/*", false, true},
      {kRepo + "r2/*", false, false},
      {kRepo + "r?/x", false, true},  // complex patterns intersect but never cover
      {"*", true, true},
      {"arn:vexmor:auth:::repository/r1/*", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resourceCoversPrefix(c.resource, prefix), c.covers) << c.resource;
    EXPECT_EQ(resourceIntersectsPrefix(c.resource, prefix), c.intersects) << c.resource;
  }
  // A prefix node asks about everything under the prefix at once, so an allow has to cover it,
  // while a deny only has to intersect it.
  const Node node{.Type = permissions::NodeTypePrefix, .Permission = {"fs:Read", prefix}, .Nodes = {}};
  const auto allow = Allow("fs:Read", kRepo + "r1/*");
  EXPECT_EQ(Evaluate({allow}, node).result, CheckAllowed);
  // A deny refuses a prefix whether or not its conditions hold; a leaf only when they hold.
  const auto deny = Deny("fs:Re*", kRepo + "r1/object/data/file", {{"IpAddress", {{"SourceIp", {"192.0.2.0/24"}}}}});
  Check refused = Evaluate({allow, deny}, node);
  EXPECT_EQ(refused.result, CheckDenied);
  EXPECT_EQ(refused.missing, "denied permission to fs:Read");  // the requested action, not the pattern
  EXPECT_EQ(Evaluate({allow, deny}, Leaf("fs:Read", kRepo + "r1/object/data/file")).result, CheckAllowed);
  // Allowing one file under the prefix does not cover the prefix, so the result is neutral.
  Check neutral = Evaluate({Allow("fs:Read", kRepo + "r1/object/data/file")}, node);
  EXPECT_EQ(neutral.result, CheckNeutral);
  EXPECT_EQ(neutral.missing, "not allowed to fs:Read");
}

// Serves policies by name from a map that the test fills. Listing effective policies fails, so a
// check that ignored the session's own policy IDs would show up as an error.
class FakeFetcher final : public PolicyFetcher {
 public:
  std::map<std::string, model::Policy> policies;
  Result<model::Policy> GetPolicy(const Context&, const std::string& name) override {
    auto it = policies.find(name);
    // Keeps ErrNotFound as the cause, which marks a missing policy apart from other failures.
    if (it == policies.end()) return Fail(errors::Wrapf(ErrNotFound, "{}", name));
    return it->second;
  }
  Result<Paged<model::Policy>> ListEffectivePolicies(const Context&, const std::string&,
                                                     const model::PaginationParams&) override {
    return Fail(errors::New("effective policies must not be read for a session"));
  }
};

TEST(KVAuthorize, SessionPoliciesSkipMissingOnes) {
  FakeFetcher fetcher;
  fetcher.policies["read"] = Allow("fs:Read", "*");
  fetcher.policies["write"] = Allow("fs:Write", "*");
  auto session = std::make_shared<model::Session>();
  // The missing policy sits between two that exist, and the permission checked below comes from
  // the last. It is granted only if loading carries on past the gap.
  session->PolicyIDs = {"read", "gone", "write"};
  AuthorizationRequest req{
      .Username = "alice", .Session = session, .RequiredPermissions = Leaf("fs:Write", "*"), .ClientIP = ""};
  auto loaded = LoadSessionPolicies(context::Background(), fetcher, session->PolicyIDs, logging::DummyLogger());
  ASSERT_EQ(loaded.value().size(), 2u);
  EXPECT_TRUE(KVAuthorize(context::Background(), fetcher, logging::DummyLogger(), req, nullptr).value().Allowed);
}

TEST(KVAuthorize, SourceIpComesFromTheRequestAheadOfCallerAttributes) {
  FakeFetcher fetcher;
  // The policy demands an empty SourceIp, which is what the request carries, while the caller's
  // attributes claim 10.9.9.9. The check passes only if the request's value is used, even though
  // it is empty. Team is found in the caller's attributes alone.
  fetcher.policies["p"] = Allow("fs:Read", "*", {{"StringEquals", {{"SourceIp", {""}}, {"Team", {"red"}}}}});
  auto session = std::make_shared<model::Session>();
  session->PolicyIDs = {"p"};
  const StaticAttributes caller({{"SourceIp", "10.9.9.9"}, {"Team", "red"}});
  AuthorizationRequest req{
      .Username = "alice", .Session = session, .RequiredPermissions = Leaf("fs:Read", "*"), .ClientIP = ""};
  EXPECT_TRUE(KVAuthorize(context::Background(), fetcher, logging::DummyLogger(), req, &caller).value().Allowed);
  // Without the caller's attributes Team is missing, so the condition is false. The refusal
  // arrives inside a successful result, not as a failed call.
  auto refused = KVAuthorize(context::Background(), fetcher, logging::DummyLogger(), req, nullptr).value();
  EXPECT_FALSE(refused.Allowed);
  EXPECT_EQ(refused.Error.Message(), "insufficient permissions");
}

TEST(ResourceAuthorizer, OneActionManyResources) {
  // The allow on "r1*" also takes in r1-secret, which the deny then removes. The last policy names
  // another service, so it must not widen what is allowed in fs.
  const std::vector policies = {Allow("fs:Read", kRepo + "r1*"), Deny("fs:Read", kRepo + "r1-secret"),
                                Allow("fs:Read", "arn:vexmor:auth:::repository/x")};
  const AuthorizationRequest req{.Username = "alice", .Session = nullptr, .RequiredPermissions = {}, .ClientIP = ""};
  // When no policy mentions the action, building the authorizer already fails, so there is nothing
  // to ask for a verdict.
  EXPECT_TRUE(newResourceAuthorizer(context::Background(), req, nullptr, "fs:Write", policies)
                  .error()
                  .SameAs(ErrInsufficientPermissions));
  auto authz = newResourceAuthorizer(context::Background(), req, nullptr, "fs:Read", policies).value();
  EXPECT_FALSE(authz->AdmitsAllResources());
  EXPECT_EQ(authz->Verdict({}), CheckNeutral);
  EXPECT_EQ(authz->Verdict({kRepo + "r1"}), CheckAllowed);
  // Resources passed together are alternatives for an allow, but a deny on one of them refuses the
  // whole set. Below, r2 matches nothing and r1 still carries the set.
  EXPECT_EQ(authz->Verdict({kRepo + "r1", kRepo + "r1-secret"}), CheckDenied);
  EXPECT_EQ(authz->Verdict({kRepo + "r2", kRepo + "r1"}), CheckAllowed);
  EXPECT_FALSE(authz->Allowed({kRepo + "r2"}));
  EXPECT_TRUE(authz->ScopedToRepo("r1"));
  EXPECT_FALSE(authz->ScopedToRepo("r2"));
  // The deny is tied to its exact repository: r1 is a prefix of "r1-secret" but is not affected by
  // it.
  EXPECT_TRUE(authz->HasDenyScopedToRepo("r1-secret"));
  EXPECT_FALSE(authz->HasDenyScopedToRepo("r1"));
}

TEST(ResourceAuthorizer, RepositoryScope) {
  struct Case {
    std::string resource;
    bool scopes_r1;
  };
  // A pattern scopes a repository when it can reach the repository or something inside it, so one
  // branch of r1 is enough. The service must still be fs.
  const Case cases[] = {
      {kRepo + "r*", true},
      {kRepo + "r1/*", true},
      {kRepo + "r1/branch/main", true},
      {kRepo + "r2/*", false},
      {"*", true},
      {"arn:vexmor:fs:::*", true},
      {"arn:vexmor:auth:::repository/r1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(resourceScopesRepo(c.resource, "r1"), c.scopes_r1) << c.resource;
}

}  // namespace
}  // namespace vexmor::auth
