#include "pkg/auth/crypt/crypt.h"

#include <sodium.h>

#include <array>
#include <cstdlib>

#include "platform/ids/ids.h"

namespace vexmor::auth::crypt {
namespace {

constexpr size_t kSaltLen = 8;
constexpr size_t kNonceLen = crypto_secretbox_NONCEBYTES;  // 24
constexpr size_t kKeyLen = crypto_secretbox_KEYBYTES;      // 32
constexpr size_t kHeaderLen = kSaltLen + kNonceLen;
constexpr uint64_t kScryptN = 512;
constexpr uint32_t kScryptR = 8;
constexpr uint32_t kScryptP = 1;

static_assert(crypto_secretbox_MACBYTES == 16);

using Key = std::array<unsigned char, kKeyLen>;

void EnsureSodium() {
  // sodium_init is idempotent and thread-safe; it fails only when the system has no entropy source.
  static const int rc = sodium_init();
  if (rc < 0) std::abort();
}

// Wipes the derived key on every path out of Encrypt/Decrypt.
struct KeyGuard {
  Key key{};
  ~KeyGuard() { sodium_memzero(key.data(), key.size()); }
};

Error Kdf(const std::string& secret, const unsigned char* salt, Key& key) {
  if (crypto_pwhash_scryptsalsa208sha256_ll(reinterpret_cast<const uint8_t*>(secret.data()), secret.size(), salt,
                                            kSaltLen, kScryptN, kScryptR, kScryptP, key.data(), key.size()) != 0) {
    return errors::New("derive key: scrypt failed");
  }
  return {};
}

}  // namespace

Result<std::string> NaclSecretStore::Encrypt(std::string_view plaintext) const {
  EnsureSodium();
  std::string out(kHeaderLen + crypto_secretbox_MACBYTES + plaintext.size(), '\0');
  auto* bytes = reinterpret_cast<unsigned char*>(out.data());
  if (Error err = ids::SecureRandom(bytes + kSaltLen, kNonceLen)) return Fail(err);
  if (Error err = ids::SecureRandom(bytes, kSaltLen)) return Fail(err);
  KeyGuard guard;
  if (Error err = Kdf(secret_, bytes, guard.key)) return Fail(err);
  crypto_secretbox_easy(bytes + kHeaderLen, reinterpret_cast<const unsigned char*>(plaintext.data()),
                        plaintext.size(), bytes + kSaltLen, guard.key.data());
  return out;
}

Result<std::string> NaclSecretStore::Decrypt(std::string_view encrypted) const {
  EnsureSodium();
  if (encrypted.size() < kHeaderLen) return Fail(ErrCouldNotDecrypt);
  const auto* bytes = reinterpret_cast<const unsigned char*>(encrypted.data());
  KeyGuard guard;
  if (Error err = Kdf(secret_, bytes, guard.key)) return Fail(err);
  const size_t box_len = encrypted.size() - kHeaderLen;
  if (box_len < crypto_secretbox_MACBYTES) return Fail(ErrCouldNotDecrypt);
  std::string plain(box_len - crypto_secretbox_MACBYTES, '\0');
  if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()), bytes + kHeaderLen, box_len,
                                 bytes + kSaltLen, guard.key.data()) != 0) {
    return Fail(ErrCouldNotDecrypt);
  }
  return plain;
}

}  // namespace vexmor::auth::crypt
