#pragma once
// What the sources of the remote auth service share: the call pattern, the status mapping and the
// conversions between the remote records and the auth records. Included by those sources only: it
// brings the generated client.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/auth/api_service.h"
#include "pkg/auth/apiclient/apiclient.h"

namespace vexmor::auth {

namespace api = apiclient;

// The context of one remote call: traced as "api_auth" and, when the service has a time limit,
// bounded by it. Holds the cancel function of that limit for as long as the call runs.
struct APIAuthService::Call {
  Context ctx;
  std::optional<CancelFunc> cancel{};
  ~Call() {
    if (cancel) (*cancel)();
  }
};

// The value of a status: the expected one is success (no error); otherwise the error that the
// status stands for (400, 401, 404 as the not-found value, 409, 5xx), else ErrUnexpectedStatusCode.
Error validateResponse(int status, int expected);

// Runs a remote call; a call that got no answer is logged (unless failure is empty) with the
// fields and returned unchanged.
// The failure message carries the caller's place, which the log line names.
template <typename F>
auto Remote(const logging::Logger& log, const Context& ctx, const logging::Message& failure,
            const logging::Fields& fields, F&& fn) -> decltype(fn()) {
  auto rsp = fn();
  if (!rsp && !failure.text.empty()) log.WithContext(ctx).WithError(rsp.error()).WithFields(fields).Error(failure);
  return rsp;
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
