#pragma once
// Helpers shared by everything that builds an API client from a configured server address.

#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace vexmor::api::apiutil {

// A bare server address ("https://host" or "https://host/") names the API below "/api/v1"; an
// address with any other path is taken as the full API base and kept as written. Fails when the text
// is not a URL.
Result<std::string> NormalizeVexmorEndpoint(std::string_view endpoint);

}  // namespace vexmor::api::apiutil
