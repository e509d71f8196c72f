/*
 * Turns failed HTTP responses into errors that a user can read and code can test. A status below
 * 400 gives an empty error, meaning success; otherwise the status text, the server's own message
 * if the body holds one, and a sentinel cause are combined into a UserVisibleAPIError.
 * FromResponse works on a body already read, HTTPResponseAsError reads it itself.
 */
#include "pkg/api/helpers/errors.h"

#include <cxxabi.h>

#include <cstdlib>

#include "pkg/api/apigen/apigen.h"
#include "pkg/api/apiruntime/json.h"

namespace vexmor::api::helpers {

namespace {

// Redirects and informational statuses count as success too.
bool IsOK(int status_code) { return status_code < 400; }

::vexmor::Error HTTPStatusCodeToError(int status_code) { return status_code == 404 ? ErrNotFound : ErrRequestFailed; }

std::string StatusTextOf(const apiruntime::Response& rsp) {
  if (!rsp.status.empty()) return rsp.status;
  return std::string(apiruntime::StatusText(rsp.status_code));
}

// The "message" of an Error record in the body; empty when the body is not one.
std::string ServerMessage(std::string_view body) {
  auto record = apiruntime::DecodeJSON<apigen::Error>(body);
  // A body that does not decode, such as an HTML page from a proxy, is no failure here: the error
  // then shows the status without a server message.
  return record ? record->Message : "";
}

// ("404 Not Found", "no such run") gives "[404 Not Found]: no such run"; an empty tail leaves out
// the colon.
std::string Bracketed(const std::string& head, const std::string& tail) {
  return tail.empty() ? fmt::format("[{}]", head) : fmt::format("[{}]: {}", head, tail);
}

}  // namespace

std::string UserVisibleAPIError::Error() const { return Bracketed(Status, spaced(Message, Err)); }

::vexmor::Error UserVisibleAPIError::AsError() const { return errors::Typed(Error(), *this, {Err}); }

std::string CallFailedError::Error() const { return Bracketed(Message, Err ? Err.Message() : std::string()); }

::vexmor::Error CallFailedError::AsError() const { return errors::Typed(Error(), *this, {Err}); }

namespace internal {

std::string TypeName(const std::type_info& type) {
  int status = 0;
  char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string out = status == 0 && name != nullptr ? name : type.name();
  // __cxa_demangle allocates its result with malloc, so free is the matching release; after a
  // failed call name is null, which free accepts.
  std::free(name);
  return out;
}

::vexmor::Error FromResponse(const apiruntime::Response& rsp, std::string_view body, bool has_body) {
  if (IsOK(rsp.status_code)) return {};
  UserVisibleAPIError e;
  e.StatusCode = rsp.status_code;
  e.Status = StatusTextOf(rsp);
  if (has_body) e.Message = ServerMessage(body);
  e.Err = ErrRequestFailed;
  return e.AsError();
}

::vexmor::Error BadType(const std::type_info& type) {
  return CallFailedError{ErrRequestFailed, fmt::format("bad type {}: must reference a struct", TypeName(type))}
      .AsError();
}

::vexmor::Error NoHTTPResponseField() {
  return errors::WithCauses("[no HTTPResponse]: request failed", {ErrRequestFailed});
}

::vexmor::Error HTTPResponseOfWrongType() {
  return errors::WithCauses("request failed: no HTTPResponse", {ErrRequestFailed});
}

}  // namespace internal

::vexmor::Error HTTPResponseAsError(const apiruntime::Response* rsp) {
  if (rsp == nullptr || IsOK(rsp->status_code)) return {};
  UserVisibleAPIError e;
  e.StatusCode = rsp->status_code;
  e.Status = StatusTextOf(*rsp);
  if (rsp->body) {
    // Read to the end so the connection can be reused; the owner of the response closes it.
    std::string body;
    char buf[8192];
    bool ok = true;
    for (;;) {
      auto n = rsp->body->Read(buf, sizeof buf);
      if (!n) {
        ok = false;
        break;
      }
      if (*n == 0) break;
      body.append(buf, *n);
    }
    // After a read error the partial body is dropped, but the status is still reported.
    if (ok) e.Message = ServerMessage(body);
  }
  // A 404 gets ErrNotFound as its cause, so callers can tell a missing object from other failures.
  e.Err = HTTPStatusCodeToError(rsp->status_code);
  return e.AsError();
}

}  // namespace vexmor::api::helpers
