#pragma once
// Turns the answers of the API client into errors, once for the whole client: a status below 400 is
// no error, anything else a UserVisibleAPIError that carries the status, the server's message and an
// error value that callers test by identity.

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>

#include <fmt/format.h>

#include "pkg/api/apiruntime/http.h"
#include "platform/errors/errors.h"

namespace vexmor::api::helpers {

// The server answered with an error status, or an answer could not be examined.
inline const ::vexmor::Error ErrRequestFailed = errors::New("request failed");
// The server answered 404 to a raw request.
inline const ::vexmor::Error ErrNotFound = errors::New("not found");
// A success answer did not carry the JSON record that the operation promises.
inline const ::vexmor::Error ErrUnsupportedProtocol = errors::New("unsupported protocol");
// The server refused to link or complete an upload with 409.
inline const ::vexmor::Error ErrConflict = errors::New("conflict");

// The data of an error answer.
struct APIFields {
  int StatusCode = 0;
  std::string Status;   // the status text, "404 Not Found"
  std::string Message;  // the server's message; may be empty
};

// An error answer. Found in an error chain with errors::As<UserVisibleAPIError>; Unwrap (the wrapped
// cause of the error made by AsError) is Err.
struct UserVisibleAPIError : APIFields {
  ::vexmor::Error Err;

  // "[<status>]: <message> <err>", or "[<status>]" when both are empty.
  std::string Error() const;
  ::vexmor::Error Unwrap() const { return Err; }
  ::vexmor::Error AsError() const;
};

// A call that could not be examined. Text "[<message>]: <err>", or "[<message>]" without Err.
struct CallFailedError {
  ::vexmor::Error Err;
  std::string Message;

  std::string Error() const;
  ::vexmor::Error Unwrap() const { return Err; }
  ::vexmor::Error AsError() const;
};

namespace internal {

inline std::string SpacedText(const std::string& s) { return s; }
inline std::string SpacedText(std::string_view s) { return std::string(s); }
inline std::string SpacedText(const char* s) { return s == nullptr ? std::string() : std::string(s); }
inline std::string SpacedText(const ::vexmor::Error& e) { return e ? e.Message() : std::string(); }
template <typename T>
std::string SpacedText(const std::optional<T>& v) {
  return v ? SpacedText(*v) : std::string();
}
template <typename T>
requires std::is_arithmetic_v<T> std::string SpacedText(T v) { return fmt::format("{}", v); }

std::string TypeName(const std::type_info& type);
::vexmor::Error FromResponse(const apiruntime::Response& rsp, std::string_view body, bool has_body);
::vexmor::Error BadType(const std::type_info& type);
::vexmor::Error NoHTTPResponseField();
::vexmor::Error HTTPResponseOfWrongType();

template <typename T>
struct IsPointer : std::false_type {};
template <typename T>
struct IsPointer<T*> : std::true_type {};
template <typename T>
struct IsPointer<std::shared_ptr<T>> : std::true_type {};
template <typename T, typename D>
struct IsPointer<std::unique_ptr<T, D>> : std::true_type {};

}  // namespace internal

// The values in order, absent and empty ones skipped, joined by single blanks.
template <typename... T>
std::string spaced(const T&... values) {
  std::string out;
  const std::string texts[] = {std::string(), internal::SpacedText(values)...};
  for (const std::string& text : texts) {
    if (text.empty()) continue;
    if (!out.empty()) out += ' ';
    out += text;
  }
  return out;
}

// A raw response: no error when absent or below 400; otherwise a UserVisibleAPIError with the
// server's message read from the body (which is read to its end but not closed) and ErrNotFound for
// 404, ErrRequestFailed for any other status.
::vexmor::Error HTTPResponseAsError(const apiruntime::Response* rsp);
inline ::vexmor::Error HTTPResponseAsError(const apiruntime::ResponsePtr& rsp) {
  return HTTPResponseAsError(rsp.get());
}

// Any value, normally a typed response (whose HTTPResponse and Body it reads) or a raw response.
// A status of 400 or above gives a UserVisibleAPIError around ErrRequestFailed, 404 included.
template <typename T>
::vexmor::Error ResponseAsError(const T& value) {
  if constexpr (std::is_same_v<T, std::nullptr_t> || std::is_same_v<T, std::nullopt_t>) {
    return {};
  } else if constexpr (std::is_same_v<T, apiruntime::Response>) {
    return HTTPResponseAsError(&value);
  } else if constexpr (internal::IsPointer<T>::value) {
    if (value == nullptr) return {};
    return ResponseAsError(*value);
  } else if constexpr (!std::is_class_v<T>) {
    return internal::BadType(typeid(T));
  } else if constexpr (!requires { value.HTTPResponse; }) {
    return internal::NoHTTPResponseField();
  } else if constexpr (!std::is_same_v<std::remove_cvref_t<decltype(value.HTTPResponse)>, apiruntime::ResponsePtr>) {
    return internal::HTTPResponseOfWrongType();
  } else {
    if (!value.HTTPResponse) return {};
    if constexpr (requires { std::string_view(value.Body); }) {
      return internal::FromResponse(*value.HTTPResponse, value.Body, true);
    } else {
      return internal::FromResponse(*value.HTTPResponse, {}, false);
    }
  }
}

}  // namespace vexmor::api::helpers
