#include "test/fakeauth/fake_auth.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "pkg/api/apiruntime/json.h"
#include "pkg/httputil/api_response.h"
#include "pkg/httputil/server.h"
#include "platform/clock/clock.h"
#include "test/fakeauth/wire.h"

namespace vexmor::test::fakeauth {

namespace {

using httputil::Request;
using httputil::ResponseWriter;

// A single date for the records the fake builds itself keeps its answers identical from run to
// run.
constexpr int64_t kCreated = 1700000000;

// Serializes the record to JSON and sends it with the given status. The body is a local passed by
// pointer, so it has to live until the write call returns.
template <typename T>
void Answer(ResponseWriter& w, const Request& r, int status, const T& record) {
  const httputil::Json body = api::apiruntime::WriteValue(record);
  httputil::WriteAPIResponse(w, r, status, &body);
}

// The null body pointer marks an answer that carries a status and no JSON, as the deletes and
// attachments give.
void Status(ResponseWriter& w, const Request& r, int status) { httputil::WriteAPIResponse(w, r, status, nullptr); }

// Returns void like the handlers, so that they can leave with "return NotFound(...)" in one
// statement.
void NotFound(ResponseWriter& w, const Request& r, const std::string& what) {
  httputil::WriteAPIError(w, r, 404, what + " not found");
}

// One page of the names in a sorted set or map, as the real service pages: names that begin
// with prefix, after "after", at most amount (default 100, at most 1000).
template <typename Keys>
std::pair<std::vector<std::string>, wire::Pagination> Page(const Keys& keys, const std::optional<std::string>& prefix,
                                                           const std::optional<std::string>& after,
                                                           const std::optional<int64_t>& amount) {
  // A missing, zero or negative amount falls back to 100, and 5000 is cut to 1000. The limit is
  // therefore at least 1, which the use of names.back() below depends on.
  const int64_t limit = amount && *amount > 0 ? std::min<int64_t>(*amount, 1000) : 100;
  std::vector<std::string> names;
  bool more = false;
  for (const auto& item : keys) {
    // Lets one loop serve both maps and sets. The explicit reference return type matters: the name
    // refers to the key inside the container and is copied only when it makes the page.
    const std::string& name = [&]() -> const std::string& {
      if constexpr (requires { item.first; }) {
        return item.first;
      } else {
        return item;
      }
    }();
    if (prefix && !name.starts_with(*prefix)) continue;
    // The offset is exclusive, so passing the last name of one page starts the next page right
    // behind it. An empty offset counts as none.
    if (after && !after->empty() && name <= *after) continue;
    // The page is full and yet another matching name turned up, which is what proves there is
    // more. With keys a, b, c and amount 2, c triggers this: the page is a, b with offset "b", and
    // the next call returns c with no further page. Exactly two matching keys would end the loop
    // with more still false.
    if (static_cast<int64_t>(names.size()) == limit) {
      more = true;
      break;
    }
    names.push_back(name);
  }
  wire::Pagination p{.HasMore = more,
                     .MaxPerPage = 1000,
                     .NextOffset = more ? names.back() : "",
                     .Results = static_cast<int64_t>(names.size())};
  // The names are moved out only now, after p has taken its own copy of the last name and the
  // count.
  return {std::move(names), p};
}

}  // namespace

// Holds the state and implements the route interface. Handlers take mu_ for their whole run,
// including the write of the answer, so each sees and changes the maps as one step. The helpers
// AddUser, EffectivePolicies, Named and WithSecret do not lock: their callers already hold mu_,
// and a std::mutex locked twice by one thread is undefined behaviour.
class FakeAuth::Impl final : public wire::ServerInterface {
 public:
  explicit Impl(std::string token) : token_(std::move(token)) {}

  // A user as sent over the wire, plus what the wire record does not hold here: the numeric id
  // used for filtering and in credentials, and the names of directly attached policies.
  struct UserRec {
    wire::User user;
    int64_t id = 0;
    std::set<std::string> policies;
  };
  // The owner is kept by name and looked up when an answer is built. with_user_name decides
  // whether that answer names the owner or gives the numeric id alone.
  struct CredRec {
    std::string username, secret;
    bool with_user_name = true;
  };

