// The registry API over real loopback requests: Serve's chain, the bound routes, the controller, the
// key-value auth service and the registry store over the in-memory key-value store.

#include "services/repoman/controller.h"

#include <unistd.h>

#include <cstdlib>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <nlohmann/json.hpp>

#include "pkg/auth/authentication.h"
#include "pkg/auth/context.h"
#include "pkg/auth/kv_service.h"
#include "pkg/httputil/server.h"
#include "pkg/kv/dynamodb/dynamodb.h"
#include "pkg/kv/mem/mem.h"
#include "pkg/kv/postgres/postgres.h"
#include "platform/text/text.h"
#include "services/repoman/serve.h"
#include "test/httptest/client.h"
#include "test/peer/peer.h"

namespace vexmor::repoman {
namespace {

namespace hc = httpclient;
using nlohmann::json;

// The region the controller under test runs as, and so the source region of the mirrors created
// over HTTP. Mirrors stored with another source region must stay invisible to it.
constexpr const char* kRegion = "us-east-1";
// The collection that most cases use; "/" and an id are appended to reach one mirror.
constexpr const char* kMirrors = "/service/replication/v1/repositories/repo1/mirrors";

// An auth peer whose answers the test chooses, for the answers the key-value service never gives.
class ScriptedAuthorizer final : public auth::Authorizer {
 public:
  // Takes a whole Result, so a test can script either a decision or a failed call.
  explicit ScriptedAuthorizer(Result<auth::AuthorizationResponse> answer) : answer_(std::move(answer)) {}
  // Ignores who asks and for what, and gives the same answer on every call.
  Result<auth::AuthorizationResponse> Authorize(const Context&, const auth::AuthorizationRequest&,
                                                const auth::ConditionAttributes*) override {
    return answer_;
  }
  Result<std::shared_ptr<const auth::ResourceAuthorizer>> ResourceAuthorizer(const Context&,
                                                                             const auth::AuthorizationRequest&,
                                                                             const auth::ConditionAttributes*,
                                                                             const std::string&) override {
    return Fail(errors::New("not used"));
  }

 private:
  Result<auth::AuthorizationResponse> answer_;
};

// One HTTP answer, read to its end, so tests can compare it after the connection is gone.
struct Answer {
  int status = 0;
  std::string content_type;
  std::string body;
  // Throws when the body is not JSON, so answers in plain text and the empty 204 must be checked
  // through body instead.
  json Json() const { return json::parse(body); }
};

// Gives each test its own in-memory store, users and running server. Registry and auth service
// share the one store, and tests reach the registry both over HTTP and directly through registry_,
// which lets them check what was really stored. A test may call Stop, swap registry_ or the
// authorizer, and call Start again; each Start must be matched by one Stop.
class ControllerTest : public ::testing::Test {
 protected:
  // The three users mark the edges of the permission checks: admin may do everything, lister may
  // only list repo1, and creator falls one permission short of creating a mirror. They are stored
  // before the server starts.
  void SetUp() override {
    User("admin", {{"fs:*", "*"}});
    User("lister", {{"fs:ListMirrors", "arn:vexmor:fs:::repository/repo1"}});
    // Everything CreateMirror asks for but the storage namespace.
    User("creator", {{"fs:CreateRepository", "*"}, {"fs:MirrorRepository", "*"}});
    Start(auth_);
  }
  void TearDown() override { Stop(); }

  // A user of the auth service who signs in with the access key "key-<name>" and secret "secret-<name>".
  void User(const std::string& name, const std::vector<std::pair<std::string, std::string>>& grants) {
    // The order matters for reading the checks: results are true on success, while the calls
    // returning an Error are false on success. The policy is written before it is attached by its
    // display name.
    ASSERT_TRUE(auth_->CreateUser(ctx_, {.Username = name}));
    ASSERT_TRUE(auth_->AddCredentials(ctx_, name, "key-" + name, "secret-" + name).has_value());
    auth::model::Policy policy{.DisplayName = name + "-policy"};
    // One statement per grant, so each action is allowed on its own resource and not on those of
    // the other grants.
    for (const auto& [action, resource] : grants) {
      policy.Statement.push_back({.Effect = "allow", .Action = {action}, .Resource = resource});
    }
    ASSERT_FALSE(auth_->WritePolicy(ctx_, policy, false));
    ASSERT_FALSE(auth_->AttachPolicyToUser(ctx_, policy.DisplayName, name));
  }

