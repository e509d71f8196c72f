/*
 * Binds HTTP requests for a repository's mirrors to the methods of a ServerInterface. Each route
 * decodes its path segments and its query or body, then runs the handler inside the configured
 * middlewares. A bind helper that reports failure has already written the response, so the route
 * must return without writing more. Binding comes before the middlewares, which therefore do not
 * see a request whose parameters fail to decode. The JSON converters at the top are used by the
 * JSON library when a value is read or written.
 */
#include "services/repoman/api/server.h"

#include <fmt/format.h>

#include <charconv>
#include <nlohmann/json.hpp>

#include "pkg/api/apiruntime/json.h"
#include "pkg/api/apiruntime/url.h"
#include "pkg/httputil/api_response.h"
#include "platform/gojson/document.h"

namespace vexmor::repoman::api {

void to_json(apiruntime::Json& j, const Mirror& m) {
  j = apiruntime::Json::object();
  j["creation_date"] = m.CreationDate;
  j["id"] = m.ID;
  j["name"] = m.Name;
  j["region"] = m.Region;
  j["status"] = m.Status;
  j["storage_namespace"] = m.StorageNamespace;
}

void to_json(apiruntime::Json& j, const Pagination& p) {
  j = apiruntime::Json::object();
  j["has_more"] = p.HasMore;
  j["max_per_page"] = p.MaxPerPage;
  j["next_page_token"] = p.NextPageToken;
  j["results"] = p.Results;
}

void to_json(apiruntime::Json& j, const MirrorList& l) {
  j = apiruntime::Json::object();
  j["pagination"] = l.Pagination;
  // An empty page is [], never null.
  j["results"] = apiruntime::Json::array();
  // push_back turns each mirror into JSON through the to_json for Mirror above.
  for (const Mirror& m : l.Results) j["results"].push_back(m);
}

// No key is required: an absent one leaves its field as it was, and checking for needed values is
// left to the handler. Bad input is reported by throwing, which the POST route catches and answers
// with 400.
void from_json(const apiruntime::Json& j, CreateMirrorJSONRequestBody& b) {
  // JSON null decodes to nothing at all, as a decoder into a record does.
  if (j.is_null()) return;
  if (!j.is_object()) throw std::invalid_argument("body is not a JSON object");
  auto text = [&](const char* key, std::string& out) {
    // get throws when the value is not a string, so {"name": 5} is refused rather than converted.
    if (const auto* v = gojson::Present(j, key)) out = v->get<std::string>();
  };
  text("name", b.Name);
  text("region", b.Region);
  text("storage_namespace", b.StorageNamespace);
}

namespace {

// The binder's failures are answered in plain text, unlike the handlers' JSON errors.
void badRequest(httputil::ResponseWriter& w, std::string_view message) {
  // Headers have to be set before WriteHeader sends the status.
  httputil::SetHeader(w.Header(), "Content-Type", "text/plain; charset=utf-8");
  // The message can repeat text from the request; this header tells browsers not to guess another
  // content type for it.
  httputil::SetHeader(w.Header(), "X-Content-Type-Options", "nosniff");
  w.WriteHeader(400);
  (void)w.Write(std::string(message) + "\n");
}

void invalidParameter(httputil::ResponseWriter& w, std::string_view name, std::string_view reason) {
  badRequest(w, fmt::format("Invalid format for parameter {}: {}", name, reason));
}

// The route's matched segment is still escaped as the path was: decoded once as a path, then once
// more as a query component, because a client escapes a parameter before the whole path is escaped
// again ("a%252Fb" and "a%2Fb" are both "a/b", "a+b" is "a b").
std::optional<std::string> bindPath(httputil::ResponseWriter& w, const httputil::Request& r, std::string_view name) {
  auto matched = apiruntime::Unescape(httputil::URLParam(r, name));
  // Tested after the first decoding and only if that succeeded; a failed one is reported further
  // down.
  if (matched && matched->empty()) {
    invalidParameter(w, name, fmt::format("parameter '{}' is empty, can't bind its value", name));
    return std::nullopt;
  }
  // If the first decoding failed, its error is passed on, so one branch answers both failures. For
  // example "100%25" becomes "100%", whose lone percent sign then fails the second decoding.
  auto value = matched ? apiruntime::Unescape(*matched, /*plus_is_space=*/true) : matched;
  if (!value) {
    invalidParameter(w, name, fmt::format("error unescaping query parameter '{}': {}", name, value.error()));
    return std::nullopt;
  }
  return std::move(*value);
}

// The values of one query key, in order; pairs that do not decode are dropped.
std::vector<std::string> queryValues(const httputil::Request& r, std::string_view name) {
  std::vector<std::string> values;
  const std::string_view target = r.target;
  const size_t q = target.find('?');
  if (q == std::string_view::npos) return values;
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // A pair without "=" counts as a key with an empty value, so "prefix" and "prefix=" both yield
    // one empty string.
    const size_t eq = pair.find('=');
    auto key = apiruntime::Unescape(pair.substr(0, eq), true);
    if (!key || *key != name) continue;
    auto value = apiruntime::Unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (value) values.push_back(std::move(*value));
  }
  return values;
}

// An optional query parameter holding one value; false when it has answered the failure.
bool bindQuery(httputil::ResponseWriter& w, const httputil::Request& r, std::string_view name,
               std::optional<std::string>& out) {
  std::vector<std::string> values = queryValues(r, name);
  // An absent parameter is no failure: out is left as it was and the caller goes on.
  if (values.empty()) return true;
  // "prefix=a&prefix=b" is refused, as neither value has a claim over the other.
  if (values.size() > 1) {
    invalidParameter(w, name, fmt::format("multiple values for single value parameter '{}'", name));
    return false;
  }
  out = std::move(values.front());
  return true;
}

// Uses the text overload for the lookup and the single-value rule, then parses. An absent
// parameter stays unset, while "amount=" is present with empty text and is refused as a number.
bool bindQuery(httputil::ResponseWriter& w, const httputil::Request& r, std::string_view name,
               std::optional<int64_t>& out) {
  std::optional<std::string> text;
  if (!bindQuery(w, r, name, text)) return false;
  if (!text) return true;
  int64_t value = 0;
  const char* end = text->data() + text->size();
  auto [ptr, ec] = std::from_chars(text->data(), end, value);
  // The end pointer catches trailing characters: "10x" parses as 10 but stops at the x. A number
  // too large for 64 bits sets ec. Negative numbers pass, since no range is checked here.
  if (ec != std::errc() || ptr != end) {
    invalidParameter(w, name, fmt::format("value '{}' is not a valid integer", *text));
    return false;
  }
  out = value;
  return true;
}

// Wrapping goes from last to first, so the first middleware in the list ends up outermost: with
// {A, B} a request passes A, then B, then h.
httputil::Handler wrap(httputil::Handler h, const std::vector<httputil::Middleware>& middlewares) {
  for (auto it = middlewares.rbegin(); it != middlewares.rend(); ++it) h = (*it)(std::move(h));
  return h;
}

}  // namespace