  // Set once at construction and not changed afterwards, which is why Front can read it without
  // the lock.
  std::string token_;
  // Guards the maps, the fault settings and the request records below. It is mutable because const
  // readers such as Targets() lock it too.
  mutable std::mutex mu_;
  std::map<std::string, UserRec> users_;
  std::map<std::string, wire::Group> groups_;
  std::map<std::string, std::set<std::string>> members_;         // group -> users
  std::map<std::string, std::set<std::string>> group_policies_;  // group -> policies
  // The key equals the policy's Name in every entry; UpdatePolicy refuses a body that would break
  // this.
  std::map<std::string, wire::Policy> policies_;
  // Keyed by access key id across all users, so two users cannot hold the same key.
  std::map<std::string, CredRec> creds_;
  std::set<std::string> claimed_;
  // Ids start at 1, which leaves 0 free to mean "no such user" in WithSecret.
  int64_t next_id_ = 1;
  // While set, each request is answered with this status and reaches no route.
  std::optional<int> fail_with_;
  std::chrono::milliseconds stall_{0};
  // One "METHOD target" string per request, in the order in which requests took the lock.
  std::vector<std::string> targets_;
  std::string last_request_id_;
  std::unique_ptr<httputil::Server> server_;
  std::jthread thread_;

  // In front of every route: recording, the token check and the faults.
  httputil::Handler Front(httputil::Handler routes) {
    // The returned handler captures this, so the server that owns it must be gone before the Impl
    // is.
    return [this, routes = std::move(routes)](ResponseWriter& w, const Request& r) {
      std::optional<int> fail;
      std::chrono::milliseconds stall{0};
      {
        // The fault settings are copied out under a short lock. Sleeping with mu_ held would block
        // other requests as well as a test thread trying to lift the stall, and the routes lock
        // mu_ themselves.
        std::lock_guard lock(mu_);
        // Recorded ahead of the faults and the token check, so rejected and failed requests count
        // in RequestCount() too.
        targets_.push_back(r.method + " " + r.target);
        last_request_id_ = std::string(httputil::HeaderValue(r.headers, "X-Request-ID").value_or(""));
        fail = fail_with_;
        stall = stall_;
      }
      // The delay comes before the failure, so a test that sets both gets a slow error.
      if (stall.count() > 0) clock::Real()->Sleep(r.context, stall);
      // An injected failure wins over the token check: with 503 set, even a request with a wrong
      // token sees 503 and not 401.
      if (fail) return httputil::WriteAPIError(w, r, *fail, "injected failure");
      // A missing header is compared as an empty string, which cannot equal a value starting with
      // "Bearer ", so it ends in 401 as well.
      if (httputil::HeaderValue(r.headers, "Authorization").value_or("") != "Bearer " + token_) {
        return httputil::WriteAPIError(w, r, 401, "unauthorized");
      }
      routes(w, r);
    };
  }

  // Needs mu_ held. A name that already exists gets a fresh record with a new id and no policies;
  // CreateUser rules that out beforehand, while the seeding method of the same name does not.
  void AddUser(const std::string& name, const std::string& email) {
    UserRec rec;
    rec.user = {.CreationDate = kCreated, .Username = name};
    // An empty email leaves the field unset instead of storing an empty string.
    if (!email.empty()) rec.user.Email = email;
    rec.id = next_id_++;
    users_[name] = std::move(rec);
  }

  // Joins the user's own policies with those of each group the user belongs to. Collecting names
  // in a set removes duplicates: a policy attached directly and again through two groups comes out
  // once.
  std::vector<wire::Policy> EffectivePolicies(const UserRec& u) const {
    std::set<std::string> names = u.policies;
    for (const auto& [group, users] : members_) {
      if (!users.contains(u.user.Username)) continue;
      if (auto it = group_policies_.find(group); it != group_policies_.end())
        names.insert(it->second.begin(), it->second.end());
    }
    std::vector<wire::Policy> out;
    for (const auto& n : names) {
      // Attachments are only names and DeletePolicy leaves them in place, so a name without a
      // policy record is skipped.
      if (auto it = policies_.find(n); it != policies_.end()) out.push_back(it->second);
    }
    return out;
  }