  // Only the controller gets the given authorizer. Signing in goes through auth_ in every case, so
  // a scripted or failing authorizer is reached by a caller who is already authenticated. The
  // controller also takes registry_ as it is now; replacing it later has no effect until the next
  // Start.
  void Start(std::shared_ptr<auth::Authorizer> authorizer) {
    auto controller =
        std::make_shared<Controller>(logging::DummyLogger(), nullptr, registry_, kRegion, authorizer, clock_);
    ServeOptions options{.audit_log_level = "none"};
    options.auth = {.authenticator = std::make_shared<auth::BuiltinAuthenticator>(auth_), .auth_service = auth_};
    // The lambda holds a share of the controller.
    options.register_operations = [controller](httputil::Router& router) {
      (void)api::HandlerWithOptions(controller, {.BaseURL = std::string(kBaseURL), .BaseRouter = router});
    };
    // Port 0 lets the system pick a free port, so parallel test runs do not collide; Call asks the
    // server for the address it got.
    server_ = std::make_unique<httputil::Server>(
        httputil::ServerOptions{.address = "127.0.0.1:0", .handler = Serve(logging::DummyLogger(), options)});
    // Listening happens here, before the thread starts, so the address is known and a failure to
    // bind is reported in the test rather than lost in the thread.
    ASSERT_FALSE(server_->Listen());
    thread_ = std::jthread([this] { (void)server_->Serve(); });
  }
  // Shutdown comes first because it makes Serve return; joining before it would wait forever.
  // Joining a thread that is already joined throws, so a second Stop needs a Start in between.
  void Stop() {
    (void)server_->Shutdown(context::Background());
    thread_.join();
  }

  // Sends one request and waits for its whole answer. An empty user sends no credentials at all,
  // and a name without an account sends credentials that the auth service does not know. The
  // target goes into the URL as given, so tests control its percent-escapes exactly. A transport
  // failure throws from value() instead of returning an Answer.
  Answer Call(std::string method, const std::string& target, const std::string& user = "admin",
              std::optional<std::string> body = std::nullopt) {
    hc::Request req;
    req.method = std::move(method);
    req.url = hc::ParseURL("http://" + server_->Address() + target).value();
    if (!user.empty())
      req.header.Set("Authorization", "Basic " + text::Base64Encode("key-" + user + ":secret-" + user));
    // The content type goes with the body, so requests without one carry neither.
    if (body) {
      req.header.Set("Content-Type", "application/json");
      req.body = hc::BytesBody(*body);
    }
    auto resp = test::httptest::OneShotClient()->Do(std::move(req)).value();
    return {resp->status_code, resp->header.Get("Content-Type"), hc::ReadAllAndClose(resp->body.get()).value()};
  }
  Answer Create(const std::string& name, const std::string& region = "eu-west-1", const std::string& user = "admin") {
    return Call("POST", kMirrors, user,
                json{{"name", name}, {"region", region}, {"storage_namespace", "s3://bucket/" + name}}.dump());
  }

  // The mirrors of the repository in the registry store.
  size_t Stored(const std::string& repository) {
    // Asks the registry directly, past the HTTP checks. It reads a single page, so it cannot count
    // beyond 100, and it sees only mirrors whose source region is kRegion.
    return registry_
        ->ListRepositoryMirrors(ctx_, kRegion, repository, {.Prefix = "", .ContinuationToken = "", .Amount = 100})
        .value()
        .Mirrors.size();
  }

