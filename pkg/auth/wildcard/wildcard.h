#pragma once
// The wildcard patterns of policies: "*" matches any run of bytes, "/" and the empty run included;
// "?" matches exactly one UTF-8 character (an invalid byte counts as one); every other byte
// matches itself. There are no escapes. Pure: safe from any thread.

#include <string_view>

namespace vexmor::auth::wildcard {

// Whether pattern matches the whole of name. The empty pattern matches only the empty name.
bool Match(std::string_view pattern, std::string_view name);

}  // namespace vexmor::auth::wildcard
