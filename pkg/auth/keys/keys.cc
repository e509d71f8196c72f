/*
 * Turns secure random bytes into the two halves of an access key pair, the id and the secret.
 */
#include "pkg/auth/keys/keys.h"

#include "platform/ids/ids.h"
#include "platform/text/text.h"

namespace vexmor::auth::keys {
namespace {

constexpr std::string_view kBase32Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

std::string RandomBytes(size_t length) {
  std::string bytes(length, '\0');
  while (ids::SecureRandom(bytes.data(), bytes.size())) {
  }
  return bytes;
}

}  // namespace

std::string KeyGenerator(size_t length) {
  std::string out = RandomBytes(length);
  // 256 is a multiple of 32, so the mask favours no character; byte 225 gives 225 & 31 = 1, a B.
  for (char& c : out) c = kBase32Alphabet[static_cast<unsigned char>(c) & 31];
  return out;
}

std::string Base64StringGenerator(size_t length) { return text::Base64Encode(RandomBytes(length)); }

std::string GenAccessKeyID() { return "AKIAJ" + KeyGenerator(14) + "Q"; }

}  // namespace vexmor::auth::keys