  // Pages a list of policies by name.
  static wire::PolicyList PolicyPage(const std::map<std::string, wire::Policy>& by_name,
                                     const std::optional<std::string>& prefix, const std::optional<std::string>& after,
                                     const std::optional<int64_t>& amount) {
    auto [names, pagination] = Page(by_name, prefix, after, amount);
    wire::PolicyList list{.Pagination = pagination, .Results = std::vector<wire::Policy>{}};
    // The names come from by_name itself, so at() finds each of them.
    for (const auto& n : names) list.Results->push_back(by_name.at(n));
    return list;
  }
  // Turns attached names into policy records keyed by name, ready for PolicyPage, and drops names
  // that no longer have a record.
  std::map<std::string, wire::Policy> Named(const std::set<std::string>& names) const {
    std::map<std::string, wire::Policy> out;
    for (const auto& n : names) {
      if (auto it = policies_.find(n); it != policies_.end()) out[n] = it->second;
    }
    return out;
  }

  // Users

  void ListUsers(ResponseWriter& w, const Request& r, const wire::ListUsersParams& p) override {
    std::lock_guard lock(mu_);
    // Filters are applied before paging, so the limit, the result count and the next offset refer
    // to matching users only. Given filters combine: a user must pass each of them.
    std::map<std::string, wire::User> matching;
    for (const auto& [name, rec] : users_) {
      if (p.Id && rec.id != *p.Id) continue;
      if (p.Email && rec.user.Email != *p.Email) continue;
      if (p.ExternalId && rec.user.ExternalId != *p.ExternalId) continue;
      matching[name] = rec.user;
    }
    auto [names, pagination] = Page(matching, p.Prefix, p.After, p.Amount);
    wire::UserList list{.Pagination = pagination, .Results = std::vector<wire::User>{}};
    for (const auto& n : names) list.Results->push_back(matching.at(n));
    Answer(w, r, 200, list);
  }
  void CreateUser(ResponseWriter& w, const Request& r, const wire::CreateUserJSONRequestBody& b) override {
    std::lock_guard lock(mu_);
    if (users_.contains(b.Username)) return httputil::WriteAPIError(w, r, 409, "user exists");
    AddUser(b.Username, b.Email.value_or(""));
    // A reference to the stored record, so the fields set below land in the map and the answer
    // shows them.
    auto& u = users_[b.Username].user;
    u.FriendlyName = b.FriendlyName;
    u.ExternalId = b.ExternalId;
    u.Source = b.Source;
    Answer(w, r, 201, u);
  }
  void DeleteUser(ResponseWriter& w, const Request& r, const std::string& id) override {
    std::lock_guard lock(mu_);
    if (users_.erase(id) == 0) return NotFound(w, r, "user");
    Status(w, r, 204);
  }
  void GetUser(ResponseWriter& w, const Request& r, const std::string& id) override {
    std::lock_guard lock(mu_);
    auto it = users_.find(id);
    if (it == users_.end()) return NotFound(w, r, "user");
    Answer(w, r, 200, it->second.user);
  }
  void UpdateUserFriendlyName(ResponseWriter& w, const Request& r, const wire::UpdateUserFriendlyNameJSONRequestBody& b,
                              const std::string& id) override {
    std::lock_guard lock(mu_);
    auto it = users_.find(id);
    if (it == users_.end()) return NotFound(w, r, "user");
    it->second.user.FriendlyName = b.FriendlyName;
    Status(w, r, 204);
  }
  void UpdatePassword(ResponseWriter& w, const Request& r, const wire::UpdatePasswordJSONRequestBody& b,
                      const std::string& id) override {
    std::lock_guard lock(mu_);
    auto it = users_.find(id);
    if (it == users_.end()) return NotFound(w, r, "user");
    it->second.user.EncryptedPassword = b.EncryptedPassword;
    Status(w, r, 204);
  }
  void ListUserGroups(ResponseWriter& w, const Request& r, const std::string& id,
                      const wire::ListUserGroupsParams& p) override {
    std::lock_guard lock(mu_);
    if (!users_.contains(id)) return NotFound(w, r, "user");
    std::map<std::string, wire::Group> mine;
    for (const auto& [g, users] : members_) {
      // at() throws for a group without a record. AddGroupMembership checks that the group exists
      // and DeleteGroup drops its members, which keeps the two maps in step.
      if (users.contains(id)) mine[g] = groups_.at(g);
    }
    auto [names, pagination] = Page(mine, p.Prefix, p.After, p.Amount);
    wire::GroupList list{.Pagination = pagination, .Results = std::vector<wire::Group>{}};
    for (const auto& n : names) list.Results->push_back(mine.at(n));
    Answer(w, r, 200, list);
  }
  void ListUserPolicies(ResponseWriter& w, const Request& r, const std::string& id,
                        const wire::ListUserPoliciesParams& p) override {
    std::lock_guard lock(mu_);
    auto it = users_.find(id);
    if (it == users_.end()) return NotFound(w, r, "user");
    std::map<std::string, wire::Policy> by_name;
    if (p.Effective.value_or(false)) {
      // Moving is fine here although the key is read from the same object: std::move is only a
      // cast, and the name is used for the lookup before the assignment empties the record.
      for (auto& pol : EffectivePolicies(it->second)) by_name[pol.Name] = std::move(pol);
    } else {
      by_name = Named(it->second.policies);
    }
    Answer(w, r, 200, PolicyPage(by_name, p.Prefix, p.After, p.Amount));
  }
  void AttachPolicyToUser(ResponseWriter& w, const Request& r, const std::string& id,
                          const std::string& policy) override {
    std::lock_guard lock(mu_);
    auto it = users_.find(id);
    // Both sides must exist, and the answer does not tell which one is missing. Attaching the same
    // policy again changes nothing in the set and still gives 201.
    if (it == users_.end() || !policies_.contains(policy)) return NotFound(w, r, "user or policy");
    it->second.policies.insert(policy);
    Status(w, r, 201);
  }
  void DetachPolicyFromUser(ResponseWriter& w, const Request& r, const std::string& id,
                            const std::string& policy) override {
    std::lock_guard lock(mu_);
    auto it = users_.find(id);
    // erase() does the check and the removal in one go; a count of 0 means the policy was not
    // attached directly. A policy reaching the user through a group cannot be detached here.
    if (it == users_.end() || it->second.policies.erase(policy) == 0) return NotFound(w, r, "attachment");
    Status(w, r, 204);
  }

