#pragma once
// Small pieces shared across the Delta log library.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/errors/errors.h"

namespace deltorn::internal::util {

// A signed decimal as the log's writers print and read integers: an optional sign, then only
// digits, within 64 bits; none otherwise.
std::optional<int64_t> ParseInt64(std::string_view s);

// The reader features this library can read a table with.
bool IsSupportedReaderFeature(std::string_view feature);

// An interval text of a table setting, "interval <number> <unit>" (case and the blanks between the
// words do not matter): units are the singular nanosecond, microsecond, millisecond, second, hour,
// day (24 hours) and week (7 days). "interval 1 week" is 168 hours.
vexmor::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// Fails when JSON text nests objects and arrays deeper than max_depth (counted outside strings),
// so recursive readers of a decoded document stay within a bounded stack.
vexmor::Error CheckJsonDepth(std::string_view text, int max_depth);

// One line on standard error through the library's plain logger: date and time, a blank, the text.
void Logf(std::string_view line);

}  // namespace deltorn::internal::util
