/*
 * Decides whether a user's policies permit a tree of permissions. KVAuthorize loads the policies
 * of the session or the user, puts the client address ahead of the caller's condition attributes,
 * and turns every result except an allow into a refusal. The evaluation recurses through the tree:
 * leaves match single resources, prefix nodes reason about whole ranges of names, and Or and And
 * nodes combine their children. An allow found in one statement never ends the scan of the
 * statements, because a later one may still deny.
 */
#include "pkg/auth/authorize.h"

#include <optional>

#include "pkg/auth/arn.h"
#include "pkg/auth/conditions.h"
#include "pkg/auth/wildcard/wildcard.h"

namespace vexmor::auth {

namespace {
constexpr std::string_view kUserVariable = "${user}";
}  // namespace

std::optional<std::string> ExpandUser(const std::string& pattern, const std::string& username, bool grants) {
  // This comes before the wildcard check, so a user name holding "*" or "?" loses only the grants
  // that mention the variable.
  if (pattern.find(kUserVariable) == std::string::npos) return pattern;
  if (grants && username.find_first_of("*?") != std::string::npos) return std::nullopt;
  std::string out;
  size_t pos = 0;
  // The search runs over pattern, not out, so inserted names are never expanded again. For
  // "a/${user}/b" and "bob", the variable is found at 2, "a/" and "bob" are appended, pos becomes
  // 9, and the final append adds "/b".
  for (size_t at; (at = pattern.find(kUserVariable, pos)) != std::string::npos; pos = at + kUserVariable.size()) {
    out.append(pattern, pos, at - pos).append(username);
  }
  return out.append(pattern, pos);
}

bool AnyActionMatches(const model::Statement& st, const std::string& action) {
  for (const auto& pattern : st.Action) {
    if (wildcard::Match(pattern, action)) return true;
  }
  return false;
}

namespace {

// Borrows everything by reference or pointer, so it must not outlive the call that builds it.
// attrs and missing may be null.
struct Evaluation {
  const Context& ctx;
  const std::string& username;
  const std::vector<model::Policy>& policies;
  const ConditionAttributes* attrs;
  MissingPermissions* missing;
  bool audit;  // adds "source_ip" to the log lines (CheckPermissions)

  void Deny(const std::string& what) const {
    if (missing != nullptr) missing->Denied.push_back(what);
  }
  void NotAllowed(const std::string& what) const {
    if (missing != nullptr) missing->NotAllowed.push_back(what);
  }

