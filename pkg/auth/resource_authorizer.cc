/*
 * Answers questions about one action of one user from a policy list taken over at creation. The
 * factory turns away policies that nowhere allow the action, then builds an object whose members
 * are all const. Verdict and Allowed run the full permission check with request attributes, while
 * the repository questions only walk the statements and compare resource patterns, so the two
 * kinds can differ for the same repository.
 */
#include "pkg/auth/resource_authorizer.h"

#include "pkg/auth/arn.h"
#include "pkg/auth/conditions.h"
#include "pkg/auth/wildcard/wildcard.h"

namespace vexmor::auth {
namespace {

// Ends in a slash, so whatever follows it starts with the repository name.
constexpr std::string_view kRepositoryPrefix = "arn:vexmor:fs:::repository/";

// Owns its context, strings and policies, but only points to the caller's attributes. When the
// caller gives none, attrs_ points straight at fixed_, so the check gets a non-null source either
// way and the chain with its null entry is not used.
class resourceAuthorizer final : public ResourceAuthorizer {
 public:
  resourceAuthorizer(Context ctx, std::string action, std::string username, std::vector<model::Policy> policies,
                     const std::string& client_ip, const ConditionAttributes* attrs)
      : ctx_(std::move(ctx)),
        action_(std::move(action)),
        username_(std::move(username)),
        policies_(std::move(policies)),
        fixed_({{"SourceIp", client_ip}}),
        chain_({&fixed_, attrs}),
        attrs_(attrs != nullptr ? static_cast<const ConditionAttributes*>(&chain_) : &fixed_) {}

  resourceAuthorizer(const resourceAuthorizer&) = delete;  // chain_ points into this object
  resourceAuthorizer& operator=(const resourceAuthorizer&) = delete;

  bool AdmitsAllResources() const override { return false; }
  // Any verdict other than CheckAllowed counts as no, so an empty list, which is neutral, is not
  // allowed.
  bool Allowed(const std::vector<std::string>& resources) const override { return Verdict(resources) == CheckAllowed; }
  bool HasDenyScopedToRepo(const std::string& repository) const override {
    return hasEffectScopedToRepo(repository, "deny");
  }
  bool ScopedToRepo(const std::string& repository) const override { return hasEffectScopedToRepo(repository, "allow"); }

  int Verdict(const std::vector<std::string>& resources) const override {
    // Must come before resources.front(), which is undefined on an empty vector.
    if (resources.empty()) return CheckNeutral;
    auto leaf = [&](const std::string& r) {
      return permissions::Node{.Type = permissions::NodeTypePermission, .Permission = {action_, r}, .Nodes = {}};
    };
    permissions::Node node = leaf(resources.front());
    // Two resources become an OR node with two leaves, each pairing action_ with one resource; a
    // single resource stays a bare leaf.
    if (resources.size() > 1) {
      node = permissions::Node{.Type = permissions::NodeTypeOr, .Permission = {}, .Nodes = {}};
      for (const auto& r : resources) node.Nodes.push_back(leaf(r));
    }
    return CheckPermissions(ctx_, username_, policies_, attrs_, node, nullptr);
  }

 private:
  // Returns true at the first statement with the given effect whose action and resource both
  // match. An allow found here is not weighed against denies, so callers have to ask about those
  // separately.
  bool hasEffectScopedToRepo(const std::string& repository, std::string_view effect) const {
    for (const auto& policy : policies_) {
      for (const auto& st : policy.Statement) {
        if (st.Effect != effect || !AnyActionMatches(st, action_)) continue;
        auto resources = ParsePolicyResourceAsList(st.Resource);
        if (!resources) continue;
        for (const auto& r : *resources) {
          auto expanded = ExpandUser(r, username_, effect == "allow");
          if (expanded && resourceScopesRepo(*expanded, repository)) return true;
        }
      }
    }
    return false;
  }

  const Context ctx_;
  const std::string action_;
  const std::string username_;
  const std::vector<model::Policy> policies_;
  // Declared before chain_ and attrs_, which take its address; keep this order, as members are
  // initialised in declaration order.
  const StaticAttributes fixed_;
  const ChainAttributes chain_;
  const ConditionAttributes* const attrs_;
};

}  // namespace

// Looks at neither resources, conditions nor denies, so true means only that the action may be
// allowed somewhere.
bool HasActionOnAnyResource(const std::vector<model::Policy>& policies, const std::string& action) {
  for (const auto& policy : policies) {
    for (const auto& st : policy.Statement) {
      if (st.Effect == "allow" && AnyActionMatches(st, action)) return true;
    }
  }
  return false;
}

bool resourceScopesRepo(const std::string& resource, const std::string& repository) {
  if (resource.starts_with(kRepositoryPrefix)) {
    std::string_view rest = std::string_view(resource).substr(kRepositoryPrefix.size());
    return wildcard::Match(rest.substr(0, rest.find('/')), repository);
  }
  return ArnMatch(resource, std::string(kRepositoryPrefix) + repository);
}

Result<std::shared_ptr<const ResourceAuthorizer>> newResourceAuthorizer(const Context& ctx,
                                                                        const AuthorizationRequest& req,
                                                                        const ConditionAttributes* attrs,
                                                                        const std::string& action,
                                                                        std::vector<model::Policy> policies) {
  // Has to run before the next statement, which moves policies away.
  if (!HasActionOnAnyResource(policies, action)) return Fail(ErrInsufficientPermissions);
  return std::make_shared<const resourceAuthorizer>(ctx, action, req.Username, std::move(policies), req.ClientIP,
                                                    attrs);
}

}  // namespace vexmor::auth
