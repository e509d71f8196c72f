/*
 * Checks the exact requests the client builds and the answers it hands back, then the log file
 * helpers that sit on top of it. The client tests run against a recording handler, so each call
 * can be compared with the method, target, user and addresses the handler saw. The log file tests
 * use a fake repository with stored objects and forced statuses instead. Nothing goes over a
 * network, and a call's request is already recorded when the call returns.
 */
#include "pkg/actions/lua/vexmor/catalogexport/deltaexport/client.h"

#include <gtest/gtest.h>

#include "pkg/actions/lua/vexmor/catalogexport/deltaexport/errors.h"
#include "pkg/actions/lua/vexmor/catalogexport/deltaexport/fake_repo_test_util.h"
#include "pkg/actions/lua/vexmor/catalogexport/deltaexport/log_file.h"
#include "pkg/auth/context.h"
#include "pkg/httputil/client_ip.h"
#include "pkg/version/version.h"

namespace vexmor::actions::lua::vexmor::catalogexport::deltaexport::client_test {
namespace {

struct Seen {
  std::string method, target, remote_addr, user_agent, user;
};

// A client over a handler that records what it is given and answers as told.
struct Recorder {
  std::vector<Seen> seen;
  int status = 0;  // 0: the handler sets none
  std::string body = "ok";

  // The handler captures this, so the Recorder must stay in place and outlive the client made from
  // it.
  vexmorClient Client(Context ctx = context::Background()) {
    auto user = std::make_shared<auth::model::User>();
    user->Username = "hook-user";
    return vexmorClient(std::move(ctx), user, [this](httputil::ResponseWriter& w, const httputil::Request& r) {
      // The user is read from the request's context, which shows that the session's user travels
      // there; a request without one is recorded with an empty name.
      const auto u = auth::GetUser(r.context);
      seen.push_back({r.method, r.target, r.remote_addr,
                      std::string(httputil::HeaderValue(r.headers, "User-Agent").value_or("")), u ? u->Username : ""});
      // Skipping WriteHeader at 0 leaves the status unset, which is how the tests reach the
      // default of 200.
      if (status != 0) w.WriteHeader(status);
      (void)w.Write(body);
    });
  }
};

TEST(ClientTest, RequestsAreBuiltFromTheArguments) {
  Recorder rec;
  const auto client = rec.Client();
  const struct {
    std::function<Result<clientAnswer>()> call;
    // The whole target is compared, so escaping and parameter order are both fixed: in the query a
    // space becomes "+" and a slash "%2F". In the path, the slash of the ref "../x" ends up as
    // "%252F", an escaped slash whose percent sign is escaped again, so it stays one path element.
    const char* target;
  } cases[] = {
      {[&] { return client.StatObject("r", "c1", "/tables/t/a b"); },
       "/api/v1/repositories/r/refs/c1/objects/stat?path=tables%2Ft%2Fa+b"},
      // One leading "/" is dropped, a second one stays.
      {[&] { return client.GetObject("r", "c1", "//x"); }, "/api/v1/repositories/r/refs/c1/objects?path=%2Fx"},
      {[&] { return client.GetObject("r", "c1", "x"); }, "/api/v1/repositories/r/refs/c1/objects?path=x"},
      // Without "after" only amount and prefix, in key order.
      {[&] { return client.ListObjects("r", "c1", "", "/t/_delta_log/", 1000); },
       "/api/v1/repositories/r/refs/c1/objects/ls?amount=1000&prefix=t%2F_delta_log%2F"},
      {[&] { return client.ListObjects("r", "c1", "t/b", "", 5); },
       "/api/v1/repositories/r/refs/c1/objects/ls?after=t%2Fb&amount=5"},
      {[&] { return client.DiffRefs("r", "main", "dev", "", 1000); },
       "/api/v1/repositories/r/refs/main/diff/dev?amount=1000"},
      {[&] { return client.DiffRefs("r", "main", "dev", "p", 0); },
       "/api/v1/repositories/r/refs/main/diff/dev?after=p"},
      // A ref cannot climb to another resource.
      {[&] { return client.GetObject("r", "../x", "p"); }, "/api/v1/repositories/r/refs/..%252Fx/objects?path=p"},
  };
  for (const auto& c : cases) {
    auto answer = c.call();
    ASSERT_TRUE(answer) << answer.error().Message();
    EXPECT_EQ(answer->status, 200);  // the handler set none
    EXPECT_EQ(answer->body, "ok");
    // The handler appends during the call, so the last entry belongs to this case.
    const Seen& s = rec.seen.back();
    EXPECT_EQ(s.method, "GET");
    EXPECT_EQ(s.target, c.target);
    EXPECT_EQ(s.user, "hook-user");
    // This text takes the place of an address because the background context carries no client
    // address.
    EXPECT_EQ(s.remote_addr, "[internal (lua)]");
    EXPECT_EQ(s.user_agent, "vexmor-lua/" + std::string(version::Version));
  }
}

// A 500 must arrive as a successful Result holding that status and the body; the client does not
// turn it into an error.
TEST(ClientTest, EveryAnswerIsReturnedAndTheClientAddressIsTheContexts) {
  Recorder rec;
  rec.status = 500;
  rec.body = "boom";
  auto answer = rec.Client(httputil::WithClientIP(context::Background(), "10.0.0.7")).StatObject("r", "c", "p");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 500);
  EXPECT_EQ(answer->body, "boom");
  EXPECT_EQ(rec.seen.back().remote_addr, "10.0.0.7");

