#pragma once
// The program's version, fixed by the build from the project's version number.

#include <string_view>

namespace vexmor::version {

// "0.1.18"
extern const std::string_view Version;

}  // namespace vexmor::version
