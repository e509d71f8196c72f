/*
 * Runs the session logins against a real KVAuthService over an in-memory store, so the tests can
 * check both the returned user and what was stored. The SSOTest fixture sets up groups, a default
 * configuration and a log capture; its OIDC helper wraps claims into a session and passes the
 * current cfg_, which tests change between calls. Group parsing is also tested directly, without
 * the fixture.
 */
#include "pkg/auth/sso.h"

#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/auth/kv_service.h"
#include "pkg/kv/mem/mem.h"

namespace vexmor::auth {
namespace {

using Json = nlohmann::json;
using Names = std::vector<std::string>;

// Keeps the process logger's lines while a test runs.
class Capture final : public logging::LineWriter {
 public:
  // Locked because the concurrent login test can log from several threads at once.
  Error WriteLine(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
    return {};
  }
  std::string All() {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& l : lines_) out += l;
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Members are initialised in declaration order, so store_ must stay declared before svc_, which is
// built from it.
class SSOTest : public ::testing::Test {
 protected:
  SSOTest()
      : store_(std::make_shared<kv::mem::Store>()),
        svc_(NewKVAuthService(store_, std::make_shared<crypt::NaclSecretStore>("s"), CacheSettings{},
                              logging::DummyLogger())) {
    logging::SetOutputFormat("text");
    logging::SetLevel("info");
    // The logger's output settings belong to the process, so each fixture points them at its own
    // capture before the test body runs.
    logging::SetOutputWriters({capture_});
    // These are the groups that the claims and defaults below refer to.
    for (auto g : {"a", "b", "c", "viewers"}) EXPECT_TRUE(svc_->CreateGroup(ctx_, {.DisplayName = g}));
    cfg_.DefaultInitialGroups = {"viewers"};
    cfg_.InitialGroupsClaimName = "groups";
    cfg_.FriendlyNameClaimName = "name";
    cfg_.EmailClaimName = "email";
  }

  Result<std::optional<model::User>> OIDC(const Json& claims) {
    return UserFromOIDCSession(ctx_, logging::ContextUnavailable(), *svc_, {{"id_token_claims", ClaimsValue(claims)}},
                               cfg_);
  }
  // Reads a single page of at most 100 groups, which is ample for the four that exist.
  Names Groups(const std::string& user) {
    Names out;
    const auto page = svc_->ListUserGroups(ctx_, user, {.Prefix = "", .After = "", .Amount = 100}).value();
    for (const auto& g : page.first) out.push_back(g.DisplayName);
    return out;
  }

