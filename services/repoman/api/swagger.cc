/*
 * Passes the built-in specification text to the OpenAPI loader and wraps a loading failure with
 * context.
 */
#include "services/repoman/api/swagger.h"

#include "services/repoman/api/spec.h"

namespace vexmor::repoman::api {

Result<std::shared_ptr<const openapi::Document>> GetSwagger() {
  auto doc = openapi::Load(GetSwaggerSpec());
  if (!doc) return Fail(errors::Wrap(doc.error(), "error loading swagger spec"));
  return doc;
}

}  // namespace vexmor::repoman::api
