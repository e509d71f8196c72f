#pragma once
// Identifier generators.

#include <chrono>
#include <string>

#include "platform/errors/errors.h"

namespace vexmor::ids {

// 21 characters of the URL-safe 64-character alphabet "_-0-9a-zA-Z", from the system's secure
// random source (the low six bits of each random byte pick a character).
Result<std::string> NanoID();

// A time-sortable id in its 20-character text form: 12 bytes (seconds since the epoch at time,
// big-endian, in 4; 5 random bytes drawn once per process; a 3-byte counter that starts at a
// random value) written in lower-case base32hex without padding, so ids sort by their second.
Result<std::string> XID(std::chrono::system_clock::time_point time);

// Fills buf with bytes from the system's secure random source.
Error SecureRandom(void* buf, size_t size);

}  // namespace vexmor::ids