  // Members are initialised in the order they are declared, so the store and clock must stay above
  // the services built from them. The thread comes last and is therefore destroyed before the
  // server it runs.
  Context ctx_ = context::Background();
  std::shared_ptr<clock::ManualClock> clock_ = std::make_shared<clock::ManualClock>();
  std::shared_ptr<kv::Store> store_ = std::make_shared<kv::mem::Store>();
  std::shared_ptr<KVService> registry_ = std::make_shared<KVService>(store_, "org-test");
  std::shared_ptr<auth::KVAuthService> auth_ = auth::NewKVAuthService(
      store_, std::make_shared<auth::crypt::NaclSecretStore>("secret"), {}, logging::DummyLogger(), clock_);
  std::unique_ptr<httputil::Server> server_;
  std::jthread thread_;
};

TEST_F(ControllerTest, MirrorLifecycle) {
  // The odd 456 ms show that the date is cut to whole seconds, not rounded or sent as
  // milliseconds.
  clock_->Set(clock::TimePoint(std::chrono::milliseconds(1'700'000'123'456)));
  Answer created = Create("copy1");
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(created.content_type, "application/json");
  const json mirror = created.Json();
  const std::string id = mirror["id"];
  EXPECT_FALSE(id.empty());
  // Every key, in order; "region" is the destination and the date whole seconds.
  EXPECT_EQ(created.body, json::object({{"creation_date", 1'700'000'123},
                                        {"id", id},
                                        {"name", "copy1"},
                                        {"region", "eu-west-1"},
                                        {"status", "Initial"},
                                        {"storage_namespace", "s3://bucket/copy1"}})
                                  .dump() +
                              "\n");
  const std::string one = std::string(kMirrors) + "/" + id;
  // The creation answer, the single read and the listing must all show the same record.
  EXPECT_EQ(Call("GET", one).Json(), mirror);
  EXPECT_EQ(Call("GET", kMirrors).Json()["results"], json::array({mirror}));

  Answer duplicate = Create("copy1");
  EXPECT_EQ(duplicate.status, 409);
  EXPECT_EQ(duplicate.Json()["message"], "copy1: mirror already exists in destination region eu-west-1");
  // The same name is free in another destination region: names clash per destination, not per
  // source repository.
  EXPECT_EQ(Create("copy1", "ap-south-1").status, 201);

  // A 204 must carry neither a body nor a content type.
  Answer deleted = Call("DELETE", one);
  EXPECT_EQ(deleted.status, 204);
  EXPECT_EQ(deleted.content_type, "");
  EXPECT_EQ(deleted.body, "");
  // Still readable until the destination removes it, but gone from the listing and still taking
  // its name in the destination.
  EXPECT_EQ(Call("GET", one).Json()["status"], "Deleted");
  // The one left is the ap-south-1 copy.
  EXPECT_EQ(Call("GET", kMirrors).Json()["pagination"]["results"], 1);
  EXPECT_EQ(Create("copy1").status, 409);
  // A second deletion is answered with the error's own text, which names the id, unlike the fixed
  // "mirror not found".
  Answer again = Call("DELETE", one);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.Json(), json({{"message", "mirror already deleted " + id}}));
}

// Covers the two ways an existing mirror can lie outside the path's repository: another source
// repository, and the same repository name in another source region. Both must look just like an
// id that does not exist. The caller is admin, so permissions cannot be what hides them.
TEST_F(ControllerTest, MirrorsOfAnotherRepositoryOrRegionAreNotFound) {
  const std::string other_repo =
      Call("POST", "/service/replication/v1/repositories/repo2/mirrors", "admin",
           json{{"name", "copy2"}, {"region", "eu-west-1"}, {"storage_namespace", "s3://b"}}.dump())
          .Json()["id"];
  // Same repository name, written by the service of another region.
  const std::string other_region = registry_
                                       ->CreateMirror(ctx_, {.Name = "copy3",
                                                             .StorageNamespace = "s3://c",
                                                             .DestinationRegion = "eu-west-1",
                                                             .SourceRegion = "ap-south-1",
                                                             .SourceRepository = "repo1",
                                                             .CreationDate = clock_->Now()})
                                       .value()
                                       .ID;
  for (const std::string& id : {std::string("no-such-id"), other_repo, other_region}) {
    for (const char* method : {"GET", "DELETE"}) {
      Answer a = Call(method, std::string(kMirrors) + "/" + id);
      EXPECT_EQ(a.status, 404) << method << " " << id;
      // The whole body is compared, so even a small difference in wording between the three cases
      // would fail.
      EXPECT_EQ(a.body, "{\"message\":\"mirror not found\"}\n") << method << " " << id;
    }
  }
  // The statuses are read from the registry to show that the refused DELETE calls did not mark
  // either mirror as deleted.
  EXPECT_EQ(registry_->GetMirror(ctx_, other_region).value().Status, model::MirrorStatusInitial);
  EXPECT_EQ(registry_->GetMirror(ctx_, other_repo).value().Status, model::MirrorStatusInitial);
  // The first mirror belongs to repo2 and the second to ap-south-1, so repo1 of this region has
  // none.
  EXPECT_EQ(Call("GET", kMirrors).Json()["results"], json::array());
}

TEST_F(ControllerTest, ListPages) {
  for (const char* name : {"copy-a", "copy-b", "copy-c"}) ASSERT_EQ(Create(name).status, 201);
  // Exactly as many mirrors as the page holds: the page is full, so a token is given although
  // nothing follows.
  Answer full = Call("GET", std::string(kMirrors) + "?amount=3");
  const json page = full.Json();
  EXPECT_EQ(page["pagination"]["results"], 3);
  EXPECT_EQ(page["pagination"]["has_more"], true);
  EXPECT_EQ(page["pagination"]["max_per_page"], 0);
  const std::string token = page["pagination"]["next_page_token"];
  ASSERT_FALSE(token.empty());
  // The page after the last mirror is still a 200, with an empty list and an empty token that ends
  // the paging.
  EXPECT_EQ(Call("GET", std::string(kMirrors) + "?amount=3&continuation_token=" + token).body,
            R"({"pagination":{"has_more":false,"max_per_page":0,"next_page_token":"","results":0},"results":[]})"
            "\n");
  // Amounts the document allows but that name no page size are the largest page; the document's
  // limits are enforced before the controller.
  for (const char* amount : {"2", "0", "-1"}) {
    const json p = Call("GET", std::string(kMirrors) + "?amount=" + amount).Json()["pagination"];
    // Of the three mirrors, an amount of 2 returns two; 0 and -1 become 1000 and return all three.
    EXPECT_EQ(p["results"], std::string(amount) == "2" ? 2 : 3) << amount;
  }
  EXPECT_EQ(Call("GET", std::string(kMirrors) + "?amount=5000").status, 400);
}

// Only a creation by a caller who may mirror the repository in the path is read before its
// handler runs; anything else is left to the handler, which refuses it unread.
TEST_F(ControllerTest, BodiesReadFirstOnlyForCallersWhoMayMirror) {
  // Builds the predicate directly, without a request to the running server. The region and service
  // are set here because it gets no register_operations, unlike the options in Start.
  ServeOptions options{.region = kRegion, .service = registry_};
  options.auth = {.authenticator = std::make_shared<auth::BuiltinAuthenticator>(auth_), .auth_service = auth_};
  const auto read_first = ReadBodyFirst(logging::DummyLogger(), options);
  // Checks that a callable came back before the loop calls it.
  ASSERT_TRUE(read_first);
  const auto basic = [](const std::string& user) {
    return "Basic " + text::Base64Encode("key-" + user + ":secret-" + user);
  };
  // The wanted value is the number of body bytes that may be read ahead: the full limit or 0. The
  // creator gets the full limit although its creation would be refused later, since the missing
  // permission is on the storage namespace, which only the body names. The path "my%252Drepo"
  // decodes to "my%2Drepo" and then to "my-repo", so the predicate must decode as the handler
  // does.
  const struct {
    const char* method;
    std::string target;
    std::optional<std::string> authorization;
    size_t want;
  } cases[] = {
      {"POST", kMirrors, basic("admin"), api::kMaxRequestBodyBytes},
      {"POST", kMirrors, basic("creator"), api::kMaxRequestBodyBytes},
      {"POST", "/service/replication/v1/repositories/my%252Drepo/mirrors", basic("admin"), api::kMaxRequestBodyBytes},
      {"POST", kMirrors, basic("lister"), 0},
      {"POST", kMirrors, std::nullopt, 0},
      {"POST", kMirrors, "Basic " + text::Base64Encode("key-admin:wrong"), 0},
      {"POST", "/service/replication/v1/repositories/%FF%FE/mirrors", basic("admin"), 0},
      {"GET", kMirrors, basic("admin"), 0},
      {"POST", "/_health", basic("admin"), 0},
  };
  for (const auto& c : cases) {
    // Each case states a JSON body of 100 bytes, so the differing results come from the method,
    // the path and the credentials alone.
    httputil::Request r{.method = c.method,
                        .target = c.target,
                        .remote_addr = "127.0.0.1:40000",
                        .headers = {{"Content-Type", "application/json"}, {"Content-Length", "100"}},
                        .context = context::Background(),
                        .host = "localhost",
                        .body = httputil::StringBody("")};
    // A case without credentials leaves the header out instead of sending it empty.
    if (c.authorization) r.headers.emplace_back("Authorization", *c.authorization);
    EXPECT_EQ(read_first(r), c.want) << c.method << " " << c.target << " " << c.authorization.value_or("");
  }
}

// Walks the operations with no user, an unknown user and users whose grants fall short. The last
// two rows are the counterpart: the same lister passes where its grant applies, and its 404 for
// "some-id" shows that the request got past the permission check to the lookup.
TEST_F(ControllerTest, EveryOperationAuthorises) {
  const std::string one = std::string(kMirrors) + "/some-id";
  const std::string body = json{{"name", "copy1"}, {"region", "r"}, {"storage_namespace", "s3://b"}}.dump();
  struct Case {
    const char* method;
    std::string target;
    const char* user;
    int status;
    const char* message;  // a prefix of the answer's message
  };
  const Case cases[] = {
      {"GET", kMirrors, "", 401, "error authenticating request"},
      {"POST", kMirrors, "", 401, "error authenticating request"},
      {"GET", one, "", 401, "error authenticating request"},
      {"DELETE", one, "", 401, "error authenticating request"},
      {"GET", "/service/replication/v1/repositories/repo2/mirrors", "lister", 401, "insufficient permissions"},
      {"POST", kMirrors, "lister", 401, "insufficient permissions"},
      {"DELETE", one, "lister", 401, "insufficient permissions"},
      {"POST", kMirrors, "creator", 401, "insufficient permissions"},
      // Credentials the auth service does not know are refused before any handler.
      {"GET", kMirrors, "nobody", 401, "error authenticating request"},
      {"POST", kMirrors, "nobody", 401, "error authenticating request"},
      {"GET", kMirrors, "lister", 200, nullptr},
      {"GET", one, "lister", 404, "mirror not found"},
  };
  for (const Case& c : cases) {
    // Only POST carries a body, and it is a valid one, so a refusal cannot be blamed on its
    // content.
    Answer a = Call(c.method, c.target, c.user, std::string(c.method) == "POST" ? std::optional(body) : std::nullopt);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.target << " as " << c.user << ": " << a.body;
    // The successful listing has no message key, so its row holds null and skips this check.
    if (c.message != nullptr) {
      EXPECT_TRUE(a.Json()["message"].get<std::string>().starts_with(c.message)) << a.body;
    }
  }
  // No refused creation may leave a mirror behind.
  EXPECT_EQ(Stored("repo1"), 0u);
}

// Neither case is the caller's doing, so both must be 500 and not the 401 that missing permissions
// get.
TEST_F(ControllerTest, AuthServiceFailuresAreServerErrors) {
  struct Case {
    const char* name;
    Result<auth::AuthorizationResponse> answer;
    const char* message;
  };
  // The first case is a completed call that neither allows nor explains; the second is a call that
  // failed. They take different branches of authorize, hence the different messages.
  const Case cases[] = {
      {"refused without a reason", auth::AuthorizationResponse{.Allowed = false, .Error = {}},
       "User does not have the required permissions"},
      // Its text may be its store's, addresses and SQL included: the log keeps it.
      {"policies unreadable", Fail(errors::New("auth service unavailable: policies")), "internal server error"},
  };
  for (const Case& c : cases) {
    // The server that SetUp or the previous case started must be gone before the next one replaces
    // it.
    Stop();
    Start(std::make_shared<ScriptedAuthorizer>(c.answer));
    Answer a = Call("GET", kMirrors);
    EXPECT_EQ(a.status, 500) << c.name;
    EXPECT_EQ(a.Json(), json({{"message", c.message}})) << c.name;
  }
}

// A PostgreSQL store whose table was dropped under it: its errors quote the server's SQL error,
// which names the table.
Result<std::shared_ptr<kv::Store>> PostgresWithoutTable(std::string& detail) {
  const char* url = std::getenv("VEXMOR_TEST_POSTGRES_URL");
  if (url == nullptr) return Fail(errors::New("VEXMOR_TEST_POSTGRES_URL is not set (scripts/test sets it)"));
  // The process id keeps test runs sharing a database apart. Underscores matter because the name
  // goes unquoted into the SQL below, where a hyphen would be a syntax error.
  detail = fmt::format("mirrors_gone_{}", ::getpid());
  const std::string base = url;
  // Appends the table parameter to a URL that may already have a query: "?" starts one, "&"
  // extends it.
  const std::string with_table = base + (base.find('?') == std::string::npos ? "?" : "&") +
                                 std::string(kv::postgres::kTableParameter) + "=" + detail;
  auto store = kv::postgres::Driver().Open(
      context::Background(), {.type = "postgres", .postgres = kv::kvparams::Postgres{.connection_string = with_table}});
  if (!store) return store;
  // A separate connection drops the table, leaving the store's own open. The result is declared
  // after the connection and so is cleared before the connection is finished.
  std::unique_ptr<PGconn, decltype(&PQfinish)> admin(PQconnectdb(url), PQfinish);
  std::unique_ptr<PGresult, decltype(&PQclear)> dropped(
      PQexec(admin.get(), fmt::format("DROP TABLE {} CASCADE", detail).c_str()), PQclear);
  // DROP TABLE without IF EXISTS fails on a missing table, so this also confirms that opening the
  // store had created it under this name.
  if (PQresultStatus(dropped.get()) != PGRES_COMMAND_OK) {
    return Fail(errors::Errorf("drop the test table: {}", PQerrorMessage(admin.get())));
  }
  return store;
}

// A DynamoDB store whose table was deleted under it.
Result<std::shared_ptr<kv::Store>> DynamoDBWithoutTable(std::string& detail) {
  const char* endpoint = std::getenv("VEXMOR_TEST_DYNAMODB_ENDPOINT");
  if (endpoint == nullptr) return Fail(errors::New("VEXMOR_TEST_DYNAMODB_ENDPOINT is not set (scripts/test sets it)"));
  detail = fmt::format("mirrors-gone-{}", ::getpid());
  auto store = kv::dynamodb::Driver().Open(
      context::Background(), {.type = "dynamodb",
                              .dynamodb = kv::kvparams::DynamoDB{.table_name = detail,
                                                                 .scan_limit = 1000,
                                                                 .endpoint = endpoint,
                                                                 .aws_region = "us-east-1",
                                                                 .aws_access_key_id = "AKIDTEST",
                                                                 .aws_secret_access_key = "test-secret"}});
  if (!store) return store;
  // The cast reaches DropTable, which is called on the DynamoDB store type; it relies on the
  // driver having returned that type.
  if (Error err = std::dynamic_pointer_cast<kv::dynamodb::Store>(*store)->DropTable()) return Fail(err);
  return store;
}

// Whatever a store's failure says (its SQL, its servers, its tables), the caller hears only that
// the service failed; the text is the log's.
TEST_F(ControllerTest, StoreFailuresAnswerWithoutTheirText) {
  struct Case {
    const char* name;
    // A plain function pointer, so each store is opened when its turn comes and not while the
    // table is built.
    Result<std::shared_ptr<kv::Store>> (*open)(std::string& detail);
  };
  const Case cases[] = {{"PostgreSQL", PostgresWithoutTable}, {"DynamoDB", DynamoDBWithoutTable}};
  const std::string generic = json{{"message", "internal server error"}}.dump() + "\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string detail;
    auto broken = c.open(detail);
    if (!broken) VEXMOR_SKIP_WITHOUT_PEER() << broken.error().Message();
    // What the store itself says is more than the generic message.
    auto direct = (*broken)->Get(ctx_, "org-test", "mirror");
    // Without this the test could pass for the wrong reason: a store that still worked, or whose
    // error was already generic, would have nothing to hide.
    ASSERT_FALSE(direct) << "the store still works";
    EXPECT_NE(direct.error().Message(), "internal server error");
    Stop();
    // Swapped between Stop and Start, since the controller takes its registry when Start builds
    // it.
    registry_ = std::make_shared<KVService>(*broken, "org-test");
    Start(auth_);
    // One call for each operation; all four must give the same bytes.
    const Answer answers[] = {Call("GET", kMirrors), Create("copy1"), Call("GET", std::string(kMirrors) + "/m1"),
                              Call("DELETE", std::string(kMirrors) + "/m1")};
    for (const Answer& a : answers) {
      EXPECT_EQ(a.status, 500) << a.body;
      EXPECT_EQ(a.body, generic) << "direct error: " << direct.error().Message();
      // The table's name must not appear anywhere in the answer.
      EXPECT_EQ(a.body.find(detail), std::string::npos) << a.body;
    }
    (*broken)->Close();
  }
}

// Malformed requests are stopped at two stages, told apart here by content type: the document's
// validation answers in JSON, the binding of parameters in plain text.
TEST_F(ControllerTest, MalformedRequestsAreRefusedBeforeTheyChangeAnything) {
  struct Case {
    const char* method;
    std::string target;
    std::optional<std::string> body;
    const char* content_type;
    const char* message;  // a prefix of the answer
  };
  const Case cases[] = {
      // Refused by the document's validation, as JSON.
      {"POST", kMirrors, "{not json", "application/json", R"({"message":"request body has an error: )"},
      {"POST", kMirrors, R"({"name": 5})", "application/json", R"({"message":"request body has an error: )"},
      {"POST", kMirrors, "[]", "application/json", R"({"message":"request body has an error: )"},
      // Nested past any schema of ours: refused without building a tree of tens of MiB.
      {"POST", kMirrors, std::string((size_t{1} << 20) - 1, '['), "application/json",
       R"({"message":"request body has an error: failed to decode request body: nested deeper than 64 levels"})"},
      {"POST", kMirrors, R"({"name":)" + std::string(64, '[') + std::string(64, ']') + "}", "application/json",
       R"({"message":"request body has an error: failed to decode request body: nested deeper than 64 levels"})"},
      {"GET", std::string(kMirrors) + "?amount=many", std::nullopt, "application/json",
       R"({"message":"parameter \"amount\" in query has an error: )"},
      // Past validation, refused while binding the parameters, as plain text.
      {"GET", std::string(kMirrors) + "?prefix=a&prefix=b", std::nullopt, "text/plain; charset=utf-8",
       "Invalid format for parameter prefix: "},
      {"GET", "/service/replication/v1/repositories/%25zz/mirrors", std::nullopt, "text/plain; charset=utf-8",
       "Invalid format for parameter repository: error unescaping query parameter 'repository': "},
  };
  for (const Case& c : cases) {
    // Sent as admin, so a refusal cannot come from missing permissions.
    Answer a = Call(c.method, c.target, "admin", c.body);
    EXPECT_EQ(a.status, 400) << c.target;
    EXPECT_EQ(a.content_type, c.content_type) << c.target;
    EXPECT_TRUE(a.body.starts_with(c.message) && a.body.ends_with("\n")) << a.body;
  }
  EXPECT_EQ(Stored("repo1"), 0u);
}

TEST_F(ControllerTest, RepositoryIsDecodedTwiceThenChecked) {
  // Escaped once by the client as a parameter and once more as part of the path.
  const std::string create = json{{"name", "copy1"}, {"region", "r"}, {"storage_namespace", "s3://b"}}.dump();
  // "my%252Drepo" becomes "my%2Drepo" and then "my-repo". After a single decoding the percent sign
  // would break the name rule and give 400 instead of 201.
  ASSERT_EQ(Call("POST", "/service/replication/v1/repositories/my%252Drepo/mirrors", "admin", create).status, 201);
  EXPECT_EQ(Stored("my-repo"), 1u);
  // A name that breaks the repository-name rule once decoded is refused by every operation, before
  // anything is stored or looked up: such a mirror could never be listed, read or deleted.
  for (const std::string repository : {"my%2520repo+x", "%FF%FE", "%252E%252E", "ab", "-abc", "ABC"}) {
    const std::string base = "/service/replication/v1/repositories/" + repository + "/mirrors";
    for (const auto& [method, target] :
         {std::pair{"POST", base}, {"GET", base}, {"GET", base + "/m1"}, {"DELETE", base + "/m1"}}) {
      Answer a = Call(method, target, "admin",
                      std::string(method) == "POST" ? std::optional(create) : std::optional<std::string>());
      EXPECT_EQ(a.status, 400) << method << " " << target << ": " << a.body;
      EXPECT_NE(a.body.find("repository must be 3 to 63 characters"), std::string::npos) << a.body;
    }
  }
  // Lists by the destination region "r" that every body here names, so a mirror stored under any
  // source repository would show up. The only one is that of my-repo.
  auto all = registry_->ListRegionMirrors(ctx_, "r", {.Prefix = "", .ContinuationToken = "", .Amount = 100});
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->Mirrors.size(), 1u);
}