  // Credentials

  wire::CredentialsWithSecret WithSecret(const std::string& key, const CredRec& c) const {
    wire::CredentialsWithSecret out{.AccessKeyId = key,
                                    .CreationDate = kCreated,
                                    .SecretAccessKey = c.secret,
                                    .UserId = users_.count(c.username) ? users_.at(c.username).id : 0};
    if (c.with_user_name) out.UserName = c.username;
    return out;
  }
  void GetCredentials(ResponseWriter& w, const Request& r, const std::string& key) override {
    std::lock_guard lock(mu_);
    auto it = creds_.find(key);
    if (it == creds_.end()) return NotFound(w, r, "credentials");
    Answer(w, r, 200, WithSecret(key, it->second));
  }
  void ListUserCredentials(ResponseWriter& w, const Request& r, const std::string& id,
                           const wire::ListUserCredentialsParams& p) override {
    std::lock_guard lock(mu_);
    if (!users_.contains(id)) return NotFound(w, r, "user");
    // A plain set of the user's keys, which Page walks in its non-map branch.
    std::set<std::string> keys;
    for (const auto& [k, c] : creds_) {
      if (c.username == id) keys.insert(k);
    }
    auto [names, pagination] = Page(keys, p.Prefix, p.After, p.Amount);
    wire::CredentialsList list{.Pagination = pagination, .Results = std::vector<wire::Credentials>{}};
    // Listings give the key id and date only; the secret is left out.
    for (const auto& k : names) list.Results->push_back({.AccessKeyId = k, .CreationDate = kCreated});
    Answer(w, r, 200, list);
  }
  void CreateCredentials(ResponseWriter& w, const Request& r, const std::string& id,
                         const wire::CreateCredentialsParams& p) override {
    std::lock_guard lock(mu_);
    if (!users_.contains(id)) return NotFound(w, r, "user");
    // Key and secret can be chosen by the caller; otherwise they are predictable. The first
    // credentials made in an empty fake are AKIAFAKE1 with secret-AKIAFAKE1.
    const std::string key = p.AccessKey.value_or("AKIAFAKE" + std::to_string(creds_.size() + 1));
    if (creds_.contains(key)) return httputil::WriteAPIError(w, r, 409, "credentials exist");
    creds_[key] = CredRec{id, p.SecretKey.value_or("secret-" + key), true};
    Answer(w, r, 201, WithSecret(key, creds_[key]));
  }
  void DeleteCredentials(ResponseWriter& w, const Request& r, const std::string& id, const std::string& key) override {
    std::lock_guard lock(mu_);
    auto it = creds_.find(key);
    // A key owned by someone else is reported like a missing one, so a user's path cannot delete
    // another user's credentials.
    if (it == creds_.end() || it->second.username != id) return NotFound(w, r, "credentials");
    creds_.erase(it);
    Status(w, r, 204);
  }
  void GetCredentialsForUser(ResponseWriter& w, const Request& r, const std::string& id,
                             const std::string& key) override {
    std::lock_guard lock(mu_);
    auto it = creds_.find(key);
    if (it == creds_.end() || it->second.username != id) return NotFound(w, r, "credentials");
    Answer(w, r, 200, wire::Credentials{.AccessKeyId = key, .CreationDate = kCreated});
  }

