/*
 * Relays a request to another HTTP server and copies the answer back: ForwardTo binds a client and
 * base URL into a handler, which runs Forward on each call with both bodies read whole.
 */
#include "test/apiforward/forward.h"

#include "pkg/httputil/request.h"
#include "platform/httpclient/http.h"
#include "test/httptest/client.h"

namespace vexmor::test::apiforward {
namespace {

void Forward(const std::shared_ptr<httpclient::Doer>& client, const std::string& base, httputil::ResponseWriter& w,
             const httputil::Request& r) {
  // Usable only while the response is untouched, so each step that can fail comes before the first
  // header is copied to w.
  auto fail = [&w](const Error& err) {
    w.WriteHeader(502);
    (void)w.Write(err.Message());
  };
  auto url = httpclient::ParseURL(base + r.target);
  if (!url) return fail(url.error());
  auto body = httputil::ReadAll(r.body.get());
  if (!body) return fail(body.error());
  httpclient::Request req;
  req.method = r.method;
  req.url = *url;
  for (const auto& [name, value] : r.headers) req.header.Add(name, value);
  // An empty POST or PUT still gets a body object; an empty GET leaves it unset.
  if (!body->empty() || r.method == "POST" || r.method == "PUT") req.body = httpclient::BytesBody(std::move(*body));
  req.ctx = r.context;
  auto rsp = client->Do(std::move(req));
  if (!rsp) return fail(rsp.error());
  auto text = httpclient::ReadAllAndClose((*rsp)->body.get());
  if (!text) return fail(text.error());
  for (const auto& [name, value] : (*rsp)->header.Entries()) {
    // Matches these exact spellings only; repeated headers stay separate entries.
    if (name != "Content-Length" && name != "Connection") w.Header().emplace_back(name, value);
  }
  w.WriteHeader((*rsp)->status_code);
  (void)w.Write(*text);
}

}  // namespace

httputil::Handler ForwardTo(std::string base_url) {
  // The client is made once per ForwardTo call and shared by the handler's requests.
  return [client = httptest::OneShotClient(), base = std::move(base_url)](
             httputil::ResponseWriter& w, const httputil::Request& r) { Forward(client, base, w, r); };
}

}  // namespace vexmor::test::apiforward
