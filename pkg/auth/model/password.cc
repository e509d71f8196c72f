// Password hashes of users: bcrypt at cost 10, through libcrypt's "$2b$" method.
#include <crypt.h>

#include <cstring>
#include <memory>

#include "pkg/auth/model/model.h"

namespace vexmor::auth::model {
namespace {

constexpr unsigned long kBcryptCost = 10;
// bcrypt reads at most 72 bytes; a longer password would be cut silently, so it is refused.
constexpr size_t kMaxPasswordBytes = 72;

Result<std::string> Crypt(std::string_view password, const char* setting) {
  if (password.find('\0') != std::string_view::npos) return Fail(ErrPasswordInvalid);
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  const std::string phrase(password);
  const char* out = crypt_rn(phrase.c_str(), setting, data.get(), sizeof(crypt_data));
  if (out == nullptr || out[0] == '*') return Fail(ErrMalformedHash);
  return std::string(out);
}

}  // namespace

Error User::UpdatePassword(std::string_view password) {
  if (password.size() > kMaxPasswordBytes) return ErrPasswordTooLong;
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$2b$", kBcryptCost, nullptr, 0, setting, sizeof setting) == nullptr) {
    return errors::Errorf("generate bcrypt salt: {}", std::strerror(errno));
  }
  auto hash = Crypt(password, setting);
  if (!hash) return hash.error();
  EncryptedPassword = std::move(*hash);
  return {};
}

Error User::Authenticate(std::string_view password) const {
  if (!EncryptedPassword.starts_with("$2")) return ErrMalformedHash;
  if (password.size() > kMaxPasswordBytes) return ErrMismatchedHashAndPassword;
  auto hash = Crypt(password, EncryptedPassword.c_str());
  if (!hash) return hash.error();
  // Compared over the whole length, whatever differs first.
  if (hash->size() != EncryptedPassword.size()) return ErrMismatchedHashAndPassword;
  unsigned char diff = 0;
  for (size_t i = 0; i < hash->size(); ++i) diff |= static_cast<unsigned char>((*hash)[i] ^ EncryptedPassword[i]);
  return diff == 0 ? Error() : ErrMismatchedHashAndPassword;
}

}  // namespace vexmor::auth::model
