#pragma once
// How the client's operations turn typed answers into results, shared by their sources: a failure
// before an answer as it is, an error status as the helpers make it, then the record check.

#include <memory>
#include <optional>
#include <type_traits>

#include "pkg/api/helpers/errors.h"
#include "platform/errors/errors.h"

namespace vexmor::vexmorapi::internal {

// The record of field (JSON200, JSON201, ...) of a success answer, or ErrUnsupportedProtocol when
// the answer did not carry it.
template <typename Response, typename Record>
Result<Record> RecordOf(Result<Response> rsp, std::optional<Record> Response::*field) {
  if (!rsp) return Fail(rsp.error());
  if (Error err = api::helpers::ResponseAsError(*rsp)) return Fail(err);
  if (!((*rsp).*field)) return Fail(api::helpers::ErrUnsupportedProtocol);
  return *((*rsp).*field);
}

template <typename Response>
auto RecordOf(Result<Response> rsp) {
  return RecordOf(std::move(rsp), &Response::JSON200);
}

// As RecordOf, but a success answer without the record is no error: the result is then empty.
template <typename Response, typename Record>
Result<std::optional<Record>> OptionalRecordOf(Result<Response> rsp, std::optional<Record> Response::*field) {
  if (!rsp) return Fail(rsp.error());
  if (Error err = api::helpers::ResponseAsError(*rsp)) return Fail(err);
  if (!((*rsp).*field)) return std::optional<Record>();
  return std::optional<Record>(*((*rsp).*field));
}

template <typename Response>
Error ErrorOf(const Result<Response>& rsp) {
  if (!rsp) return rsp.error();
  return api::helpers::ResponseAsError(*rsp);
}

}  // namespace vexmor::vexmorapi::internal