TEST_F(ControllerTest, MirrorFieldsAreCheckedBeforeTheyAreStored) {
  struct Case {
    std::string name, region, storage_namespace;
    const char* field;  // the field the message names; null for a creation that is accepted
  };
  const std::string ns = "s3://bucket/prefix";
  // Each refused row breaks one field and keeps the other two valid, so the field named in the
  // message is unambiguous.
  const Case cases[] = {
      {"", "eu-west-1", ns, "name"},
      {"..", "eu-west-1", ns, "name"},
      {"a/b", "eu-west-1", ns, "name"},
      {"../../etc", "eu-west-1", ns, "name"},
      {std::string("nul\0name", 8), "eu-west-1", ns, "name"},
      {"new\nline", "eu-west-1", ns, "name"},
      {"ab", "eu-west-1", ns, "name"},
      {"-abc", "eu-west-1", ns, "name"},
      {"Upper", "eu-west-1", ns, "name"},
      {"dot.ted", "eu-west-1", ns, "name"},
      {std::string(64, 'a'), "eu-west-1", ns, "name"},
      {std::string(512 * 1024, 'a'), "eu-west-1", ns, "name"},
      {"copy1", "", ns, "region"},
      {"copy1", "..", ns, "region"},
      {"copy1", "eu/west", ns, "region"},
      {"copy1", "eu west", ns, "region"},
      {"copy1", std::string("eu\0", 3), ns, "region"},
      {"copy1", std::string(65, 'r'), ns, "region"},
      {"copy1", "eu-west-1", "", "storage_namespace"},
      {"copy1", "eu-west-1", "s3://bucket/\n", "storage_namespace"},
      {"copy1", "eu-west-1", std::string("s3://bucket/\0", 13), "storage_namespace"},
      {"copy1", "eu-west-1", "s3://" + std::string(1020, 'b'), "storage_namespace"},
      // The limits themselves are allowed.
      {"abc", "r", "s", nullptr},
      {"0-" + std::string(61, 'z'), "EU_west-" + std::string(56, '9'), "s3://" + std::string(1019, 'b'), nullptr},
      {"copy2", "eu-west-1", "s3://bücket/ünïcode path", nullptr},
  };
  size_t accepted = 0;
  for (const Case& c : cases) {
    const std::string what =
        c.name.substr(0, 80) + " / " + c.region.substr(0, 80) + " / " + c.storage_namespace.substr(0, 80);
    Answer a = Call("POST", kMirrors, "admin",
                    json{{"name", c.name}, {"region", c.region}, {"storage_namespace", c.storage_namespace}}.dump());
    if (c.field == nullptr) {
      EXPECT_EQ(a.status, 201) << what << ": " << a.body;
      ++accepted;
      continue;
    }
    EXPECT_EQ(a.status, 400) << what;
    EXPECT_EQ(a.content_type, "application/json") << what;
    const std::string message = a.Json()["message"];
    EXPECT_TRUE(message.starts_with(std::string("invalid mirror: ") + c.field + " must be ")) << message;
    // Holds even for the name of 512 KiB, so a refusal stays short whatever was sent.
    EXPECT_LT(message.size(), 200u) << "the value is not echoed";
  }
  // Counts the accepted rows instead of a fixed number, so adding a row to the table needs no
  // change here.
  EXPECT_EQ(Stored("repo1"), accepted);
}

