/*
 * Takes the path and query inputs of an operation out of a request as decoded text, and answers
 * when binding fails. The templates of binding.h turn that text into typed values and add their
 * own errors through InvalidParameter. Failures travel back as values until WriteBindingError
 * turns one into a response. Wrap is separate from this path and puts middlewares around a
 * handler.
 */
#include "pkg/api/apiserver/binding.h"

#include "pkg/api/apiruntime/url.h"
#include "pkg/httputil/api_response.h"
#include "pkg/httputil/router.h"

namespace vexmor::api::apiserver {

Error InvalidParameter(std::string_view name, std::string_view reason) {
  return errors::Errorf("Invalid format for parameter {}: {}", name, reason);
}

Result<std::string> PathParamText(const httputil::Request& r, std::string_view name) {
  auto matched = apiruntime::Unescape(httputil::URLParam(r, name));
  if (matched && matched->empty()) {
    return Fail(InvalidParameter(name, fmt::format("parameter '{}' is empty, can't bind its value", name)));
  }
  // A failed first decoding is passed on unchanged, so both decodings report through the one error
  // below.
  auto value = matched ? apiruntime::Unescape(*matched, /*plus_is_space=*/true) : matched;
  if (!value) {
    return Fail(InvalidParameter(name, fmt::format("error unescaping query parameter '{}': {}", name, value.error())));
  }
  return value;
}

std::vector<std::string> QueryParamValues(const httputil::Request& r, std::string_view name) {
  std::vector<std::string> values;
  const std::string_view target = r.target;
  const size_t q = target.find('?');
  if (q == std::string_view::npos) return values;
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    const size_t amp = query.find('&');
    // Without a further "&", amp is npos and substr takes the rest. "a=1&&b" gives the pairs
    // "a=1", "" and "b".
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const size_t eq = pair.find('=');
    auto key = apiruntime::Unescape(pair.substr(0, eq), true);
    // The key is decoded before it is compared, so "%61=1" counts as a value of "a".
    if (!key || *key != name) continue;
    // A key without "=" has an empty value and still counts as present.
    auto value = apiruntime::Unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (value) values.push_back(std::move(*value));
  }
  return values;
}

namespace detail {

Result<std::string> SingleQueryValue(const std::vector<std::string>& values, std::string_view name) {
  if (values.empty()) return Fail(InvalidParameter(name, fmt::format("query parameter '{}' is required", name)));
  // A repeated key is refused even when its values are equal.
  if (values.size() > 1) {
    return Fail(InvalidParameter(name, fmt::format("multiple values for single value parameter '{}'", name)));
  }
  return values.front();
}

}  // namespace detail

Error UnmarshalError(std::string_view operation) {
  return errors::Errorf("Error unmarshalling body '{}' as JSON", operation);
}

void WriteBindingError(httputil::ResponseWriter& w, const httputil::Request& r, const Error& err) {
  // JSONBody passes this error on unreplaced, which is how it can be recognised here.
  if (errors::Is(err, httputil::ErrBodyTooLarge)) {
    httputil::WriteAPIError(w, r, 413, err);
    return;
  }
  // Unlike the handlers' JSON errors, the binder's failures are plain text.
  httputil::WritePlainError(w, err.Message(), 400);
}

httputil::Handler Wrap(httputil::Handler call, const std::vector<httputil::Middleware>& middlewares) {
  // With the middlewares a and b the result is b(a(call)), so b is entered first; an empty list
  // returns call unchanged.
  for (const httputil::Middleware& m : middlewares) call = m(std::move(call));
  return call;
}

}  // namespace vexmor::api::apiserver
