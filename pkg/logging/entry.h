#pragma once
// What a Logger holds, and the process logger's write path. Internal to the logging package.

#include <optional>
#include <source_location>
#include <string_view>

#include "pkg/logging/logging.h"

namespace vexmor::logging {

struct Logger::Entry {
  Fields fields;                 // after the duration rule
  std::optional<Context> bound;  // set by WithContext
};

namespace internal {
// Formats one line and writes it to every output of the process logger.
void WriteLine(Level level, std::string_view message, const Fields& fields, const std::source_location& loc);
}  // namespace internal

}  // namespace vexmor::logging
