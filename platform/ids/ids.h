#pragma once
// Identifier generators.

#include <string>

#include "platform/errors/errors.h"

namespace vexmor::ids {

// 21 characters of the URL-safe 64-character alphabet "_-0-9a-zA-Z", from the system's secure
// random source (the low six bits of each random byte pick a character).
Result<std::string> NanoID();

// Fills buf with bytes from the system's secure random source.
Error SecureRandom(void* buf, size_t size);

}  // namespace vexmor::ids
