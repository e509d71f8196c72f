#pragma once
// The registry API's OpenAPI document, loaded for request validation and routing.

#include <memory>

#include "platform/openapi/openapi.h"

namespace vexmor::repoman::api {

// Loads the document built into the program.
Result<std::shared_ptr<const openapi::Document>> GetSwagger();

}  // namespace vexmor::repoman::api
