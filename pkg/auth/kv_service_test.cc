/*
 * Drives the key-value backed auth service over an in-memory store and checks both its answers and
 * the rows it leaves behind. Tests set up users, groups and policies through small helpers, call
 * the service, then compare results, error identities or the store's full key list. An Error is
 * true on failure, so ASSERT_FALSE on a write means it succeeded, while a Result is true when it
 * holds a value. Time stands still until a test advances the manual clock. The tests of kept
 * look-ups put a second service over the same store, so that writes bypass the one being observed.
 */
#include "pkg/auth/kv_service.h"

#include <gtest/gtest.h>

#include "pkg/auth/externalidp/externalidp.h"
#include "pkg/kv/mem/mem.h"

namespace vexmor::auth {
namespace {

using model::PaginationParams;

// GoogleTest constructs a new fixture for every test, so the store starts empty and tests may
// reuse names such as alice.
class KVAuthServiceTest : public ::testing::Test {
 protected:
  KVAuthServiceTest()
      : store_(std::make_shared<kv::mem::Store>()),
        secrets_(std::make_shared<crypt::NaclSecretStore>("installation secret")),
        clock_(std::make_shared<clock::ManualClock>()),
        svc_(NewKVAuthService(store_, secrets_, CacheSettings{}, logging::DummyLogger(), clock_)) {}

  // A failed ASSERT leaves this helper but not the calling test, so after a failed set-up the
  // later steps still run and the first reported failure is the one to read. The same holds for
  // Group and Policy.
  void User(const std::string& name) { ASSERT_TRUE(svc_->CreateUser(ctx_, {.Username = name})); }
  void Group(const std::string& name) { ASSERT_TRUE(svc_->CreateGroup(ctx_, {.DisplayName = name})); }
  void Policy(const std::string& name, const std::string& action = "fs:*",
              const std::string& resource = "arn:vexmor:fs:::repository/*", const std::string& effect = "allow") {
    model::Policy p{.DisplayName = name, .Statement = {{.Effect = effect, .Action = {action}, .Resource = resource}}};
    // The false asks for creation, so each name works once per test: a second Policy("p") would
    // fail here with ErrAlreadyExists.
    ASSERT_FALSE(svc_->WritePolicy(ctx_, p, false));
  }

  // Every key of partition "auth", in order.
  std::vector<std::string> Keys() {
    std::vector<std::string> keys;
    // The iterator starts before the first entry, so Next has to succeed before Entry is read; an
    // empty partition gives an empty list.
    auto it = store_->Scan(ctx_, "auth", {}).value();
    while (it->Next()) keys.push_back(it->Entry()->key);
    return keys;
  }

  // Returns one page of names and hands back its token for the After of the next call. The token
  // is overwritten each time, with an empty string once the listing has ended.
  std::vector<std::string> UserNames(const PaginationParams& params, std::string* token) {
    auto page = svc_->ListUsers(ctx_, params).value();
    std::vector<std::string> names;
    for (const auto& u : page.first) names.push_back(u.Username);
    // Amount in the answer counts what came back, not what was asked for: a request for 5000 with
    // three users reports 3.
    EXPECT_EQ(page.second.Amount, static_cast<int64_t>(names.size()));
    *token = page.second.NextPageToken;
    return names;
  }