  // External principals: the fake keeps none.

  void GetExternalPrincipal(ResponseWriter& w, const Request& r, const wire::GetExternalPrincipalParams&) override {
    // The external principal handlers take no lock because they touch no shared state; their
    // answers are fixed.
    NotFound(w, r, "principal");
  }
  void CreateUserExternalPrincipal(ResponseWriter& w, const Request& r, const std::string&,
                                   const wire::CreateUserExternalPrincipalParams&) override {
    httputil::WriteAPIError(w, r, 409, "external principals are not kept here");
  }
  void DeleteUserExternalPrincipal(ResponseWriter& w, const Request& r, const std::string&,
                                   const wire::DeleteUserExternalPrincipalParams&) override {
    NotFound(w, r, "principal");
  }
  void ListUserExternalPrincipals(ResponseWriter& w, const Request& r, const std::string&,
                                  const wire::ListUserExternalPrincipalsParams&) override {
    Answer(w, r, 200, wire::ExternalPrincipalList{.Pagination = {}, .Results = std::vector<wire::ExternalPrincipal>{}});
  }

  // Groups

  void ListGroups(ResponseWriter& w, const Request& r, const wire::ListGroupsParams& p) override {
    std::lock_guard lock(mu_);
    auto [names, pagination] = Page(groups_, p.Prefix, p.After, p.Amount);
    wire::GroupList list{.Pagination = pagination, .Results = std::vector<wire::Group>{}};
    for (const auto& n : names) list.Results->push_back(groups_.at(n));
    Answer(w, r, 200, list);
  }
  void CreateGroup(ResponseWriter& w, const Request& r, const wire::CreateGroupJSONRequestBody& b) override {
    std::lock_guard lock(mu_);
    if (groups_.contains(b.Id)) return httputil::WriteAPIError(w, r, 409, "group exists");
    // The id doubles as the name, so a group is found under the same string everywhere.
    groups_[b.Id] = {.CreationDate = kCreated, .Description = b.Description, .Id = b.Id, .Name = b.Id};
    Answer(w, r, 201, groups_[b.Id]);
  }
  void DeleteGroup(ResponseWriter& w, const Request& r, const std::string& id) override {
    std::lock_guard lock(mu_);
    if (groups_.erase(id) == 0) return NotFound(w, r, "group");
    // Members and policies go with the group. Left behind, they would pass to a later group with
    // the same id, and ListUserGroups would throw on a membership whose group has no record.
    members_.erase(id);
    group_policies_.erase(id);
    Status(w, r, 204);
  }
  void GetGroup(ResponseWriter& w, const Request& r, const std::string& id) override {
    std::lock_guard lock(mu_);
    auto it = groups_.find(id);
    if (it == groups_.end()) return NotFound(w, r, "group");
    Answer(w, r, 200, it->second);
  }
  void ListGroupMembers(ResponseWriter& w, const Request& r, const std::string& id,
                        const wire::ListGroupMembersParams& p) override {
    std::lock_guard lock(mu_);
    auto [names, pagination] = Page(members_[id], p.Prefix, p.After, p.Amount);
    wire::UserList list{.Pagination = pagination, .Results = std::vector<wire::User>{}};
    for (const auto& n : names) {
      // A member name may have no user record, since the seeding method AddMember takes any name;
      // such names are left out of the list.
      if (auto it = users_.find(n); it != users_.end()) list.Results->push_back(it->second.user);
    }
    Answer(w, r, 200, list);
  }
  void AddGroupMembership(ResponseWriter& w, const Request& r, const std::string& group,
                          const std::string& user) override {
    std::lock_guard lock(mu_);
    if (!groups_.contains(group) || !users_.contains(user)) return NotFound(w, r, "group or user");
    members_[group].insert(user);
    Status(w, r, 201);
  }
  void DeleteGroupMembership(ResponseWriter& w, const Request& r, const std::string& group,
                             const std::string& user) override {
    std::lock_guard lock(mu_);
    // For a group without members, operator[] makes an empty set, erase() returns 0 and the answer
    // is 404.
    if (members_[group].erase(user) == 0) return NotFound(w, r, "membership");
    Status(w, r, 204);
  }
  void ListGroupPolicies(ResponseWriter& w, const Request& r, const std::string& id,
                         const wire::ListGroupPoliciesParams& p) override {
    std::lock_guard lock(mu_);
    if (!groups_.contains(id)) return NotFound(w, r, "group");
    // A group that exists but has no attachments gets an empty page, because operator[] supplies
    // an empty set.
    Answer(w, r, 200, PolicyPage(Named(group_policies_[id]), p.Prefix, p.After, p.Amount));
  }
  void AttachPolicyToGroup(ResponseWriter& w, const Request& r, const std::string& group,
                           const std::string& policy) override {
    std::lock_guard lock(mu_);
    if (!groups_.contains(group) || !policies_.contains(policy)) return NotFound(w, r, "group or policy");
    group_policies_[group].insert(policy);
    Status(w, r, 201);
  }
  void DetachPolicyFromGroup(ResponseWriter& w, const Request& r, const std::string& group,
                             const std::string& policy) override {
    std::lock_guard lock(mu_);
    if (group_policies_[group].erase(policy) == 0) return NotFound(w, r, "attachment");
    Status(w, r, 204);
  }

