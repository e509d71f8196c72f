/*
 * Runs Lua scripts that call http.request and checks both ends: what the recording server received
 * and what the script got back or failed with. RunWith supplies the module and the server's
 * address as locals, so a case only has to write its call. One further test uses a server that
 * never answers, and the last checks that the module exists only when its option is set.
 */
#include "pkg/actions/lua/net/http/http.h"

// Sandbox options are written with only the fields a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <fmt/format.h>

#include "pkg/actions/lua/sandbox_test_util.h"
#include "test/httptest/recording_server.h"
#include "test/httptest/scripted_server.h"

namespace vexmor::actions::lua::net::http {
namespace {

using test::httptest::CannedResponse;
using test::httptest::RecordedRequest;
using test::httptest::RecordingServer;

class HTTPTest : public SandboxTest {
 protected:
  void SetUp() override { Open(context::Background(), {.net_http_enabled = true}); }
  std::string RunWith(const std::string& url, std::string_view script) {
    // Everything stays on one line, which is why the expected errors begin with "t:1:".
    return Run(fmt::format("local http = require('net/http') local URL = '{}' {}", url, script));
  }
  RecordingServer server_;
};

// A number counts as a string when it is the second argument, because lua_isstring accepts it, so
// 5 is sent as "5". In a request table the value's own type decides, and the number 7 is no body.
TEST_F(HTTPTest, MethodAndBodyFollowTheArguments) {
  const struct {
    const char* call;
    const char* method;
    const char* body;
  } cases[] = {
      {"http.request(URL)", "GET", ""},
      {"http.request(URL, 5)", "POST", "5"},
      {"http.request(URL, {})", "GET", ""},  // a second argument that is no string is no body
      {"http.request({url = URL, body = 'b'})", "POST", "b"},
      {"http.request({url = URL, body = 'b', method = 'PUT'})", "PUT", "b"},
      {"http.request({url = URL, body = 7})", "GET", ""},  // a body that is no string counts as none
  };
  for (const auto& c : cases) {
    ASSERT_EQ(RunWith(server_.URL() + "/p?q=1", c.call), "") << c.call;
    // The server keeps requests from earlier cases, so the latest one belongs to this call.
    const RecordedRequest req = server_.Requests().back();
    EXPECT_EQ(req.method, c.method) << c.call;
    EXPECT_EQ(req.target, "/p?q=1") << c.call;
    EXPECT_EQ(req.body, c.body) << c.call;
  }
}

// Names are sent in canonical form, "x-two" arriving as "X-Two". In the answer a header with one
// value is a string, and one with several, like Set-Cookie, is a list.
TEST_F(HTTPTest, HeadersGoOutCanonicalAndComeBackAsStringsOrLists) {
  server_.Respond(CannedResponse{.status = 201,
                                 .reason = "Created",
                                 .headers = {{"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}, {"X-Once", "v"}},
                                 .body = "hello"});
  ASSERT_EQ(RunWith(server_.URL(), R"(
    local code, body, headers, status = http.request({url = URL, headers = {["x-one"] = "1", ["x-two"] = {"a", "b"}}})
    assert(code == 201 and body == "hello" and status == "201 Created", status)
    assert(headers["X-Once"] == "v")
    local c = headers["Set-Cookie"]
    assert(type(c) == "table" and getmetatable(c)._is_array and c[1] == "a=1" and c[2] == "b=2")
  )"),
            "");
  const RecordedRequest req = server_.Requests().back();
  std::vector<std::string> two;
  for (const auto& [name, value] : req.headers) {
    if (name == "X-Two") two.push_back(value);
  }
  // Sorted so that the check does not depend on the order in which the two values were sent.
  std::sort(two.begin(), two.end());
  EXPECT_EQ(req.Header("X-One"), "1");
  EXPECT_EQ(two, (std::vector<std::string>{"a", "b"}));
}

// The numbers in the messages are Lua's type codes: 1 for a boolean, 3 for a number and -1 for an
// argument that is absent.
TEST_F(HTTPTest, Errors) {
  const std::pair<std::string, std::string> cases[] = {
      {"http.request(true)", "t:1: first argument can be url or request table (invalid type: 1)"},
      {"http.request()", "t:1: first argument can be url or request table (invalid type: -1)"},
      {"http.request(5)", "t:1: first argument can be url or request table (invalid type: 3)"},
      {"http.request({body = 'x'})", "t:1: missing request url"},
      {"http.request('')", "t:1: missing request url"},
      {"http.request(array({URL}))", "t:1: request table must be a key/value table, not an array"},
      {"http.request({url = URL, method = 'GE T'})", "t:1: net/http: invalid method \"GE T\""},
      {"http.request({url = 'file:///etc/passwd'})", "unsupported protocol scheme"},
      {"http.request({url = URL, headers = {X = 'a\\r\\nInjected: 1'}})", "invalid header field"},
  };
  for (const auto& [script, error] : cases) {
    const std::string got = RunWith(server_.URL(), script);
    // Looks for the expected text anywhere, since some cases give only part of the message.
    EXPECT_NE(got.find(error), std::string::npos) << script << ": " << got;
  }
  // Every case has to fail before a request reaches the server.
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(HTTPTest, APeerThatDoesNotAnswerEndsTheRequestAtItsLimit) {
  // Reads the request's head and then waits for the client to hang up, so only the time limit can
  // end the call.
  test::httptest::ScriptedServer silent([](int fd) {
    test::httptest::ScriptedServer::ReadHead(fd);
    test::httptest::ScriptedServer::AwaitHangUp(fd);
  });
  std::chrono::milliseconds limit{300};
  // The state is given a pointer, so limit must live until the script has run.
  st_->SetHost(&kTimeoutHostKey, &limit);
  const auto start = std::chrono::steady_clock::now();
  const std::string got = RunWith(silent.URL(), "http.request(URL)");
  EXPECT_NE(got.find("context deadline exceeded"), std::string::npos) << got;
  // Well below the default of 30 seconds, which shows that the 300 ms limit was the one applied.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(HTTPRegistration, OnlyWhenEnabled) {
  for (const bool enabled : {false, true}) {
    auto st = luart::State::New(context::Background());
    ASSERT_TRUE(st.has_value());
    RecordingWriter out;
    ASSERT_FALSE(OpenSafe(**st, {.net_http_enabled = enabled}, out));
    ASSERT_FALSE((*st)->Load("return pcall(require, 'net/http')", "=t"));
    // Errors are true when set, hence ASSERT_FALSE for success. Just one result is kept, the
    // boolean from pcall that tells whether require found the module.
    ASSERT_FALSE((*st)->Call(0, 1));
    EXPECT_EQ(lua_toboolean((*st)->L(), -1) != 0, enabled);
  }
}

}  // namespace
}  // namespace vexmor::actions::lua::net::http