  // Members are initialised in the order declared here. svc_ is built from store_, secrets_ and
  // clock_, so it has to stay below them.
  Context ctx_ = context::Background();
  std::shared_ptr<kv::mem::Store> store_;
  std::shared_ptr<crypt::NaclSecretStore> secrets_;
  std::shared_ptr<clock::ManualClock> clock_;
  std::shared_ptr<KVAuthService> svc_;
};

using Names = std::vector<std::string>;

TEST_F(KVAuthServiceTest, PagesEndWithAnEmptyPageAfterAnExactMultiple) {
  for (auto n : {"alice", "amy", "bob"}) User(n);
  std::string token;
  // Three users fill a page of three, so the page carries a token although nothing follows. The
  // caller learns of the end from the next page, which is empty and has no token.
  EXPECT_EQ(UserNames({.Prefix = "", .After = "", .Amount = 3}, &token), (Names{"alice", "amy", "bob"}));
  EXPECT_EQ(token, "bob");
  EXPECT_EQ(UserNames({.Prefix = "", .After = token, .Amount = 3}, &token), Names{});
  EXPECT_EQ(token, "");
  // Zero is taken literally and gives an empty page, while -5 and 5000 are accepted and give all
  // three users.
  EXPECT_EQ(UserNames({.Prefix = "", .After = "", .Amount = 0}, &token), Names{});
  for (int64_t amount : {int64_t{-5}, int64_t{5000}}) {
    EXPECT_EQ(UserNames({.Prefix = "", .After = "", .Amount = amount}, &token).size(), 3u);
    EXPECT_EQ(token, "");
  }
  // A prefix with the previous page's token goes on after that page, within the prefix.
  EXPECT_EQ(UserNames({.Prefix = "a", .After = "", .Amount = 1}, &token), Names{"alice"});
  // The token leaves out the prefix: alice under prefix "a" becomes "lice". The next call puts the
  // two together again, starts behind alice and reaches amy.
  EXPECT_EQ(token, "lice");
  EXPECT_EQ(UserNames({.Prefix = "a", .After = token, .Amount = 5}, &token), Names{"amy"});
}

TEST_F(KVAuthServiceTest, UsersAreValidatedUniqueAndFoundByExternalID) {
  // The slash separates the parts of a key such as users/alice. A name that holds one is refused
  // before anything is written, as the empty key list shows.
  auto bad = svc_->CreateUser(ctx_, {.Username = "a/b"});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(errors::Is(bad.error(), model::ErrAuthValidation));
  EXPECT_TRUE(Keys().empty());

  ASSERT_TRUE(svc_->CreateUser(ctx_, {.Username = "alice", .ExternalID = "ext-1"}));
  auto dup = svc_->CreateUser(ctx_, {.Username = "alice"});
  ASSERT_FALSE(dup);
  EXPECT_TRUE(errors::Is(dup.error(), ErrAlreadyExists));
  // The exact text is checked, so a change to the wrapping or to the key layout fails here even
  // while the cause still matches.
  EXPECT_EQ(dup.error().Message(), "save user (userKey users/alice): already exists");

  EXPECT_EQ(svc_->GetUserByExternalID(ctx_, "ext-1").value().Username, "alice");
  for (auto id : {"ext-2", ""}) EXPECT_TRUE(errors::Is(svc_->GetUserByExternalID(ctx_, id).error(), ErrNotFound));
  // The gets by name are checked against the store's own kv::ErrKeyNotFound, the look-up by
  // external ID and the password update against ErrNotFound.
  EXPECT_TRUE(errors::Is(svc_->GetUser(ctx_, "bob").error(), kv::ErrKeyNotFound));
  EXPECT_TRUE(errors::Is(svc_->GetGroup(ctx_, "g").error(), kv::ErrKeyNotFound));
  EXPECT_TRUE(errors::Is(svc_->GetPolicy(ctx_, "p").error(), kv::ErrKeyNotFound));

  ASSERT_FALSE(svc_->UpdateUserFriendlyName(ctx_, "alice", "Alice"));
  EXPECT_EQ(svc_->GetUser(ctx_, "alice").value().FriendlyName, "Alice");
  // Each update rewrites one field and has to carry the others over: the friendly name set just
  // before and the external ID given at creation must survive the password change.
  ASSERT_FALSE(svc_->HashAndUpdatePassword(ctx_, "alice", "pa55word"));
  const model::User alice = svc_->GetUser(ctx_, "alice").value();
  // Authenticate answers with an error, so false means that the password matched.
  EXPECT_FALSE(alice.Authenticate("pa55word"));
  EXPECT_EQ(alice.FriendlyName, "Alice");
  EXPECT_EQ(alice.ExternalID, "ext-1");
  EXPECT_TRUE(errors::Is(svc_->HashAndUpdatePassword(ctx_, "bob", "x"), ErrNotFound));
}

TEST_F(KVAuthServiceTest, MembershipIsTwoRowsAddedOnceAndRemovedTogether) {
  User("alice");
  Group("devs");
  ASSERT_FALSE(svc_->AddUserToGroup(ctx_, "alice", "devs"));
  EXPECT_TRUE(errors::Is(svc_->AddUserToGroup(ctx_, "alice", "devs"), ErrAlreadyExists));
  // The membership is stored once under the group and once under the user. Keys sort by byte and
  // capitals come before small letters, so gUsers precedes groups (U before r) and uGroups
  // precedes users (G before s).
  EXPECT_EQ(Keys(), (Names{"gUsers/devs/users/alice", "groups/devs", "uGroups/alice/groups/devs", "users/alice"}));
  EXPECT_EQ(svc_->ListGroupUsers(ctx_, "devs", {}).value().first.size(), 0u);  // Amount 0: an empty page
  EXPECT_EQ(svc_->ListGroupUsers(ctx_, "devs", {.Prefix = "", .After = "", .Amount = 10}).value().first[0].Username,
            "alice");
  // A user that does not exist is refused without leaving a row: the key list at the end shows no
  // trace of bob.
  EXPECT_TRUE(errors::Is(svc_->AddUserToGroup(ctx_, "bob", "devs"), ErrNotFound));

  ASSERT_FALSE(svc_->RemoveUserFromGroup(ctx_, "alice", "devs"));
  EXPECT_TRUE(svc_->ListUserGroups(ctx_, "alice", {.Prefix = "", .After = "", .Amount = 10}).value().first.empty());
  EXPECT_EQ(Keys(), (Names{"groups/devs", "users/alice"}));
}

TEST_F(KVAuthServiceTest, DeleteUserRemovesEverythingAttachedToIt) {
  User("alice");
  User("bob");
  Group("devs");
  Policy("p1");
  Policy("p2");
  // alice gets policies, a membership, an external principal and a credential. bob shares p1 and
  // has a principal of his own, so a deletion that reaches too far shows up as well as one that
  // stops short.
  ASSERT_FALSE(svc_->AttachPolicyToUser(ctx_, "p1", "alice"));
  ASSERT_FALSE(svc_->AttachPolicyToUser(ctx_, "p2", "alice"));
  ASSERT_FALSE(svc_->AttachPolicyToUser(ctx_, "p1", "bob"));
  ASSERT_FALSE(svc_->AddUserToGroup(ctx_, "alice", "devs"));
  ASSERT_FALSE(svc_->CreateUserExternalPrincipal(ctx_, "alice", "arn:aws:iam::123456789012:role/Dev"));
  ASSERT_FALSE(svc_->CreateUserExternalPrincipal(ctx_, "bob", "arn:aws:iam::123456789012:role/Ops"));
  ASSERT_TRUE(svc_->AddCredentials(ctx_, "alice", "AKIAALICE", "secret"));

  ASSERT_FALSE(svc_->DeleteUser(ctx_, "alice"));
  // Attachments go with the user, but the things they point at stay: devs, p1 and p2 are still
  // there, and so are bob's rows.
  EXPECT_EQ(Keys(), (Names{ExternalPrincipalPath("arn:aws:iam::123456789012:role/Ops"), "groups/devs", "policies/p1",
                           "policies/p2", "uPolicies/bob/policies/p1", "users/bob"}));
  EXPECT_TRUE(errors::Is(svc_->DeleteUser(ctx_, "alice"), ErrNotFound));
}

TEST_F(KVAuthServiceTest, DeleteGroupAndDeletePolicyRemoveTheirAttachments) {
  User("alice");
  Group("devs");
  Policy("p");
  ASSERT_FALSE(svc_->AddUserToGroup(ctx_, "alice", "devs"));
  ASSERT_FALSE(svc_->AttachPolicyToGroup(ctx_, "p", "devs"));
  EXPECT_TRUE(errors::Is(svc_->AttachPolicyToGroup(ctx_, "p", "devs"), ErrAlreadyExists));
  // Both membership rows and the policy attachment go with the group, while the user and the
  // policy remain.
  ASSERT_FALSE(svc_->DeleteGroup(ctx_, "devs"));
  EXPECT_EQ(Keys(), (Names{"policies/p", "users/alice"}));

  Group("ops");
  // The policy is now attached to a group and to a user, since its deletion has to clear
  // attachments of both kinds.
  ASSERT_FALSE(svc_->AttachPolicyToGroup(ctx_, "p", "ops"));
  ASSERT_FALSE(svc_->AttachPolicyToUser(ctx_, "p", "alice"));
  ASSERT_FALSE(svc_->DeletePolicy(ctx_, "p"));
  EXPECT_EQ(Keys(), (Names{"groups/ops", "users/alice"}));
}

TEST_F(KVAuthServiceTest, WritePolicyCreatesOrUpdatesOnly) {
  model::Policy p{.DisplayName = "p", .Statement = {{.Effect = "allow", .Action = {"fs:*"}, .Resource = "*"}}};
  // The last argument picks the mode: true updates and needs an existing policy, false creates and
  // needs a free name. Neither falls back to the other, so this refused update leaves the store
  // empty.
  EXPECT_TRUE(errors::Is(svc_->WritePolicy(ctx_, p, true), ErrNotFound));
  EXPECT_TRUE(Keys().empty());
  ASSERT_FALSE(svc_->WritePolicy(ctx_, p, false));
  EXPECT_TRUE(errors::Is(svc_->WritePolicy(ctx_, p, false), ErrAlreadyExists));
  p.Statement[0].Effect = "deny";
  ASSERT_FALSE(svc_->WritePolicy(ctx_, p, true));
  EXPECT_EQ(svc_->GetPolicy(ctx_, "p").value().Statement[0].Effect, "deny");
  // Effects are matched with regard to case: "deny" was accepted above, "Deny" fails validation.
  p.Statement[0].Effect = "Deny";
  EXPECT_TRUE(errors::Is(svc_->WritePolicy(ctx_, p, true), model::ErrAuthValidation));
}

TEST_F(KVAuthServiceTest, EffectivePoliciesAreEachPolicyOnceInNameOrder) {
  User("alice");
  Group("g1");
  Group("g2");
  Policy("a");
  Policy("b");
  // Policy a reaches alice three ways, directly and through both groups, and b only through g1.
  // She joins g2 before g1, yet the result is a, b: duplicates are merged and the order comes from
  // the policy names.
  ASSERT_FALSE(svc_->AttachPolicyToUser(ctx_, "a", "alice"));
  ASSERT_FALSE(svc_->AttachPolicyToGroup(ctx_, "a", "g1"));
  ASSERT_FALSE(svc_->AttachPolicyToGroup(ctx_, "b", "g1"));
  ASSERT_FALSE(svc_->AttachPolicyToGroup(ctx_, "a", "g2"));
  ASSERT_FALSE(svc_->AddUserToGroup(ctx_, "alice", "g2"));
  ASSERT_FALSE(svc_->AddUserToGroup(ctx_, "alice", "g1"));

  auto names = [](const Paged<model::Policy>& page) {
    Names out;
    for (const auto& p : page.first) out.push_back(p.DisplayName);
    return out;
  };
  auto all = svc_->ListEffectivePolicies(ctx_, "alice", {.Prefix = "", .After = "", .Amount = -1}).value();
  EXPECT_EQ(names(all), (Names{"a", "b"}));
  EXPECT_EQ(all.second.Amount, 2);
  EXPECT_EQ(all.second.NextPageToken, "");
  // Paging runs over the merged list. A page of one gives a with token "a", and After "a" gives b,
  // not another copy of a from a group.
  auto first = svc_->ListEffectivePolicies(ctx_, "alice", {.Prefix = "", .After = "", .Amount = 1}).value();
  EXPECT_EQ(names(first), Names{"a"});
  EXPECT_EQ(first.second.NextPageToken, "a");
  auto second = svc_->ListEffectivePolicies(ctx_, "alice", {.Prefix = "", .After = "a", .Amount = 1}).value();
  EXPECT_EQ(names(second), Names{"b"});

  // No such user is an error, never an empty list; a user with nothing attached has no policies.
  User("bob");
  EXPECT_TRUE(svc_->ListEffectivePolicies(ctx_, "bob", {.Amount = 10}).value().first.empty());
  EXPECT_TRUE(errors::Is(svc_->ListEffectivePolicies(ctx_, "nobody", {.Amount = 10}).error(), ErrNotFound));
  ASSERT_FALSE(svc_->DeleteUser(ctx_, "alice"));
  EXPECT_TRUE(errors::Is(svc_->ListEffectivePolicies(ctx_, "alice", {.Amount = 10}).error(), ErrNotFound));
}

TEST_F(KVAuthServiceTest, AllEffectivePoliciesPassThePageSize) {
  User("alice");
  for (int i = 0; i < 1001; ++i) {
    // Padding to four digits turns 7 into p0007 and 1000 into p1000, so name order equals number
    // order.
    const std::string name = fmt::format("p{:04}", i);
    Policy(name);
    ASSERT_FALSE(svc_->AttachPolicyToUser(ctx_, name, "alice"));
  }
  // An amount of -1 has to gather everything. A list cut off at a page limit would lack policies,
  // and a deny among them would go unnoticed.
  EXPECT_EQ(svc_->ListEffectivePolicies(ctx_, "alice", {.Prefix = "", .After = "", .Amount = -1}).value().first.size(),
            1001u);
}

TEST_F(KVAuthServiceTest, CredentialsKeepTheirSecretSealed) {
  User("alice");
  User("bob");
  // Lengths 2 and 21 are refused here, 3 and 20 are accepted below, which fixes both ends of the
  // range. The refused calls store nothing, as the later count of three credentials confirms.
  for (const std::string& id : std::vector<std::string>{"AK", std::string(21, 'K')}) {
    EXPECT_TRUE(errors::Is(svc_->AddCredentials(ctx_, "alice", id, "s").error(), ErrInvalidAccessKeyID)) << id;
  }
  EXPECT_TRUE(errors::Is(svc_->AddCredentials(ctx_, "alice", "AKIA", "").error(), ErrInvalidSecretAccessKey));
  ASSERT_TRUE(svc_->AddCredentials(ctx_, "alice", "AKI", "short-id-secret"));
  ASSERT_TRUE(svc_->AddCredentials(ctx_, "alice", std::string(20, 'K'), "long-id-secret"));

  auto created = svc_->CreateCredentials(ctx_, "alice").value();
  EXPECT_EQ(created.AccessKeyID.size(), 20u);
  EXPECT_EQ(created.SecretAccessKey.size(), 40u);
  // The look-up by access key alone returns the clear secret; the look-up within a user and the
  // listing return the credential with an empty one.
  auto got = svc_->GetCredentials(ctx_, created.AccessKeyID).value();
  EXPECT_EQ(got.SecretAccessKey, created.SecretAccessKey);
  EXPECT_EQ(got.Username, "alice");
  EXPECT_EQ(svc_->GetCredentialsForUser(ctx_, "alice", created.AccessKeyID).value().SecretAccessKey, "");
  auto listed = svc_->ListUserCredentials(ctx_, "alice", {.Prefix = "", .After = "", .Amount = 10}).value();
  ASSERT_EQ(listed.first.size(), 3u);
  for (const auto& c : listed.first) EXPECT_EQ(c.SecretAccessKey, "");
  // The stored record holds the sealed secret only.
  auto stored = store_->Get(ctx_, "auth", "uCredentials/alice/credentials/" + created.AccessKeyID).value();
  EXPECT_EQ(stored.value.find(created.SecretAccessKey), std::string::npos);

  // An access key is unique across all users. bob's attempt is reported by the access key alone,
  // while alice's own repeat names the row it collides with.
  auto taken = svc_->AddCredentials(ctx_, "bob", "AKI", "other");
  ASSERT_FALSE(taken);
  EXPECT_TRUE(errors::Is(taken.error(), ErrAlreadyExists));
  EXPECT_EQ(taken.error().Message(), "access key \"AKI\": already exists");
  auto again = svc_->AddCredentials(ctx_, "alice", "AKI", "again");
  ASSERT_FALSE(again);
  EXPECT_TRUE(errors::Is(again.error(), ErrAlreadyExists));
  EXPECT_EQ(again.error().Message(), "save credentials (key uCredentials/alice/credentials/AKI): already exists");

  auto unknown = svc_->GetCredentials(ctx_, "AKIAUNKNOWN");
  EXPECT_TRUE(errors::Is(unknown.error(), ErrNotFound));
  ASSERT_FALSE(svc_->DeleteCredentials(ctx_, "alice", "AKI"));
  EXPECT_TRUE(errors::Is(svc_->GetCredentials(ctx_, "AKI").error(), ErrNotFound));
  // The user is part of the credential's key, so naming the wrong user is a miss although the
  // access key exists.
  EXPECT_TRUE(errors::Is(svc_->DeleteCredentials(ctx_, "bob", created.AccessKeyID), ErrNotFound));
}

// The look-ups of every request are kept while the store is unwritten; a write through any other
// writer of the store (here a second service over it) shows in the very next answer.
TEST_F(KVAuthServiceTest, RepeatedLookUpsFollowEveryWriteOfTheStore) {
  User("alice");
  Policy("read");
  Policy("write");
  ASSERT_FALSE(svc_->AttachPolicyToUser(ctx_, "read", "alice"));
  ASSERT_FALSE(svc_->AttachPolicyToUser(ctx_, "write", "alice"));
  const auto cred = svc_->CreateCredentials(ctx_, "alice").value();
  // Lists anew through svc_ on each call, so a write made through the other service shows only if
  // svc_ notices that the store has changed.
  auto policies = [&] {
    Names out;
    const auto page = svc_->ListEffectivePolicies(ctx_, "alice", {.Amount = -1}).value();
    for (const auto& p : page.first) out.push_back(p.DisplayName);
    return out;
  };
  // No write falls between the two passes, so the second may be answered from what was kept and
  // has to equal the first.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(svc_->GetCredentials(ctx_, cred.AccessKeyID).value().SecretAccessKey, cred.SecretAccessKey);
    EXPECT_EQ(svc_->GetUser(ctx_, "alice").value().FriendlyName.value_or(""), "");
    EXPECT_EQ(policies(), (Names{"read", "write"}));
  }
  // A listing from a later start is the tail of the kept list, never the whole of it.
  const auto after = svc_->ListEffectivePolicies(ctx_, "alice", {.After = "read", .Amount = -1}).value();
  ASSERT_EQ(after.first.size(), 1u);
  EXPECT_EQ(after.first[0].DisplayName, "write");

