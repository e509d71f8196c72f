#pragma once
// The registry API's OpenAPI document (api/registry.yaml), built into the program as JSON text: the
// document that the server hands out on "/openapi.json" and that request validation reads.

#include <string_view>

namespace vexmor::repoman::api {

// The whole document; the text lives as long as the program.
std::string_view GetSwaggerSpec();

}  // namespace vexmor::repoman::api
