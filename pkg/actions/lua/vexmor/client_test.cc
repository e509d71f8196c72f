#include "pkg/actions/lua/vexmor/client.h"

// Requests are written with only the fields a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <fmt/format.h>

#include "pkg/actions/lua/sandbox_test_util.h"
#include "pkg/auth/context.h"
#include "pkg/httputil/client_ip.h"
#include "pkg/httputil/response.h"
#include "pkg/httputil/router.h"
#include "pkg/version/version.h"

namespace vexmor::actions::lua::vexmor {
namespace {

struct Seen {
  std::string method, target, remote_addr, user_agent, content_type, user, body;
};

class VexmorTest : public SandboxTest {
 protected:
  // Opens the module over a handler that records each request and answers with status and body.
  void OpenWith(const Context& ctx, int status = 200, std::string answer = R"({"results":[{"path":"a"}]})") {
    Open(ctx);
    auto user = std::make_shared<auth::model::User>();
    user->Username = "hook-user";
    Error err = OpenClient(
        st_->L(), ctx, user, [this, status, answer](httputil::ResponseWriter& w, const httputil::Request& r) {
          const auto* u = auth::GetUser(r.context).get();
          seen_.push_back({r.method, r.target, r.remote_addr,
                           std::string(httputil::HeaderValue(r.headers, "User-Agent").value_or("")),
                           std::string(httputil::HeaderValue(r.headers, "Content-Type").value_or("")),
                           u != nullptr ? u->Username : "", *httputil::ReadAll(r.body.get())});
          w.WriteHeader(status);
          (void)w.Write(answer);
        });
    ASSERT_FALSE(err) << err.Message();
  }
  std::vector<Seen> seen_;
};

TEST_F(VexmorTest, RequestsAreBuiltFromTheArguments) {
  OpenWith(context::Background());
  const struct {
    const char* call;
    const char* method;
    const char* target;
    const char* body;
  } cases[] = {
      {"v.list_objects('r', 'main')", "GET", "/api/v1/repositories/r/refs/main/objects/ls", ""},
      {"v.list_objects('r', 'main', 'a', 'p/', '/', 5, false)", "GET",
       "/api/v1/repositories/r/refs/main/objects/ls?after=a&amount=5&delimiter=%2F&prefix=p%2F&user_metadata=false",
       ""},
      {"v.diff_branch('r', 'b', 'x', 10)", "GET", "/api/v1/repositories/r/branches/b/diff?after=x&amount=10", ""},
      {"v.diff_refs('r', 'a', 'b', 'x', '', '', 10)", "GET",
       "/api/v1/repositories/r/refs/a/diff/b?after=x&amount=10&delimiter=&prefix=", ""},
      {"v.stat_object('r', 'main', 'p q', false)", "GET",
       "/api/v1/repositories/r/refs/main/objects/stat?path=p+q&user_metadata=false", ""},
      {"v.stat_object('r', 'main', 'p')", "GET", "/api/v1/repositories/r/refs/main/objects/stat?path=p", ""},
      {"v.get_object('r', 'main', 'a/b')", "GET", "/api/v1/repositories/r/refs/main/objects?path=a%2Fb", ""},
      {"v.create_tag('r', 'main', 'v1')", "POST", "/api/v1/repositories/r/tags", R"({"id":"v1","ref":"main"})"},
      {"v.update_object_user_metadata('r', 'b', 'p', {k = 'v', ['<'] = '&'})", "PUT",
       "/api/v1/repositories/r/branches/b/objects/stat/user_metadata?path=p", R"({"set":{"\u003c":"\u0026","k":"v"}})"},
      // A name cannot reach another resource: a "/" or a dot segment in it stays inside its segment.
      {"v.list_objects('../../x', 'a/b')", "GET", "/api/v1/repositories/..%252F..%252Fx/refs/a%252Fb/objects/ls", ""},
      {"v.list_objects('..', '.')", "GET", "/api/v1/repositories/%252E%252E/refs/%252E/objects/ls", ""},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(Run(fmt::format("local v = require('vexmor') {}", c.call)), "") << c.call;
    const Seen& s = seen_.back();
    EXPECT_EQ(s.method, c.method) << c.call;
    EXPECT_EQ(s.target, c.target) << c.call;
    EXPECT_EQ(s.body, c.body) << c.call;
    EXPECT_EQ(s.user, "hook-user");
    EXPECT_EQ(s.remote_addr, "[internal (lua)]");
    EXPECT_EQ(s.user_agent, fmt::format("vexmor-lua/{}", version::Version));
    EXPECT_EQ(s.content_type, "application/json");
  }
}

TEST_F(VexmorTest, AnswersComeBackAsTheyAre) {
  OpenWith(context::Background());
  EXPECT_EQ(Run(R"(local v = require('vexmor')
    local code, list = v.list_objects('r', 'main')
    assert(code == 200 and list.results[1].path == 'a' and getmetatable(list.results)._is_array)
    local code2, text = v.get_object('r', 'main', 'p')
    assert(code2 == 200 and text == '{"results":[{"path":"a"}]}')
  )"),
            "");
  OpenWith(context::Background(), 204, "");
  EXPECT_EQ(Run("local v = require('vexmor') assert(select('#', v.create_tag('r', 'main', 'x')) == 1)"), "");
  OpenWith(context::Background(), 404, R"({"message":"not found"})");
  EXPECT_EQ(Run(R"(local v = require('vexmor')
    local code, text = v.get_object('r', 'main', 'p') assert(code == 404 and text == '{"message":"not found"}')
    local code2, err = v.diff_branch('r', 'b') assert(code2 == 404 and err.message == 'not found')
  )"),
            "");
  OpenWith(context::Background(), 500, "oops");
  EXPECT_EQ(Run("require('vexmor').diff_branch('r', 'b')"), "t:1: vexmor: the answer is not valid JSON");
}

TEST_F(VexmorTest, ArgumentErrorsSendNothing) {
  OpenWith(context::Background());
  const std::pair<const char*, const char*> cases[] = {
      {"v.diff_branch('r', 'b', nil, 10)", "t:1: bad argument #3 to 'diff_branch' (string expected, got nil)"},
      {"v.diff_refs('r', 'a', 'b', 'x', 'p', 'd', 'ten')",
       "t:1: bad argument #7 to 'diff_refs' (number expected, got string)"},
      {"v.create_tag('r', 'main')", "t:1: bad argument #3 to 'create_tag' (string expected, got no value)"},
      {"v.update_object_user_metadata('r', 'b', 'p', {k = {}})", "t:1: "},
  };
  for (const auto& [call, error] : cases) {
    const std::string got = Run(fmt::format("local v = require('vexmor') {}", call));
    EXPECT_EQ(got.substr(0, std::string_view(error).size()), error) << call << ": " << got;
  }
  EXPECT_TRUE(seen_.empty());
}

TEST_F(VexmorTest, TheOuterRequestGivesTheAddressButNotItsRoute) {
  // A hook started from a routed request: its context carries the route's parameters and the
  // client's address.
  Context outer;
  httputil::Router router;
  router.Method("GET", "/hooks/{repository}", [&](httputil::ResponseWriter&, const httputil::Request& r) {
    outer = httputil::WithClientIP(r.context, "10.1.2.3");
  });
  httputil::BufferedResponseWriter w;
  router.ServeHTTP(w, httputil::Request{.method = "GET", .target = "/hooks/outer", .context = context::Background()});
  ASSERT_EQ(httputil::URLParam(httputil::Request{.context = outer}, "repository"), "outer");

  Open(outer);
  std::string remote, param = "unset";
  httputil::Router api;
  api.Mount("/api/v1/", [&](httputil::ResponseWriter& rw, const httputil::Request& r) {
    remote = r.remote_addr;
    param = httputil::URLParam(r, "repository");
    rw.WriteHeader(204);
  });
  ASSERT_FALSE(OpenClient(st_->L(), outer, nullptr, api.AsHandler()));
  EXPECT_EQ(Run("assert(require('vexmor').diff_branch('r', 'b') == 204)"), "");
  EXPECT_EQ(remote, "10.1.2.3");
  EXPECT_EQ(param, "");
}

TEST_F(VexmorTest, WithoutAnEndpointEveryCallFails) {
  Open();
  ASSERT_FALSE(OpenClient(st_->L(), context::Background(), nullptr, nullptr));
  EXPECT_EQ(Run("require('vexmor').list_objects('r', 'main')"), "t:1: vexmor: the hook has no server endpoint");
}

}  // namespace
}  // namespace vexmor::actions::lua::vexmor
