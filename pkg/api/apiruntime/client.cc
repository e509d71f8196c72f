/*
 * Builds the request of an API operation and carries it to a doer. NewRequest returns a Result
 * that Send takes unopened, so a failed build comes out of Send before an editor or the doer is
 * touched. In Send the context is set first, then the editors run, then the doer takes the request
 * over.
 */
#include "pkg/api/apiruntime/client.h"

#include "platform/httpclient/client.h"

namespace vexmor::api::apiruntime {

Result<Request> NewRequest(std::string_view server, std::string_view method, std::string_view operation_path,
                           const QueryValues& query, std::shared_ptr<BodyReader> body) {
  auto base = ParseURL(server);
  if (!base) return Fail(base.error());
  // Makes the path relative: "/repositories/r1" becomes "repositories/r1". One slash at most is
  // removed.
  if (operation_path.starts_with('/')) operation_path.remove_prefix(1);
  Request req;
  req.method = std::string(method);
  req.url = ResolvePath(*base, operation_path);
  req.url.raw_query = query.Encode();
  req.body = std::move(body);
  return req;
}

Error ApplyEditors(const Context& ctx, Request& req, const std::vector<RequestEditorFn>& client_editors,
                   const std::vector<RequestEditorFn>& call_editors) {
  // Pointers, because a list of the vectors themselves would copy both.
  for (const auto* editors : {&client_editors, &call_editors}) {
    for (const auto& edit : *editors) {
      if (Error err = edit(ctx, req)) return err;
    }
  }
  return {};
}

Result<ResponsePtr> Send(const Context& ctx, Result<Request> built, HttpRequestDoer* doer,
                         const std::vector<RequestEditorFn>& client_editors,
                         const std::vector<RequestEditorFn>& call_editors) {
  if (!built) return Fail(built.error());
  // Set before the editors run, so they see the call's context in the request too.
  built->ctx = ctx;
  if (Error err = ApplyEditors(ctx, *built, client_editors, call_editors)) return Fail(err);
  // Checked after the editors, so an editor's error wins over a missing doer.
  if (doer == nullptr) return Fail(errors::New("no HTTP client"));
  return doer->Do(std::move(*built));
}

std::string WithTrailingSlash(std::string server) {
  if (!server.ends_with('/')) server += '/';
  return server;
}

std::shared_ptr<HttpRequestDoer> DefaultDoer() {
  // No low-speed limit: an API call may wait long for the server's answer, as without a client.
  static const std::shared_ptr<HttpRequestDoer> doer =
      httpclient::NewBufferingDoer(httpclient::NewClient({.low_speed_time = std::chrono::seconds(0)}));
  return doer;
}

}  // namespace vexmor::api::apiruntime