  Context ctx_ = context::Background();
  std::shared_ptr<Capture> capture_ = std::make_shared<Capture>();
  std::shared_ptr<kv::mem::Store> store_;
  std::shared_ptr<KVAuthService> svc_;
  OIDCConfig cfg_;
};

TEST_F(SSOTest, NoClaimsMeansTheSchemeDoesNotApply) {
  auto none = UserFromOIDCSession(ctx_, logging::ContextUnavailable(), *svc_, {}, cfg_);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // The type name is right here, since ClaimsValue sets it, but text is not an object, so the
  // login is refused with the bare error.
  EXPECT_TRUE(OIDC(Json("text")).error().SameAs(ErrAuthenticatingRequest));
  // The SAML flow wraps the error, hence errors::Is and the check of the full message instead of
  // SameAs.
  auto saml = UserFromSAMLSession(ctx_, logging::ContextUnavailable(), *svc_, {{"saml_token_claims", {"int", Json(3)}}},
                                  {.OIDC = cfg_, .ExternalUserIDClaimName = "uid", .AuthSource = "saml"});
  EXPECT_TRUE(errors::Is(saml.error(), ErrAuthenticatingRequest));
  EXPECT_EQ(saml.error().Message(), "getting token claims: error authenticating request");
  // A plain map where the claims type belongs is no claims map; a nil value is no claims at all.
  auto plain = UserFromOIDCSession(ctx_, logging::ContextUnavailable(), *svc_,
                                   {{"id_token_claims", {"map[string]interface {}", Json{{"sub", "u"}}}}}, cfg_);
  EXPECT_TRUE(plain.error().SameAs(ErrAuthenticatingRequest));
  // An empty SessionValue holds JSON null, which is treated like a missing entry and not like a
  // wrong type.
  auto nil = UserFromOIDCSession(ctx_, logging::ContextUnavailable(), *svc_, {{"id_token_claims", {}}}, cfg_);
  ASSERT_TRUE(nil);
  EXPECT_FALSE(*nil);
  // The refused plain map named "u" as its subject; no user may have come of it.
  EXPECT_FALSE(svc_->GetUser(ctx_, "u"));
}

TEST_F(SSOTest, ExternalIDAndConfiguredClaimsMustBeText) {
  // A numeric id is not converted to "42"; the log shows the raw value.
  EXPECT_TRUE(OIDC({{"sub", 42}}).error().SameAs(ErrAuthenticatingRequest));
  EXPECT_NE(capture_->All().find("sub=42"), std::string::npos) << capture_->All();

  cfg_.ValidateIDTokenClaims = {{"aud", "x"}};
  EXPECT_TRUE(OIDC({{"sub", "u1"}, {"aud", "y"}}).error().SameAs(ErrAuthenticatingRequest));
  EXPECT_NE(capture_->All().find("missing=false"), std::string::npos);
  // Captured lines pile up over the test, but the earlier failure logged missing=false, so
  // missing=true can only stem from this call.
  EXPECT_TRUE(OIDC({{"sub", "u1"}}).error().SameAs(ErrAuthenticatingRequest));
  EXPECT_NE(capture_->All().find("missing=true"), std::string::npos);
  // Configured claims are checked before the user is created, so neither refusal left a record.
  // The next line shows that the same id then succeeds.
  EXPECT_TRUE(errors::Is(svc_->GetUser(ctx_, "u1").error(), ErrNotFound));
  EXPECT_TRUE(OIDC({{"sub", "u1"}, {"aud", "x"}}).value());
}

TEST_F(SSOTest, FirstLoginCreatesTheUserWithItsGroups) {
  // The groups text splits into "a", " b", "" and "c "; trimming and dropping the empty part
  // leaves a, b, c.
  auto user = OIDC({{"sub", "u1"}, {"groups", "a, b,,c "}, {"email", "u1@example.com"}, {"name", "U One"}}).value();
  ASSERT_TRUE(user);
  EXPECT_EQ(user->Username, "u1");
  EXPECT_EQ(user->FriendlyName, "U One");  // returned, not stored without persist_friendly_name
  const model::User stored = svc_->GetUser(ctx_, "u1").value();
  EXPECT_EQ(stored.Source, "oidc");
  EXPECT_EQ(stored.ExternalID, "u1");
  EXPECT_EQ(stored.Email, "u1@example.com");
  // The record was created without a friendly name and reads back as empty text.
  EXPECT_EQ(stored.FriendlyName, "");
  EXPECT_EQ(Groups("u1"), (Names{"a", "b", "c"}));

  // With no groups claim the configured default applies.
  ASSERT_TRUE(OIDC({{"sub", "u2"}}).value());
  EXPECT_EQ(Groups("u2"), Names{"viewers"});

  EXPECT_TRUE(OIDC({{"sub", "u3"}, {"groups", Json::array({"a", 1})}}).error().SameAs(ErrAuthenticatingRequest));
  EXPECT_TRUE(svc_->GetUser(ctx_, "u3"));  // created all the same, without groups
  EXPECT_EQ(Groups("u3"), Names{});

  // The id comes from the configured claim "uid" rather than "sub", and Source from AuthSource.
  // The groups arrive as a list this time.
  auto saml = UserFromSAMLSession(ctx_, logging::ContextUnavailable(), *svc_,
                                  {{"saml_token_claims", ClaimsValue({{"uid", "s1"}, {"groups", Json::array({"c"})}})}},
                                  {.OIDC = cfg_, .ExternalUserIDClaimName = "uid", .AuthSource = "corp-saml"});
  ASSERT_TRUE(saml.value());
  EXPECT_EQ(svc_->GetUser(ctx_, "s1").value().Source, "corp-saml");
  EXPECT_EQ(Groups("s1"), Names{"c"});
}

TEST_F(SSOTest, KnownUsersGetTheClaimedFriendlyName) {
  // ExternalID has to be set, as the login finds users by it and not by Username.
  ASSERT_TRUE(svc_->CreateUser(ctx_, {.Username = "u1", .FriendlyName = "Old", .ExternalID = "u1"}));
  auto renamed = OIDC({{"sub", "u1"}, {"name", "New"}}).value();
  EXPECT_EQ(renamed->FriendlyName, "New");
  // PersistFriendlyName is still false, so the new name reaches only the returned user.
  EXPECT_EQ(svc_->GetUser(ctx_, "u1").value().FriendlyName, "Old");

  cfg_.PersistFriendlyName = true;
  ASSERT_TRUE(OIDC({{"sub", "u1"}, {"name", "New"}}).value());
  EXPECT_EQ(svc_->GetUser(ctx_, "u1").value().FriendlyName, "New");
  // A login without the name claim counts as the name "", which differs from "New" and is
  // therefore written.
  auto cleared = OIDC({{"sub", "u1"}}).value();
  EXPECT_EQ(cleared->FriendlyName, "");
  EXPECT_EQ(svc_->GetUser(ctx_, "u1").value().FriendlyName, "");
}

TEST_F(SSOTest, ConcurrentFirstLoginsShareOneUser) {
  // Sized up front so that each thread assigns its own element and the vector never reallocates.
  std::vector<Result<std::optional<model::User>>> results(4);
  {
    // The jthreads join when this scope ends, so the results are complete and can be read without
    // a lock.
    std::vector<std::jthread> logins;
    for (auto& r : results) logins.emplace_back([&] { r = OIDC({{"sub", "racer"}}); });
  }
  // Whichever login creates the user, the others must find it or fall back to the winner's record;
  // none may fail.
  for (const auto& r : results) EXPECT_EQ(r.value()->Username, "racer");
  EXPECT_EQ(Groups("racer"), Names{"viewers"});
}

TEST(InitialGroups, ByClaimType) {
  const Names defaults = {"d"};
  EXPECT_EQ(initialGroupsFromClaims(nullptr, defaults).value(), defaults);
  const Json text = " , ,", list = Json::array({"x", "y"}), number = 7;
  // All three parts are blank and get dropped. The claim is present, though, so the result is
  // empty and not the defaults.
  EXPECT_EQ(initialGroupsFromClaims(&text, defaults).value(), Names{});
  EXPECT_EQ(initialGroupsFromClaims(&list, defaults).value(), (Names{"x", "y"}));
  EXPECT_EQ(initialGroupsFromClaims(&number, defaults).value(), Names{});
  const Json mixed = Json::array({"x", true});
  // "x" is valid, but the boolean after it fails the whole list.
  auto bad = initialGroupsFromClaims(&mixed, defaults);
  EXPECT_TRUE(errors::Is(bad.error(), ErrInvalidFormat));
  EXPECT_EQ(bad.error().Message(), "invalid format: initial groups must be strings");
}

}  // namespace
}  // namespace vexmor::auth
