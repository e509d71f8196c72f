#include "pkg/auth/crypt/crypt.h"

#include <sodium.h>

#include <array>
#include <cstdlib>
#include <cstring>

#include "pkg/cache/lru.h"
#include "platform/clock/clock.h"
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
// Keys remembered per store. Each costs well under a hundred bytes; a store opens at most a few
// values per authenticated user, so this covers the active users of a large installation.
constexpr size_t kRememberedKeys = 1024;

void EnsureSodium() {
  // sodium_init is idempotent and thread-safe; it fails only when the system has no entropy source.
  static const int rc = sodium_init();
  if (rc < 0) std::abort();
}

// A derived key, wiped wherever a copy of it ends: in Encrypt/Decrypt and in the memo.
struct DerivedKey {
  Key key{};
  DerivedKey() = default;
  DerivedKey(const DerivedKey&) = default;
  DerivedKey& operator=(const DerivedKey&) = default;
  ~DerivedKey() { sodium_memzero(key.data(), key.size()); }
};

uint64_t SaltOf(const unsigned char* salt) {
  uint64_t v;
  static_assert(sizeof v == kSaltLen);
  std::memcpy(&v, salt, kSaltLen);
  return v;
}

}  // namespace

class KeyMemo {
 public:
  KeyMemo() : keys_(kRememberedKeys, nullptr, clock::Real()) {}

  // The box key of secret and the kSaltLen bytes at salt.
  Result<DerivedKey> Derive(const std::string& secret, const unsigned char* salt) {
    const uint64_t id = SaltOf(salt);
    if (auto known = keys_.Get(id)) return *known;
    DerivedKey derived;
    if (crypto_pwhash_scryptsalsa208sha256_ll(reinterpret_cast<const uint8_t*>(secret.data()), secret.size(), salt,
                                              kSaltLen, kScryptN, kScryptR, kScryptP, derived.key.data(),
                                              derived.key.size()) != 0) {
      return Fail(errors::New("derive key: scrypt failed"));
    }
    keys_.Add(id, derived, clock::Duration::zero());
    return derived;
  }

 private:
  cache::ExpiringLRU<uint64_t, DerivedKey> keys_;  // by salt; no expiry, least recently used out
};

NaclSecretStore::NaclSecretStore(std::string secret) : secret_(std::move(secret)), keys_(std::make_unique<KeyMemo>()) {}

NaclSecretStore::~NaclSecretStore() = default;

Result<std::string> NaclSecretStore::Encrypt(std::string_view plaintext) const {
  EnsureSodium();
  std::string out(kHeaderLen + crypto_secretbox_MACBYTES + plaintext.size(), '\0');
  auto* bytes = reinterpret_cast<unsigned char*>(out.data());
  if (Error err = ids::SecureRandom(bytes + kSaltLen, kNonceLen)) return Fail(err);
  if (Error err = ids::SecureRandom(bytes, kSaltLen)) return Fail(err);
  auto derived = keys_->Derive(secret_, bytes);
  if (!derived) return Fail(derived.error());
  crypto_secretbox_easy(bytes + kHeaderLen, reinterpret_cast<const unsigned char*>(plaintext.data()), plaintext.size(),
                        bytes + kSaltLen, derived->key.data());
  return out;
}

Result<std::string> NaclSecretStore::Decrypt(std::string_view encrypted) const {
  EnsureSodium();
  if (encrypted.size() < kHeaderLen) return Fail(ErrCouldNotDecrypt);
  const auto* bytes = reinterpret_cast<const unsigned char*>(encrypted.data());
  const size_t box_len = encrypted.size() - kHeaderLen;
  if (box_len < crypto_secretbox_MACBYTES) return Fail(ErrCouldNotDecrypt);
  auto derived = keys_->Derive(secret_, bytes);
  if (!derived) return Fail(derived.error());
  std::string plain(box_len - crypto_secretbox_MACBYTES, '\0');
  if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()), bytes + kHeaderLen, box_len,
                                 bytes + kSaltLen, derived->key.data()) != 0) {
    return Fail(ErrCouldNotDecrypt);
  }
  return plain;
}

}  // namespace vexmor::auth::crypt
