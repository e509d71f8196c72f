#pragma once
// How the registry API writes its JSON answers.

#include <string_view>

#include "pkg/api/apiruntime/json_fwd.h"
#include "pkg/httputil/handler.h"

namespace vexmor::repoman {

// The status alone when body is null; else "Content-Type" "application/json", the status, and the
// body as JSON ("<", ">", "&" escaped) with a line feed. A failure to write the body is logged at
// debug level through the request's logger.
void writeResponse(httputil::ResponseWriter& w, const httputil::Request& r, int status_code,
                   const vexmor::api::apiruntime::Json* body);
// writeResponse of {"message": message}.
void writeError(httputil::ResponseWriter& w, const httputil::Request& r, int status_code, std::string_view message);

}  // namespace vexmor::repoman
