#pragma once
// JSON answers of the API: the body, the error body {"message": ...}, and the 499 status for a
// client that has gone away.

#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "pkg/httputil/handler.h"

namespace vexmor::httputil {

// The JSON document of an answer; the same type as the API records' (api::apiruntime::Json), so
// generated records convert to it directly.
using Json = nlohmann::ordered_json;

// The status written instead of any answer once the client has cancelled the request.
inline constexpr int kStatusClientClosedRequest = 499;

struct ErrorResponse {
  std::string Message;  // "message"
};
void to_json(Json& j, const ErrorResponse& e);

// False for no request; otherwise whether the request's context ended by cancellation (a deadline
// that passed does not count).
bool IsRequestCanceled(const Request* r);

// Writes status_code and body as JSON in the API's form (gojson::Encode: "<", ">", "&"
// escaped as \u003c, \u003e, \u0026), a line feed at the end, with "Content-Type"
// "application/json" and "X-Content-Type-Options" "nosniff". A null body writes the status alone; a cancelled request
// gets 499 alone, whatever was asked. A failure to write is logged through the request's logger; the status is sent by
// then.
void WriteAPIResponse(ResponseWriter& w, const Request& r, int status_code, const Json* body);
// WriteAPIResponse of an ErrorResponse holding the message, or the error's text.
void WriteAPIError(ResponseWriter& w, const Request& r, int status_code, std::string_view message);
void WriteAPIError(ResponseWriter& w, const Request& r, int status_code, const Error& err);

}  // namespace vexmor::httputil
