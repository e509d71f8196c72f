#pragma once
// Randomness from the operating system's cryptographic source.

#include <span>
#include <string>

#include "platform/errors/errors.h"

namespace vexmor::block {

Error RandomBytes(std::span<char> out);

// A new upload id: the 16 bytes of a random (version 4) UUID as 32 lower-case hexadecimal digits.
std::string NewUploadID();

}  // namespace vexmor::block
