#pragma once
// Requests to the product's own REST API that never leave the process: each is built under
// "/api/v1/repositories", marked as made by the hook's user (no credentials are sent) and handed to
// the server's handler, which answers on the calling thread into memory. The "vexmor" Lua module
// and the Delta exporter both reach the API this way.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/auth/model/model.h"
#include "pkg/httputil/handler.h"
#include "platform/context/context.h"
#include "platform/errors/errors.h"

namespace vexmor::actions::lua::vexmor {

// What the request's remote address is when the hook run's context holds no client address.
inline constexpr std::string_view kInternalRemoteAddr = "[internal (lua)]";

// "vexmor-lua/" and the program's version: the User-Agent of every in-process request.
const std::string& LuaUserAgent();

// Who the requests are made for: the hook run's context, its user and the server's API handler.
struct APISession {
  Context ctx;
  std::shared_ptr<auth::model::User> user;
  httputil::Handler endpoint;
};

// Query parameters, sent in ascending key order.
using Query = std::map<std::string, std::string>;

struct APICall {
  std::string method;
  // Below "/repositories", each one path segment: a "/" or a dot segment inside an element stays
  // in its segment, so a name cannot reach another resource.
  std::vector<std::string_view> elements;
  Query query;
  std::optional<std::string> body;  // JSON, already encoded
};

// The handler's status (200 when it set none) and its whole body; header fields are not kept.
struct APIAnswer {
  int status = 0;
  std::string body;
};

// Fails only without an endpoint; every answer of the handler, whatever its status, is returned.
Result<APIAnswer> SendInProcess(const APISession& session, const APICall& call);

}  // namespace vexmor::actions::lua::vexmor
