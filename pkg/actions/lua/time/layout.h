#pragma once
// The layout language of times: a layout is the reference instant Mon Jan 2 15:04:05 MST 2006
// written in the form wanted, each of its elements standing for that element of the time.

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/actions/lua/time/zone.h"
#include "platform/errors/errors.h"

namespace vexmor::actions::lua::time {

// The instant (Unix seconds and nanoseconds within the second) in zone, as layout shows it.
std::string Format(int64_t unix_seconds, int32_t nanos, const Zone& zone, std::string_view layout);

// The instant value describes, in Unix nanoseconds (wrapping beyond the int64 range). Elements the
// layout lacks take their zero values; without zone information the time is UTC, a numeric
// offset is applied, and a zone abbreviation leaves the time in UTC. Fails with the parser's text,
// "parsing time \"x\" as \"2006\": cannot parse \"x\" as \"2006\"" and the like.
Result<int64_t> Parse(std::string_view layout, std::string_view value);

}  // namespace vexmor::actions::lua::time