  // Policies

  void ListPolicies(ResponseWriter& w, const Request& r, const wire::ListPoliciesParams& p) override {
    std::lock_guard lock(mu_);
    Answer(w, r, 200, PolicyPage(policies_, p.Prefix, p.After, p.Amount));
  }
  void CreatePolicy(ResponseWriter& w, const Request& r, const wire::CreatePolicyJSONRequestBody& b) override {
    std::lock_guard lock(mu_);
    // The name is the map key, so an empty one is refused before the duplicate check.
    if (b.Name.empty()) return httputil::WriteAPIError(w, r, 400, "policy without a name");
    if (policies_.contains(b.Name)) return httputil::WriteAPIError(w, r, 409, "policy exists");
    // The request body is stored as the record itself, so a later GetPolicy returns what was sent.
    policies_[b.Name] = b;
    Answer(w, r, 201, b);
  }
  void DeletePolicy(ResponseWriter& w, const Request& r, const std::string& id) override {
    std::lock_guard lock(mu_);
    if (policies_.erase(id) == 0) return NotFound(w, r, "policy");
    Status(w, r, 204);
  }
  void GetPolicy(ResponseWriter& w, const Request& r, const std::string& id) override {
    std::lock_guard lock(mu_);
    auto it = policies_.find(id);
    if (it == policies_.end()) return NotFound(w, r, "policy");
    Answer(w, r, 200, it->second);
  }
  void UpdatePolicy(ResponseWriter& w, const Request& r, const wire::UpdatePolicyJSONRequestBody& b,
                    const std::string& id) override {
    std::lock_guard lock(mu_);
    // Attachments and the map both refer to a policy by name, so a body that names another policy
    // than the path is refused with 400.
    if (b.Name != id) return httputil::WriteAPIError(w, r, 400, "the name cannot change");
    policies_[id] = b;
    Answer(w, r, 200, b);
  }

