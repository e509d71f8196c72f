#pragma once
// Generators of new access key pairs, from the system's secure random source. They retry a failed
// draw instead of failing, so they never return an error.

#include <cstddef>
#include <string>

namespace vexmor::auth::keys {

// length characters of the base32 alphabet "A-Z2-7", each from the low five bits of one random byte.
std::string KeyGenerator(size_t length);
// The padded standard base64 text of length random bytes.
std::string Base64StringGenerator(size_t length);
// "AKIAJ" + KeyGenerator(14) + "Q": 20 characters.
std::string GenAccessKeyID();

}  // namespace vexmor::auth::keys
