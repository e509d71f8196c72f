#pragma once
// The parts of an incoming HTTP request that client-address and audit code read, so they work the
// same under any server.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/context/context.h"

namespace vexmor::httputil {

// Header fields in arrival order; names compare without regard to case.
using Headers = std::vector<std::pair<std::string, std::string>>;

// The first value of the named header, or nullopt.
std::optional<std::string_view> HeaderValue(const Headers& headers, std::string_view name);

struct Request {
  std::string method{};
  std::string target{};       // raw request target: path and query
  std::string remote_addr{};  // the direct peer, "host:port"
  Headers headers{};
  Context context{};
};

}  // namespace vexmor::httputil
