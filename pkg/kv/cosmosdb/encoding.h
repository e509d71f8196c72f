#pragma once
// How the Cosmos DB store writes byte strings into its documents: base32 with the extended-hex
// alphabet (0-9, A-V) and "=" padding, whose text order follows the byte order of the strings
// except where one is a proper prefix of the other. Every program sharing a container relies on it.

#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace vexmor::kv::cosmosdb {

std::string EncodeB32(std::string_view bytes);
// The bytes of padded extended-hex base32 text; anything else fails with
// "illegal base32 data at input byte <n>".
Result<std::string> DecodeB32(std::string_view text);

// The document id of key: the base32 text of the SHA-256 digest of the key's identity encoding
// (56 characters, the last four "=").
std::string hashID(std::string_view key);

}  // namespace vexmor::kv::cosmosdb
