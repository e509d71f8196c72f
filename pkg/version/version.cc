/*
 * Turns the build's VEXMOR_VERSION into the program's version string.
 */
#include "pkg/version/version.h"

namespace vexmor::version {

const std::string_view Version = VEXMOR_VERSION;

}  // namespace vexmor::version
