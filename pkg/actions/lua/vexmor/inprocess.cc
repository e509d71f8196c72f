#include "pkg/actions/lua/vexmor/inprocess.h"

#include <fmt/format.h>

#include "pkg/api/apiruntime/style.h"
#include "pkg/api/apiruntime/url.h"
#include "pkg/auth/context.h"
#include "pkg/httputil/client_ip.h"
#include "pkg/httputil/response.h"
#include "pkg/httputil/router.h"
#include "pkg/version/version.h"

namespace vexmor::actions::lua::vexmor {
namespace {

// Each element is one escaped segment, and the whole path is escaped once more, as the API's
// clients send it and its server reads it.
std::string Target(const APICall& call) {
  std::string path = "/api/v1/repositories";
  for (const auto& element : call.elements) path += "/" + api::apiruntime::StylePathText(element);
  std::string target = api::apiruntime::PathEscape(path);
  std::string query;
  for (const auto& [key, value] : call.query) {
    query += (query.empty() ? "" : "&") + api::apiruntime::QueryEscape(key) + "=" + api::apiruntime::QueryEscape(value);
  }
  if (!query.empty()) target += "?" + query;
  return target;
}

}  // namespace

const std::string& LuaUserAgent() {
  static const std::string agent = fmt::format("vexmor-lua/{}", version::Version);
  return agent;
}

Result<APIAnswer> SendInProcess(const APISession& session, const APICall& call) {
  if (!session.endpoint) return Fail(errors::New("vexmor: the hook has no server endpoint"));
  httputil::Request req;
  req.method = call.method;
  req.target = Target(call);
  req.remote_addr = httputil::ClientIPOr(session.ctx, kInternalRemoteAddr);
  // The route state of a request that started the hook would otherwise answer for this one.
  req.context = auth::WithUser(httputil::WithoutRouteParams(session.ctx), session.user);
  httputil::SetHeader(req.headers, "User-Agent", LuaUserAgent());
  httputil::SetHeader(req.headers, "Content-Type", "application/json");
  std::string body = call.body.value_or("");
  if (call.body) httputil::SetHeader(req.headers, "Content-Length", std::to_string(body.size()));
  req.body = httputil::StringBody(std::move(body));
  httputil::BufferedResponseWriter recorder;
  session.endpoint(recorder, req);
  return APIAnswer{recorder.Status(), recorder.Body()};
}

}  // namespace vexmor::actions::lua::vexmor