  // Tokens, version and health

  void ClaimTokenId(ResponseWriter& w, const Request& r, const wire::ClaimTokenIdJSONRequestBody& b) override {
    std::lock_guard lock(mu_);
    // insert() reports whether the id was new, so testing and claiming are one step under the
    // lock. The first claim of an id gives 201, and each later one gives 400 for as long as the
    // fake lives.
    if (!claimed_.insert(b.TokenId).second) return httputil::WriteAPIError(w, r, 400, "token id already claimed");
    Status(w, r, 201);
  }
  void GetVersion(ResponseWriter& w, const Request& r) override {
    Answer(w, r, 200, wire::VersionConfig{.Version = "fake-1.0"});
  }
  void HealthCheck(ResponseWriter& w, const Request& r) override { Status(w, r, 204); }
};

// Wires the routes behind Front, binds the port and starts serving. Requests can arrive as soon as
// the thread runs, so it comes last. Throws std::runtime_error if the port cannot be bound.
FakeAuth::FakeAuth(std::string token) {
  impl_ = std::make_unique<Impl>(std::move(token));
  // The routes call into impl_, which outlives the server (the server is stopped first).
  std::shared_ptr<wire::ServerInterface> routes(impl_.get(), [](wire::ServerInterface*) {});
  httputil::ServerOptions options;
  // Port 0 lets the system pick a free port, so several fakes can run side by side; URL() reads
  // the real one back.
  options.address = "127.0.0.1:0";
  // The base path must match the one URL() appends, or clients would miss the routes.
  options.handler = impl_->Front(wire::HandlerWithOptions(routes, {.BaseURL = "/api/v1"}));
  options.threads = 4;
  impl_->server_ = std::make_unique<httputil::Server>(options);
  // Listening happens on the constructing thread, so a failure surfaces here and the address is
  // known by the time the constructor returns.
  if (Error err = impl_->server_->Listen()) throw std::runtime_error(err.Message());
  // The thread uses a raw pointer to the server, which is valid because the destructor joins the
  // thread before it resets server_.
  impl_->thread_ = std::jthread([server = impl_->server_.get()] { (void)server->Serve(); });
}

// The order is what matters: shut the server down, join the serving thread, then free the server.
// The state in impl_ is destroyed only after this body, so handlers still running during the
// shutdown find it intact.
FakeAuth::~FakeAuth() {
  auto [ctx, cancel] = context::WithTimeout(context::Background(), std::chrono::seconds(5));
  (void)impl_->server_->Shutdown(ctx);
  cancel();
  // Assigning an empty jthread joins the old one first. The thread's function takes no stop token,
  // so the join relies on the shutdown above to make Serve() return.
  impl_->thread_ = {};
  impl_->server_.reset();
}

// Includes the base path, so clients append just the route, such as a path for users or groups.
std::string FakeAuth::URL() const { return "http://" + impl_->server_->Address() + "/api/v1"; }

// Takes the lock and hands over to the helper in Impl, which expects it to be held.
void FakeAuth::AddUser(const std::string& username, const std::string& email) {
  std::lock_guard lock(impl_->mu_);
  impl_->AddUser(username, email);
}

// Builds the policy record from the seed statements, then stores it, replacing a policy of the
// same name. The record is assembled before locking, so mu_ is held only for the insertion.
void FakeAuth::AddPolicy(const std::string& name, const std::vector<SeedStatement>& statements) {
  wire::Policy p{.CreationDate = kCreated, .Name = name, .Statement = std::vector<wire::Statement>{}};
  for (const auto& s : statements) {
    wire::Statement st{.Action = s.actions, .Effect = s.effect, .Resource = s.resource};
    // Condition stays unset for a statement without conditions, instead of being sent as an empty
    // object.
    if (!s.conditions.empty()) {
      wire::Statement_Condition cond;
      for (const auto& [op, attr, values] : s.conditions) {
        // Conditions are grouped by operator, so an earlier entry is fetched, extended and put
        // back. For (op X, attribute a) followed by (op X, attribute b), the second round finds
        // the entry with a and adds b; starting from an empty one would lose a.
        auto existing = cond.Get(op).value_or(wire::PolicyCondition{});
        existing.Set(attr, values);
        cond.Set(op, existing);
      }
      st.Condition = cond;
    }
    p.Statement->push_back(std::move(st));
  }
  std::lock_guard lock(impl_->mu_);
  impl_->policies_[name] = std::move(p);
}

// The user must have been added first, as at() throws std::out_of_range otherwise. The policy may
// be added later, since only its name is stored and it is looked up on each request.
void FakeAuth::AttachUserPolicy(const std::string& username, const std::string& policy) {
  std::lock_guard lock(impl_->mu_);
  impl_->users_.at(username).policies.insert(policy);
}

void FakeAuth::AddGroup(const std::string& group) {
  std::lock_guard lock(impl_->mu_);
  impl_->groups_[group] = {.CreationDate = kCreated, .Id = group, .Name = group};
}

// Add the group with AddGroup before its members are listed: ListUserGroups looks up the record of
// each group the user is in and throws if there is none.
void FakeAuth::AddMember(const std::string& group, const std::string& username) {
  std::lock_guard lock(impl_->mu_);
  impl_->members_[group].insert(username);
}

void FakeAuth::AttachGroupPolicy(const std::string& group, const std::string& policy) {
  std::lock_guard lock(impl_->mu_);
  impl_->group_policies_[group].insert(policy);
}

// Replaces credentials already stored under the key, whoever owned them. Passing false for the
// last argument makes answers omit the user name, so a client has to work from the numeric user
// id.
void FakeAuth::AddCredentials(const std::string& username, const std::string& access_key_id, const std::string& secret,
                              bool user_name_in_credentials) {
  std::lock_guard lock(impl_->mu_);
  impl_->creds_[access_key_id] = Impl::CredRec{username, secret, user_name_in_credentials};
}

// Holds for all following requests until changed; std::nullopt restores normal answers. A request
// that has already copied the setting in Front is not affected.
void FakeAuth::FailWith(std::optional<int> status) {
  std::lock_guard lock(impl_->mu_);
  impl_->fail_with_ = status;
}

// A delay of zero turns stalling off for later requests; one already sleeping keeps the delay it
// copied.
void FakeAuth::Stall(std::chrono::milliseconds delay) {
  std::lock_guard lock(impl_->mu_);
  impl_->stall_ = delay;
}

size_t FakeAuth::RequestCount() const {
  std::lock_guard lock(impl_->mu_);
  return impl_->targets_.size();
}

// Returns a copy made under the lock, so the caller can walk it while further requests are being
// recorded.
std::vector<std::string> FakeAuth::Targets() const {
  std::lock_guard lock(impl_->mu_);
  return impl_->targets_;
}

// Empty if no request has come yet or if the latest one carried no X-Request-ID header, since each
// request overwrites the value.
std::string FakeAuth::LastRequestID() const {
  std::lock_guard lock(impl_->mu_);
  return impl_->last_request_id_;
}

}  // namespace vexmor::test::fakeauth
