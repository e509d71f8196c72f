#pragma once
// Taking an operation's inputs from a request, for the generated server bindings: path parameters
// in the style "simple" (not exploded), query parameters in the style "form" (exploded), and a JSON
// body read up to a limit. Each binder returns the value or the error that WriteBindingError
// answers; it never writes the answer itself, so a binding stops at its first failure. Included by
// generated sources only: it brings the full JSON header.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "pkg/api/apiruntime/json.h"
#include "pkg/api/apiruntime/style.h"
#include "pkg/httputil/handler.h"
#include "platform/errors/errors.h"

namespace vexmor::api::apiserver {

// "Invalid format for parameter <name>: <reason>".
Error InvalidParameter(std::string_view name, std::string_view reason);

// The text of the route's "{name}" segment. The router matched it still escaped as the path was;
// it is decoded once as a path and once more as a query component, because a client escapes a
// parameter before the whole path is escaped again ("a%252Fb" and "a%2Fb" are both "a/b", "a+b" is
// "a b"). Fails when it is empty ("parameter '<name>' is empty, can't bind its value") or badly
// escaped ("error unescaping query parameter '<name>': <reason>").
Result<std::string> PathParamText(const httputil::Request& r, std::string_view name);

template <typename T>
Result<T> PathParam(const httputil::Request& r, std::string_view name) {
  auto text = PathParamText(r, name);
  if (!text) return Fail(text.error());
  auto value = apiruntime::ParseParamText<T>(*text);
  if (!value) return Fail(InvalidParameter(name, value.error().Message()));
  return value;
}

// The decoded values of the query key name, in order; pairs that do not decode are left out.
std::vector<std::string> QueryParamValues(const httputil::Request& r, std::string_view name);

namespace detail {
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsList : std::false_type {};
template <typename T>
struct IsList<std::vector<T>> : std::true_type {};

// Fails unless the key has exactly one value ("multiple values for single value parameter
// '<name>'" or "query parameter '<name>' is required").
Result<std::string> SingleQueryValue(const std::vector<std::string>& values, std::string_view name);

template <typename T>
Result<T> QueryValues(std::vector<std::string> values, std::string_view name) {
  if constexpr (IsList<T>::value) {
    if (values.empty()) return Fail(InvalidParameter(name, fmt::format("query parameter '{}' is required", name)));
    T list;
    for (const std::string& text : values) {
      auto item = apiruntime::ParseParamText<typename T::value_type>(text);
      if (!item) return Fail(InvalidParameter(name, item.error().Message()));
      list.push_back(std::move(*item));
    }
    return list;
  } else {
    auto text = SingleQueryValue(values, name);
    if (!text) return Fail(text.error());
    auto value = apiruntime::ParseParamText<T>(*text);
    if (!value) return Fail(InvalidParameter(name, value.error().Message()));
    return value;
  }
}
}  // namespace detail

// A query parameter of the type T of its record field: a value or a list of values when it is
// required, a std::optional of either when it is not (unset when the key is absent).
template <typename T>
Result<T> QueryParam(const httputil::Request& r, std::string_view name) {
  std::vector<std::string> values = QueryParamValues(r, name);
  if constexpr (detail::IsOptional<T>::value) {
    if (values.empty()) return T();
    auto value = detail::QueryValues<typename T::value_type>(std::move(values), name);
    if (!value) return Fail(value.error());
    return T(std::move(*value));
  } else {
    return detail::QueryValues<T>(std::move(values), name);
  }
}

// "Error unmarshalling body '<operation>' as JSON".
Error UnmarshalError(std::string_view operation);

// The body decoded as JSON into the record T: unknown keys are ignored, missing keys and nulls
// leave fields empty, a value of the wrong kind fails. A body longer than limit fails with
// httputil::ErrBodyTooLarge once limit + 1 bytes are read; any other failure is UnmarshalError.
template <typename T>
Result<T> JSONBody(const httputil::Request& r, std::string_view operation, size_t limit) {
  auto bytes = httputil::ReadAtMost(r.body.get(), limit);
  if (!bytes) {
    return Fail(errors::Is(bytes.error(), httputil::ErrBodyTooLarge) ? bytes.error() : UnmarshalError(operation));
  }
  auto value = apiruntime::DecodeJSON<T>(*bytes);
  if (!value) return Fail(UnmarshalError(operation));
  return value;
}

// Answers a binder's failure: a body over its limit with 413 as JSON, anything else with 400 in
// plain text (the error's text and a line feed).
void WriteBindingError(httputil::ResponseWriter& w, const httputil::Request& r, const Error& err);

// call wrapped in each middleware in turn, so the last one is outermost.
httputil::Handler Wrap(httputil::Handler call, const std::vector<httputil::Middleware>& middlewares);

}  // namespace vexmor::api::apiserver
