#pragma once
// What the sources of the remote auth service share: the call pattern, the status mapping and the
// conversions between the remote records and the auth records. Included by those sources only: it
// brings the generated client.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "pkg/auth/api_service.h"
#include "pkg/auth/apiclient/apiclient.h"
#include "pkg/auth/errors.h"

namespace vexmor::auth {

namespace api = apiclient;

// The context of one remote call: traced as "api_auth" and, when the service has a time limit,
// bounded by it. Holds the cancel function of that limit and the gate's permit for as long as the
// call runs; refused is set when the gate turned the call away before it was sent.
struct APIAuthService::Call {
  Context ctx;
  Context caller;  // the caller's own context, to tell its giving up from the service's silence
  std::optional<CancelFunc> cancel{};
  RemoteGate::Permit permit{};
  Error refused{};
  Call(Context c, Context from, std::optional<CancelFunc> stop, Result<RemoteGate::Permit> admitted)
      : ctx(std::move(c)), caller(std::move(from)), cancel(std::move(stop)) {
    if (admitted) {
      permit = std::move(*admitted);
    } else {
      refused = admitted.error();
    }
  }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;
  ~Call() {
    if (cancel) (*cancel)();
  }
};

// The value of a status: the expected one is success (no error); otherwise the error that the
// status stands for (400, 401, 404 as the not-found value, 409, 5xx), else ErrUnexpectedStatusCode.
Error validateResponse(int status, int expected);

// Runs a remote call through the gate. A call that got no answer (time-out, refused connection,
// an answer that could not be read) is ErrRemoteAuthUnavailable wrapping the failure, and counts
// towards pausing the calls; the outage is logged once by the gate, each call only at debug level
// with the failure message and fields. A caller that gave up gets its failure unchanged.
template <typename F>
auto Remote(const logging::Logger& log, APIAuthService::Call& call, const logging::Message& failure,
            const logging::Fields& fields, F&& fn) -> decltype(fn()) {
  if (call.refused) return Fail(call.refused);
  auto rsp = fn();
  if (rsp) {
    call.permit.Answered();
    return rsp;
  }
  if (call.caller.Err()) return rsp;
  call.permit.NoAnswer(rsp.error());
  if (!failure.text.empty()) log.WithContext(call.ctx).WithError(rsp.error()).WithFields(fields).Debug(failure);
  return Fail(errors::WithCauses(fmt::format("{}: {}", ErrRemoteAuthUnavailable.Message(), rsp.error().Message()),
                                 {ErrRemoteAuthUnavailable, rsp.error()}));
}

// The remote call's status mapped against expected, and its decoded body: ErrInvalidResponse
// when the expected status came without one.
template <typename R, typename T>
Result<T> Body(const R& rsp, int expected, const std::optional<T>& body) {
  if (Error err = validateResponse(rsp.StatusCode(), expected)) return Fail(err);
  if (!body) return Fail(ErrInvalidResponse);
  return *body;
}

// Only the status of a call whose success has no body.
template <typename R>
Error StatusOnly(const Result<R>& rsp, int expected) {
  if (!rsp) return rsp.error();
  return validateResponse(rsp->StatusCode(), expected);
}

model::Time FromSeconds(int64_t seconds);
int64_t ToSeconds(model::Time t);

model::User UserFromRemote(const api::User& u, bool with_password);
model::Group GroupFromRemote(const api::Group& g, bool with_description);
model::Policy serializePolicyToModalPolicy(const api::Policy& p);
api::Policy PolicyToRemote(const model::Policy& p);
model::Paginator PaginatorFromRemote(const api::Pagination& p);
std::vector<model::Policy> PoliciesFromRemote(const api::PolicyList& list);

// The listing parameters every list operation sends: prefix, after and amount, always.
template <typename P>
P ListParams(const model::PaginationParams& params) {
  P p{};
  p.Prefix = params.Prefix;
  p.After = params.After;
  p.Amount = params.Amount;
  return p;
}

}  // namespace vexmor::auth
