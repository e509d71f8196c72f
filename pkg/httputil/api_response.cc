/*
 * Answers requests with JSON. Both error writers end in WriteAPIResponse, which looks at the
 * request's context first and then sends headers, status and body in that order.
 */
#include "pkg/httputil/api_response.h"

#include <nlohmann/json.hpp>

#include "pkg/logging/logging.h"
#include "platform/gojson/document.h"

namespace vexmor::httputil {

void to_json(Json& j, const ErrorResponse& e) { j = Json{{"message", e.Message}}; }

bool IsRequestCanceled(const Request* r) { return r != nullptr && errors::Is(r->context.Err(), context::Canceled); }

void WriteAPIResponse(ResponseWriter& w, const Request& r, int status_code, const Json* body) {
  if (IsRequestCanceled(&r)) {
    w.WriteHeader(kStatusClientClosedRequest);
    return;
  }
  if (body == nullptr) {
    w.WriteHeader(status_code);
    return;
  }
  // Headers are set ahead of the status, as the status is sent before the body.
  SetHeader(w.Header(), "Content-Type", "application/json");
  SetHeader(w.Header(), "X-Content-Type-Options", "nosniff");
  w.WriteHeader(status_code);
  if (auto n = w.Write(gojson::Encode(*body) + "\n"); !n) {
    logging::FromContext(r.context)
        .WithError(n.error())
        .WithField("code", status_code)
        .Info("Failed to write encoded json response");
  }
}

void WriteAPIError(ResponseWriter& w, const Request& r, int status_code, std::string_view message) {
  // The local outlives the call that borrows its address. The pointer is never null, so an empty
  // message still sends a body, {"message": ""}.
  const Json body = ErrorResponse{std::string(message)};
  WriteAPIResponse(w, r, status_code, &body);
}

void WriteAPIError(ResponseWriter& w, const Request& r, int status_code, const Error& err) {
  WriteAPIError(w, r, status_code, err.Message());
}

}  // namespace vexmor::httputil