  CheckResult Evaluate(const permissions::Node& node) const;
  CheckResult Leaf(const permissions::Permission& perm) const;
  CheckResult Prefix(const permissions::Permission& perm) const;
  // The logger of a node's lines, built only when a line is written: building it copies the
  // context's fields, and an evaluation that goes well writes none.
  logging::Logger Log() const;
};

logging::Logger Evaluation::Log() const {
  logging::Logger log = logging::FromContext(ctx);
  if (audit && attrs != nullptr) {
    auto ip = attrs->Get("SourceIp");
    if (ip) {
      // An absent SourceIp is ordinary and passes silently; another lookup error gets its own
      // warning, and the caller's line is then written without the field.
      log = log.WithField("source_ip", *ip);
    } else if (!errors::Is(ip.error(), ErrAttributeNotFound)) {
      log.WithError(ip.error()).Warn("failed to resolve SourceIp for audit log");
    }
  }
  return log;
}

CheckResult Evaluation::Evaluate(const permissions::Node& node) const {
  switch (node.Type) {
    case permissions::NodeTypePermission: return Leaf(node.Permission);
    case permissions::NodeTypeOr: {
      CheckResult result = CheckNeutral;
      // An allow sticks but does not end the loop, since a later child may still deny: neutral,
      // allowed, neutral gives allowed, while allowed, denied gives denied.
      for (const auto& child : node.Nodes) {
        const CheckResult r = Evaluate(child);
        if (r == CheckDenied) return CheckDenied;
        if (result != CheckAllowed) result = r;
      }
      return result;
    }
    case permissions::NodeTypeAnd:
      // Stops at the first child that is not allowed and returns that child's result, so neutral
      // followed by denied gives neutral. Children after it are not evaluated and leave nothing in
      // missing.
      for (const auto& child : node.Nodes) {
        const CheckResult r = Evaluate(child);
        if (r != CheckAllowed) return r;
      }
      return CheckAllowed;
    case permissions::NodeTypePrefix: return Prefix(node.Permission);
  }
  Log().Error("unknown permission node type");
  return CheckDenied;
}

// Conditions and resources are read before actions are compared, so a statement whose condition
// cannot be evaluated denies even when its actions concern something else. Prefix differs: it
// skips statements with unrelated actions first.
CheckResult Evaluation::Leaf(const permissions::Permission& perm) const {
  CheckResult result = CheckNeutral;
  for (const auto& policy : policies) {
    for (const auto& st : policy.Statement) {
      if (!st.Condition.empty()) {
        auto held = EvaluateConditions(st.Condition, attrs);
        if (!held) {
          Log().WithError(held.error()).Warn("Failed to evaluate conditions");
          return CheckDenied;
        }
        if (!*held) continue;
      }
      auto resources = ParsePolicyResourceAsList(st.Resource);
      if (!resources) {
        Log().Error(resources.error().Message());
        return CheckDenied;
      }
      const bool grants = st.Effect != "deny";
      for (const auto& r : *resources) {
        // Only a granting statement can get nullopt here, so an odd user name drops a grant but
        // never a deny.
        auto pattern = ExpandUser(r, username, grants);
        if (!pattern || !ArnMatch(*pattern, perm.Resource)) continue;
        for (const auto& action : st.Action) {
          if (!wildcard::Match(action, perm.Action)) continue;
          if (!grants) {
            Deny(action);
            return CheckDenied;
          }
          result = CheckAllowed;
        }
      }
    }
  }
  // Recorded for each leaf on its own: under an Or node, a leaf that matched nothing is listed
  // even if a sibling grants the request. The record therefore explains a refusal and does not by
  // itself signal one.
  if (result != CheckAllowed) NotAllowed(perm.Action);
  return result;
}

// The two effects use different tests: an allow must cover the entire prefix, while a deny needs
// only to touch part of it.
CheckResult Evaluation::Prefix(const permissions::Permission& perm) const {
  bool allowed = false;
  for (const auto& policy : policies) {
    for (const auto& st : policy.Statement) {
      if (!AnyActionMatches(st, perm.Action)) continue;
      auto resources = ParsePolicyResourceAsList(st.Resource);
      if (!resources) {
        Log().Error(resources.error().Message());
        Deny(perm.Action);
        return CheckDenied;
      }
      if (st.Effect == "deny") {
        // Conditions are not consulted: a deny that reaches into the prefix refuses it.
        for (const auto& r : *resources) {
          // The dereference holds because ExpandUser returns nullopt only when its last argument
          // is true.
          if (resourceIntersectsPrefix(*ExpandUser(r, username, false), perm.Resource)) {
            Deny(perm.Action);
            return CheckDenied;
          }
        }
        continue;
      }
      if (!st.Condition.empty()) {
        auto held = EvaluateConditions(st.Condition, attrs);
        if (!held) {
          Log().WithError(held.error()).Warn("Failed to evaluate conditions");
          Deny(perm.Action);
          return CheckDenied;
        }
        if (!*held) continue;
      }
      for (const auto& r : *resources) {
        // Ends only the resource scan; the outer loops go on so that a deny in a later statement
        // is still seen.
        if (allowed) break;
        auto pattern = ExpandUser(r, username, true);
        allowed = pattern && resourceCoversPrefix(*pattern, perm.Resource);
      }
    }
  }
  if (allowed) return CheckAllowed;
  NotAllowed(perm.Action);
  return CheckNeutral;
}

// The resource ids of both ARNs when they are comparable: same service, partition and account.
std::optional<std::pair<std::string, std::string>> prefixResourceIDs(const std::string& policy_resource,
                                                                     const std::string& prefix_resource) {
  auto p = ParseARN(policy_resource);
  auto q = ParseARN(prefix_resource);
  if (!p || !q || p->Service != q->Service || p->Partition != q->Partition || p->AccountID != q->AccountID) {
    return std::nullopt;
  }
  return std::make_pair(p->ResourceID, q->ResourceID);
}

struct SimpleGlob {
  std::string base;
  bool star = false;
  bool simple = false;  // exact, or one trailing "*"; anything else is a complex pattern
};

SimpleGlob splitSimpleGlob(const std::string& id) {
  if (id.find('?') != std::string::npos) return {};
  const size_t star = id.find('*');
  if (star == std::string::npos) return {.base = id, .star = false, .simple = true};
  if (star == id.size() - 1) return {.base = id.substr(0, star), .star = true, .simple = true};
  return {};
}

}  // namespace

std::string MissingPermissions::String() const {
  auto join = [](const std::vector<std::string>& list) {
    std::string out;
    for (const auto& s : list) out.append(out.empty() ? "" : ",").append(s);
    return out;
  };
  if (!Denied.empty()) return "denied permission to " + join(Denied);
  if (!NotAllowed.empty()) return "not allowed to " + join(NotAllowed);
  return "not allowed";
}

bool resourceCoversPrefix(const std::string& policy_resource, const std::string& prefix_resource) {
  if (policy_resource == "*") return true;
  auto ids = prefixResourceIDs(policy_resource, prefix_resource);
  if (!ids) return false;
  const SimpleGlob glob = splitSimpleGlob(ids->first);
  return glob.simple && glob.star && ids->second.starts_with(glob.base);
}

bool resourceIntersectsPrefix(const std::string& policy_resource, const std::string& prefix_resource) {
  if (policy_resource == "*") return true;
  auto ids = prefixResourceIDs(policy_resource, prefix_resource);
  if (!ids) return false;
  const SimpleGlob glob = splitSimpleGlob(ids->first);
  // Overlap with a complex pattern is not worked out but assumed, which for a deny errs towards
  // refusing.
  if (!glob.simple) return true;
  const std::string& prefix = ids->second;
  if (!glob.star) return glob.base.starts_with(prefix);
  return prefix.starts_with(glob.base) || glob.base.starts_with(prefix);
}

CheckResult CheckPermissions(const Context& ctx, const std::string& username,
                             const std::vector<model::Policy>& policies, const ConditionAttributes* attrs,
                             const permissions::Node& node, MissingPermissions* missing) {
  return Evaluation{ctx, username, policies, attrs, missing, true}.Evaluate(node);
}

namespace {

// The key-value service's evaluation: no record and no audit field.
CheckResult checkPermissions(const Context& ctx, const std::string& username,
                             const std::vector<model::Policy>& policies, const ConditionAttributes* attrs,
                             const permissions::Node& node) {
  return Evaluation{ctx, username, policies, attrs, nullptr, false}.Evaluate(node);
}

}  // namespace

Result<std::vector<model::Policy>> LoadSessionPolicies(const Context& ctx, PolicyFetcher& fetcher,
                                                       const std::vector<std::string>& names,
                                                       const logging::Logger& log) {
  std::vector<model::Policy> out;
  for (const auto& name : names) {
    auto policy = fetcher.GetPolicy(ctx, name);
    if (policy) {
      out.push_back(std::move(*policy));
    } else if (errors::Is(policy.error(), ErrNotFound)) {
      log.WithContext(ctx).WithField("policy", name).Warn("session references missing policy; skipping");
    } else {
      // Failures other than not-found abandon the whole load, since the policy that could not be
      // read might hold a deny.
      return Fail(errors::Wrapf(policy.error(), "read policy {}", name));
    }
  }
  return out;
}

Result<std::vector<model::Policy>> policiesForAuthorize(const Context& ctx, PolicyFetcher& fetcher,
                                                        const logging::Logger& log, const AuthorizationRequest& req) {
  if (req.Session) {
    auto policies = LoadSessionPolicies(ctx, fetcher, req.Session->PolicyIDs, log);
    if (!policies) return Fail(WrapBoth(ErrAuthServiceUnavailable, policies.error()));
    return policies;
  }
  auto page = fetcher.ListEffectivePolicies(ctx, req.Username, {.Prefix = "", .After = "", .Amount = -1});
  if (!page) return Fail(WrapBoth(ErrAuthServiceUnavailable, page.error()));
  return std::move(page->first);
}

Result<AuthorizationResponse> KVAuthorize(const Context& ctx, PolicyFetcher& fetcher, const logging::Logger& log,
                                          const AuthorizationRequest& req, const ConditionAttributes* attrs) {
  auto policies = policiesForAuthorize(ctx, fetcher, log, req);
  if (!policies) return Fail(policies.error());
  const StaticAttributes fixed({{"SourceIp", req.ClientIP}});
  const ChainAttributes chain({&fixed, attrs});
  // With null attrs the chain is bypassed, so the null pointer stored in it is never followed. The
  // cast gives both arms of the conditional a common pointer type. fixed and chain are locals that
  // outlast the evaluation below.
  const ConditionAttributes* effective = attrs != nullptr ? static_cast<const ConditionAttributes*>(&chain) : &fixed;
  if (checkPermissions(ctx, req.Username, *policies, effective, req.RequiredPermissions) == CheckAllowed) {
    return AuthorizationResponse{.Allowed = true, .Error = {}};
  }
  return AuthorizationResponse{.Allowed = false, .Error = ErrInsufficientPermissions};
}

}  // namespace vexmor::auth
