/*
 * Sends a status with an optional JSON body; writeError wraps its text and goes through
 * writeResponse too.
 */
#include "services/repoman/respond.h"

#include "pkg/api/apiruntime/json.h"
#include "pkg/httputil/api_response.h"
#include "pkg/logging/logging.h"

namespace vexmor::repoman {

void writeResponse(httputil::ResponseWriter& w, const httputil::Request& r, int status_code,
                   const vexmor::api::apiruntime::Json* body) {
  if (body == nullptr) {
    w.WriteHeader(status_code);
    return;
  }
  httputil::SetHeader(w.Header(), "Content-Type", "application/json");
  w.WriteHeader(status_code);
  // The status has already been handed to the writer, so a failed write can only be logged, not
  // turned into an error answer.
  if (auto n = w.Write(vexmor::api::apiruntime::EncodeJSON(*body) + "\n"); !n) {
    logging::FromContext(r.context)
        .WithError(n.error())
        .WithField("code", status_code)
        .Debug("Failed to write encoded json response");
  }
}

void writeError(httputil::ResponseWriter& w, const httputil::Request& r, int status_code, std::string_view message) {
  // A local is enough here, since writeResponse encodes the body before it returns.
  const vexmor::api::apiruntime::Json body = httputil::ErrorResponse{std::string(message)};
  writeResponse(w, r, status_code, &body);
}

}  // namespace vexmor::repoman