  auto other = NewKVAuthService(store_, secrets_, CacheSettings{}, logging::DummyLogger(), clock_);
  ASSERT_FALSE(other->DetachPolicyFromUser(ctx_, "write", "alice"));
  EXPECT_EQ(policies(), Names{"read"});
  ASSERT_FALSE(other->UpdateUserFriendlyName(ctx_, "alice", "Alice"));
  EXPECT_EQ(svc_->GetUser(ctx_, "alice").value().FriendlyName, "Alice");
  ASSERT_FALSE(other->DeleteCredentials(ctx_, "alice", cred.AccessKeyID));
  EXPECT_TRUE(errors::Is(svc_->GetCredentials(ctx_, cred.AccessKeyID).error(), ErrNotFound));
  ASSERT_FALSE(other->DeleteUser(ctx_, "alice"));
  EXPECT_TRUE(errors::Is(svc_->GetUser(ctx_, "alice").error(), ErrNotFound));
  // The listing has to fail along with the user look-up, because an empty list would pass for an
  // existing user without policies.
  EXPECT_TRUE(errors::Is(svc_->ListEffectivePolicies(ctx_, "alice", {.Amount = -1}).error(), ErrNotFound));
}

// Under an expiring cache, what is kept for a user never outlives the cache's own answers: once
// they expire, a deleted user is gone, and a listing from a later start never leaves a partial
// list where an authorisation takes the whole one.
TEST_F(KVAuthServiceTest, KeptLookUpsNeverOutliveTheCache) {
  // Writes go through svc_, which leaves cached free to answer from its own entries for up to the
  // one-minute TTL. Both share clock_, so each advance of two minutes takes existing entries past
  // it.
  auto cached = NewKVAuthService(store_, secrets_, {.Enabled = true, .Size = 10, .TTL = std::chrono::minutes(1)},
                                 logging::DummyLogger(), clock_);
  User("alice");
  Policy("a");
  Policy("b");
  ASSERT_FALSE(svc_->AttachPolicyToUser(ctx_, "a", "alice"));
  ASSERT_FALSE(svc_->AttachPolicyToUser(ctx_, "b", "alice"));
  // The tail has to be asked for first: if its single policy were kept as the user's list, the
  // full listing below would return 1 entry instead of 2.
  auto tail = cached->ListEffectivePolicies(ctx_, "alice", {.After = "a", .Amount = -1}).value();
  ASSERT_EQ(tail.first.size(), 1u);
  EXPECT_EQ(tail.first[0].DisplayName, "b");
  EXPECT_EQ(cached->ListEffectivePolicies(ctx_, "alice", {.Amount = -1}).value().first.size(), 2u);

  clock_->Advance(std::chrono::minutes(2));
  ASSERT_TRUE(cached->GetUser(ctx_, "alice"));  // now in the cache, the list no longer
  ASSERT_FALSE(svc_->DetachPolicyFromUser(ctx_, "a", "alice"));
  ASSERT_FALSE(svc_->DetachPolicyFromUser(ctx_, "b", "alice"));
  ASSERT_FALSE(svc_->DeleteUser(ctx_, "alice"));
  // Listed while the cache still holds the user; whatever this answers, it may last no longer than
  // the cache's entry.
  (void)cached->ListEffectivePolicies(ctx_, "alice", {.Amount = -1});
  clock_->Advance(std::chrono::minutes(2));
  EXPECT_TRUE(errors::Is(cached->GetUser(ctx_, "alice").error(), ErrNotFound));
  EXPECT_TRUE(errors::Is(cached->ListEffectivePolicies(ctx_, "alice", {.Amount = -1}).error(), ErrNotFound));
}

TEST_F(KVAuthServiceTest, ExternalPrincipalRowsAndLookups) {
  EXPECT_EQ(ExternalPrincipalPath("ab"), "externalPrincipal/C5H0====");
  // The id is encoded inside the key, so slashes and raw bytes survive the round trip. The last
  // sample states its length of 3, because otherwise the string would end at its leading zero
  // byte.
  for (const std::string& id :
       std::vector<std::string>{"ab", "", "x", "arn:aws:iam::123456789012:role/Dev", std::string("\0\xff\x10", 3)}) {
    EXPECT_EQ(ExternalPrincipalDecodeFromKey(ExternalPrincipalPath(id)).value(), id);
  }
  // The padding counts: with one "=" fewer the key is refused, not decoded to "ab".
  EXPECT_FALSE(ExternalPrincipalDecodeFromKey("externalPrincipal/C5H0==="));

  User("alice");
  User("bob");
  const std::string role = "arn:aws:sts::123456789012:assumed-role/Dev";
  ASSERT_FALSE(svc_->CreateUserExternalPrincipal(ctx_, "alice", role));
  // A principal belongs to one user at a time, so bob cannot take the one alice holds.
  EXPECT_TRUE(errors::Is(svc_->CreateUserExternalPrincipal(ctx_, "bob", role), ErrAlreadyExists));
  EXPECT_TRUE(errors::Is(svc_->CreateUserExternalPrincipal(ctx_, "bob", "not-an-arn"),
                         externalidp::ErrInvalidExternalPrincipalID));

  // The look-up drops the session name at the end and finds the row stored for the role, so the
  // returned ID has no "/session-1".
  auto by_session = svc_->GetExternalPrincipal(ctx_, role + "/session-1").value();
  EXPECT_EQ(by_session.ID, role);
  EXPECT_EQ(by_session.UserID, "alice");
  // This form can be attached to a user, as the deletion test does, but the look-up wants an
  // assumed role. The error matches both causes, so a caller that checks only ErrNotFound sees an
  // ordinary miss.
  auto plain = svc_->GetExternalPrincipal(ctx_, "arn:aws:iam::123456789012:role/Other");
  ASSERT_FALSE(plain);
  EXPECT_TRUE(errors::Is(plain.error(), externalidp::ErrInvalidIAMAssumedRole));
  EXPECT_TRUE(errors::Is(plain.error(), ErrNotFound));

  auto listed = svc_->ListUserExternalPrincipals(ctx_, "alice", {.Prefix = "", .After = "", .Amount = 10}).value();
  ASSERT_EQ(listed.first.size(), 1u);
  EXPECT_EQ(listed.first[0].ID, role);
  EXPECT_TRUE(
      svc_->ListUserExternalPrincipals(ctx_, "bob", {.Prefix = "", .After = "", .Amount = 10}).value().first.empty());

  // The role exists but is alice's, so bob's attempt is a miss. Her own delete then succeeds,
  // which shows that the row was left in place.
  Error other = svc_->DeleteUserExternalPrincipal(ctx_, "bob", role);
  EXPECT_TRUE(errors::Is(other, ErrNotFound));
  EXPECT_NE(other.Message().find("couldn't find externalPrincipal"), std::string::npos);
  ASSERT_FALSE(svc_->DeleteUserExternalPrincipal(ctx_, "alice", role));
  EXPECT_EQ(Keys(), (Names{"users/alice", "users/bob"}));
}

TEST_F(KVAuthServiceTest, TokenIDsAreClaimedOnceAndExpiredOnesPrunedInOrder) {
  // Expiry times are whole seconds since the epoch. Taking them from the manual clock makes now -
  // 1 expired and now + 60 not, however long the test runs.
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(clock_->Now().time_since_epoch()).count();
  ASSERT_FALSE(svc_->ClaimTokenIDOnce(ctx_, "b", now + 60));
  EXPECT_TRUE(errors::Is(svc_->ClaimTokenIDOnce(ctx_, "b", now + 60), ErrInvalidToken));
  // A claim prunes from the first key onwards and stops at the first unexpired row. Rows are
  // ordered by token ID, not by expiry, so an expired row can wait behind a live one.
  ASSERT_FALSE(svc_->ClaimTokenIDOnce(ctx_, "c", now - 1));
  // "c" expired but sorts behind the unexpired "b": it stays.
  EXPECT_EQ(Keys(), (Names{"expiredTokens/b", "expiredTokens/c"}));
  ASSERT_FALSE(svc_->ClaimTokenIDOnce(ctx_, "a", now - 1));  // pruned by its own claim
  EXPECT_EQ(Keys(), (Names{"expiredTokens/b", "expiredTokens/c"}));
  ASSERT_FALSE(svc_->ClaimTokenIDOnce(ctx_, "a", now - 1));  // so it can be claimed again
  clock_->Advance(std::chrono::minutes(2));
  // After 120 seconds both b (now + 60) and c (now - 1) have expired, so pruning passes through
  // them and stops at d, which has 480 seconds left.
  ASSERT_FALSE(svc_->ClaimTokenIDOnce(ctx_, "d", now + 600));
  EXPECT_EQ(Keys(), Names{"expiredTokens/d"});
}

TEST_F(KVAuthServiceTest, AuthorizeReadsTheUsersPoliciesAndSourceIp) {
  User("alice");
  Policy("read", "fs:List*", "arn:vexmor:fs:::repository/r1");
  ASSERT_FALSE(svc_->AttachPolicyToUser(ctx_, "read", "alice"));
  model::Policy office{.DisplayName = "office",
                       .Statement = {{.Effect = "allow",
                                      .Action = {"fs:DeleteRepository"},
                                      .Resource = "*",
                                      .Condition = {{"IpAddress", {{"SourceIp", {"10.0.0.0/8"}}}}}}}};
  ASSERT_FALSE(svc_->WritePolicy(ctx_, office, false));
  ASSERT_FALSE(svc_->AttachPolicyToUser(ctx_, "office", "alice"));

  // A refusal is still a successful call: the response says Allowed false and carries the cause in
  // Error. The Result itself fails for cases such as an unknown user.
  auto ask = [&](const std::string& action, const std::string& ip) {
    AuthorizationRequest req{.Username = "alice",
                             .RequiredPermissions = {.Type = permissions::NodeTypePermission,
                                                     .Permission = {action, "arn:vexmor:fs:::repository/r1"}},
                             .ClientIP = ip};
    return svc_->Authorize(ctx_, req, nullptr).value();
  };
  EXPECT_TRUE(ask("fs:ListMirrors", "").Allowed);
  EXPECT_TRUE(ask("fs:DeleteRepository", "10.1.2.3").Allowed);
  auto refused = ask("fs:DeleteRepository", "11.0.0.1");
  EXPECT_FALSE(refused.Allowed);
  EXPECT_TRUE(refused.Error.SameAs(ErrInsufficientPermissions));

  const AuthorizationRequest req{.Username = "alice", .Session = nullptr, .RequiredPermissions = {}, .ClientIP = ""};
  // The action is passed separately, so the request's permissions stay empty, and the returned
  // object answers per resource. An action without a grant fails at once and gives no authorizer.
  auto authz = svc_->ResourceAuthorizer(ctx_, req, nullptr, "fs:ListMirrors").value();
  EXPECT_TRUE(authz->Allowed({"arn:vexmor:fs:::repository/r1"}));
  EXPECT_TRUE(authz->ScopedToRepo("r1"));
  EXPECT_TRUE(
      svc_->ResourceAuthorizer(ctx_, req, nullptr, "fs:CreateRepository").error().SameAs(ErrInsufficientPermissions));

  auto missing = svc_->Authorize(ctx_, {.Username = "nobody"}, nullptr);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(errors::Is(missing.error(), ErrAuthServiceUnavailable));
  EXPECT_TRUE(errors::Is(missing.error(), ErrNotFound));
  EXPECT_TRUE(missing.error().Message().starts_with("auth service unavailable: nobody: ")) << missing.error().Message();

  // Without the cache a change counts at the next request: a grant through a group ends with the
  // membership, and one of the user's own with its attachment; a group's deny refuses at once.
  Group("ops");
  Policy("ops-delete", "fs:DeleteRepository", "arn:vexmor:fs:::repository/r1");
  ASSERT_FALSE(svc_->AttachPolicyToGroup(ctx_, "ops-delete", "ops"));
  ASSERT_FALSE(svc_->AddUserToGroup(ctx_, "alice", "ops"));
  EXPECT_TRUE(ask("fs:DeleteRepository", "11.0.0.1").Allowed);
  ASSERT_FALSE(svc_->RemoveUserFromGroup(ctx_, "alice", "ops"));
  EXPECT_FALSE(ask("fs:DeleteRepository", "11.0.0.1").Allowed);
  Group("frozen");
  // A deny outweighs an allow: read still grants fs:ListMirrors, yet the request is refused until
  // alice leaves frozen.
  Policy("no-list", "fs:List*", "*", "deny");
  ASSERT_FALSE(svc_->AttachPolicyToGroup(ctx_, "no-list", "frozen"));
  ASSERT_FALSE(svc_->AddUserToGroup(ctx_, "alice", "frozen"));
  EXPECT_FALSE(ask("fs:ListMirrors", "").Allowed);
  ASSERT_FALSE(svc_->RemoveUserFromGroup(ctx_, "alice", "frozen"));
  EXPECT_TRUE(ask("fs:ListMirrors", "").Allowed);
  // With read detached nothing grants listing, and the lack of a grant is a refusal.
  ASSERT_FALSE(svc_->DetachPolicyFromUser(ctx_, "read", "alice"));
  EXPECT_FALSE(ask("fs:ListMirrors", "").Allowed);
}

}  // namespace
}  // namespace vexmor::auth