httputil::Handler HandlerWithOptions(std::shared_ptr<ServerInterface> si, const ServerOptions& options) {
  httputil::Router router = options.BaseRouter.value_or(httputil::Router());
  const std::string collection = options.BaseURL + "/repositories/{repository}/mirrors";
  const std::string one = collection + "/{mirror_id}";
  // The routes outlive this call and options is only a reference, so each route keeps its own copy
  // of the list, along with a share of the server object.
  const std::vector<httputil::Middleware> middlewares = options.Middlewares;

  router.Method("GET", collection, [si, middlewares](httputil::ResponseWriter& w, const httputil::Request& r) {
    auto repository = bindPath(w, r, "repository");
    if (!repository) return;
    ListMirrorsParams params;
    // The chain stops at the first parameter that fails, so only one error answer is written.
    if (!bindQuery(w, r, "prefix", params.Prefix) ||
        !bindQuery(w, r, "continuation_token", params.ContinuationToken) ||
        !bindQuery(w, r, "amount", params.Amount)) {
      return;
    }
    // The handler refers to locals of this route by reference. That holds because it is called at
    // once; a middleware must not keep it for after the request.
    wrap([&](httputil::ResponseWriter& w2, const httputil::Request& r2) { si->ListMirrors(w2, r2, *repository, params); },
         middlewares)(w, r);
  });
  router.Method("POST", collection, [si, middlewares](httputil::ResponseWriter& w, const httputil::Request& r) {
    CreateMirrorJSONRequestBody body;
    // Behind the API chain the body is already read and bounded; the limit keeps the binding safe
    // on its own.
    auto bytes = httputil::ReadAtMost(r.body.get(), kMaxRequestBodyBytes);
    // Only an oversized body gets 413 with a JSON error; other read errors go on to the plain 400
    // below.
    if (!bytes && errors::Is(bytes.error(), httputil::ErrBodyTooLarge)) {
      httputil::WriteAPIError(w, r, 413, bytes.error());
      return;
    }
    auto json = bytes ? apiruntime::ParseJSON(*bytes) : Result<apiruntime::Json>(Fail(bytes.error()));
    bool decoded = json.has_value();
    if (decoded) {
      // ParseJSON reports bad syntax through its result, but the conversion to the body type
      // throws, so both are brought together in decoded.
      try {
        body = json->get<CreateMirrorJSONRequestBody>();
      } catch (const std::exception&) {
        decoded = false;
      }
    }
    if (!decoded) {
      badRequest(w, "Error unmarshalling body 'CreateMirror' as JSON");
      return;
    }
    // The path is bound after the body here, so a request with both wrong is answered for its
    // body.
    auto repository = bindPath(w, r, "repository");
    if (!repository) return;
    wrap([&](httputil::ResponseWriter& w2, const httputil::Request& r2) { si->CreateMirror(w2, r2, body, *repository); },
         middlewares)(w, r);
  });
  // DELETE and GET of one mirror bind the same two path parameters.
  auto one_mirror = [&](std::string method, auto call) {
    // call is copied into the route because one_mirror returns long before a request arrives. It
    // is the only thing besides the HTTP method in which the two routes differ.
    router.Method(std::move(method), one, [si, middlewares, call](httputil::ResponseWriter& w, const httputil::Request& r) {
      auto repository = bindPath(w, r, "repository");
      if (!repository) return;
      auto mirror_id = bindPath(w, r, "mirror_id");
      if (!mirror_id) return;
      wrap([&](httputil::ResponseWriter& w2, const httputil::Request& r2) { call(*si, w2, r2, *repository, *mirror_id); },
           middlewares)(w, r);
    });
  };
  one_mirror("DELETE", [](ServerInterface& s, httputil::ResponseWriter& w, const httputil::Request& r,
                          const std::string& repository, const std::string& id) { s.DeleteMirror(w, r, repository, id); });
  one_mirror("GET", [](ServerInterface& s, httputil::ResponseWriter& w, const httputil::Request& r,
                       const std::string& repository, const std::string& id) { s.GetMirror(w, r, repository, id); });
  return router.AsHandler();
}

}  // namespace vexmor::repoman::api