TEST_F(ControllerTest, CreateBodyOfManyKeysDecodesInOnePass) {
  // About 1 MB of distinct keys the document does not know, before the three it does.
  std::string body = "{";
  // Each key takes 10 bytes, as in "00042":0 and its comma, so 100,000 of them make 1,000,000.
  // That leaves about 48,000 bytes below the limit of 1,048,576 for the three real fields.
  for (int i = 0; i < 100'000; ++i) body += fmt::format("\"{:05}\":0,", i);
  body += R"("name":"copy1","region":"eu-west-1","storage_namespace":"s3://b/c"})";
  // The two checks hold the size between a load worth testing and the body limit, past which the
  // request would be refused unread.
  ASSERT_GT(body.size(), 1'000'000u);
  ASSERT_LE(body.size(), api::kMaxRequestBodyBytes);
  Answer a = Call("POST", kMirrors, "admin", body);
  ASSERT_EQ(a.status, 201) << a.body;
  // The known fields come last, so they are found only if the whole body was decoded.
  EXPECT_EQ(a.Json()["name"], "copy1");
  EXPECT_EQ(a.Json()["region"], "eu-west-1");
  EXPECT_EQ(a.Json()["storage_namespace"], "s3://b/c");
  EXPECT_EQ(Stored("repo1"), 1u);
}

// The name rules apply when a mirror is created, not when it is read, so records already stored
// with such names must stay listable, readable and deletable.
TEST_F(ControllerTest, MirrorsStoredByAnOlderVersionStillList) {
  // Names the registry refuses today, written before it did.
  const std::vector<std::string> names = {
      "", "..", "a/b", "../../etc", std::string("nul\0", 4), std::string(100'000, 'x')};
  json mirrors = json::array();
  for (size_t i = 0; i < names.size(); ++i) {
    // Mirrors the registry's stored form, whose keys differ from those on the wire. Row 2 has an
    // empty destination region and the others "eu/west", values that a creation would refuse too.
    mirrors.push_back({{"ID", fmt::format("old{}", i)},
                       {"Status", "Initial"},
                       {"Name", names[i]},
                       {"DestinationRegion", i == 2 ? "" : "eu/west"},
                       {"StorageNamespace", ""},
                       {"SourceRegion", kRegion},
                       {"SourceRepository", "repo1"},
                       {"CreationDateSecs", 1}});
  }
  // Written under the registry's key before any mirror is created, so this record is all that the
  // service finds.
  ASSERT_FALSE(store_->Set(ctx_, "org-test", kRegistryKey, json{{"Enabled", true}, {"Mirrors", mirrors}}.dump()));

  const json listed = Call("GET", kMirrors).Json();
  ASSERT_EQ(listed["results"].size(), names.size());
  // Names must come back byte for byte and in the order stored, the zero byte and the 100,000
  // characters included.
  for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(listed["results"][i]["name"], names[i]) << i;
  EXPECT_EQ(Call("GET", std::string(kMirrors) + "/old1").Json()["name"], "..");
  EXPECT_EQ(Call("DELETE", std::string(kMirrors) + "/old3").status, 204);
  EXPECT_EQ(Create("copy1").status, 201);
  // Six were stored, one was deleted and one created, so the listing again holds six.
  EXPECT_EQ(Call("GET", kMirrors).Json()["pagination"]["results"], names.size());
}

}  // namespace
}  // namespace vexmor::repoman
