/*
 * Sends whole plain-text error answers; the header fields are set ahead of WriteHeader because
 * changes made after the status are not sent.
 */
#include "pkg/httputil/handler.h"

namespace vexmor::httputil {

void WritePlainError(ResponseWriter& w, std::string_view text, int status_code) {
  SetHeader(w.Header(), "Content-Type", "text/plain; charset=utf-8");
  SetHeader(w.Header(), "X-Content-Type-Options", "nosniff");
  w.WriteHeader(status_code);
  (void)w.Write(std::string(text) + "\n");
}

void NotFound(ResponseWriter& w, const Request&) { WritePlainError(w, "404 page not found", 404); }

}  // namespace vexmor::httputil
