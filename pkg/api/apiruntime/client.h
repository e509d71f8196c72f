#pragma once
// The wire steps that every generated operation shares: making the request from the server text,
// the operation path and the styled query; running the request editors; sending through the doer.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/api/apiruntime/http.h"
#include "pkg/api/apiruntime/style.h"

namespace vexmor::api::apiruntime {

// The request of an operation: server parsed as a URL (its error returned), the styled operation
// path ("/repositories/r1") joined below the server's path, the query in canonical form (no "?"
// when empty), the method and the body, under Background().
Result<Request> NewRequest(std::string_view server, std::string_view method, std::string_view operation_path,
                           const QueryValues& query, std::shared_ptr<BodyReader> body);

// Runs the client's editors in order, then the call's; the first error stops the run.
Error ApplyEditors(const Context& ctx, Request& req, const std::vector<RequestEditorFn>& client_editors,
                   const std::vector<RequestEditorFn>& call_editors);

// A built request (or its build error) sent under ctx: editors first, then the doer, whose answer
// or error is returned as it is.
Result<ResponsePtr> Send(const Context& ctx, Result<Request> built, HttpRequestDoer* doer,
                         const std::vector<RequestEditorFn>& client_editors,
                         const std::vector<RequestEditorFn>& call_editors);

// The server text as a client keeps it: always ending in "/" (an empty text becomes "/").
std::string WithTrailingSlash(std::string server);

// The doer of clients built without one, shared by all of them: the pooled HTTP client without a
// low-speed limit, answers read whole before they are returned.
std::shared_ptr<HttpRequestDoer> DefaultDoer();

}  // namespace vexmor::api::apiruntime
