/*
 * Parses a configured server address and completes a bare one with the API path, leaving an
 * address that already has a path as it is.
 */
#include "pkg/api/apiutil/apiutil.h"

#include "pkg/api/apiruntime/url.h"

namespace vexmor::api::apiutil {

Result<std::string> NormalizeVexmorEndpoint(std::string_view endpoint) {
  auto url = apiruntime::ParseURL(endpoint);
  if (!url) return Fail(url.error());
  // A path of "//" already counts as a path and is kept.
  if (!url->escaped_path.empty() && url->escaped_path != "/") return std::string(endpoint);
  std::string_view base = endpoint;
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base) + "/api/v1";
}

}  // namespace vexmor::api::apiutil