  // With no handler there is nobody to answer, and this is the case that yields an error instead
  // of a status.
  auto none = vexmorClient(context::Background(), nullptr, nullptr).GetObject("r", "c", "p");
  EXPECT_FALSE(none);
}

// The joined path is cleaned: doubled slashes and "." elements vanish, but a leading slash of the
// table path survives. An empty name gives the log directory with its trailing slash.
TEST(LogFileTest, PathsOfLogFiles) {
  const struct {
    const char* table;
    const char* name;
    const char* want;
  } cases[] = {
      {"tables/t", "00000000000000000000.json", "tables/t/_delta_log/00000000000000000000.json"},
      {"/tables//t/", "_last_checkpoint", "/tables/t/_delta_log/_last_checkpoint"},
      {"tables/t", "_sidecars/./a.parquet", "tables/t/_delta_log/_sidecars/a.parquet"},
      {"tables/t", "", "tables/t/_delta_log/"},
      {"", "", "_delta_log/"},
  };
  for (const auto& c : cases) EXPECT_EQ(deltaLogPath(c.table, c.name), c.want) << c.table << " " << c.name;
}

TEST(LogFileTest, FetchGivesTheBodyOrTheStatus) {
  test_util::FakeRepo repo;
  repo.Put("tables/t/_delta_log/0.json", "{}\n");
  // 1.json is never stored, only given a forced status, while 2.json below has neither and so
  // answers 404.
  repo.status_overrides["tables/t/_delta_log/1.json"] = 500;
  const auto client = repo.Client();
  auto got = fetchDeltaLogFile(client, "r", "c", "/tables/t", "0.json");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "{}\n");
  // The request has lost the leading slash of "/tables/t", whereas the error messages checked
  // below keep the path as the caller wrote it.
  EXPECT_EQ(repo.targets.back(), "/api/v1/repositories/r/refs/c/objects?path=tables%2Ft%2F_delta_log%2F0.json");

  for (const auto& [name, status] : {std::pair{"1.json", 500}, std::pair{"2.json", 404}}) {
    auto failed = fetchDeltaLogFile(client, "r", "c", "/tables/t", name);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(errors::Is(failed.error(), ErrUnexpectedStatus));
    EXPECT_EQ(failed.error().Message(),
              fmt::format("unexpected status: get delta log json \"/tables/t/_delta_log/{}\" status {}", name, status));
  }
}

}  // namespace
}  // namespace vexmor::actions::lua::vexmor::catalogexport::deltaexport::client_test
