#pragma once
// The installation's one secret and what is built on it: the shared key itself, and sealing of
// values that must not be stored in the clear (secret access keys of credentials).
//
// Sealed layout, no header and no version: salt (8) | nonce (24) | Poly1305 tag (16) | ciphertext,
// bytes 32 onward being exactly a NaCl secretbox. The box key is scrypt(secret, salt, N=512, r=8,
// p=1, 32 bytes); every Encrypt draws a fresh salt and so a fresh key. Nothing here logs, and no
// error carries the secret.

#include <memory>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace vexmor::auth::crypt {

inline const Error ErrCouldNotDecrypt = errors::New("could not decrypt value");

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // The plaintext of a value that Encrypt made under the same shared secret; ErrCouldNotDecrypt
  // for anything shorter than salt and nonce or that fails authentication.
  virtual Result<std::string> Decrypt(std::string_view encrypted) const = 0;
  // The sealed layout above; fails only when the random source or the derivation fails.
  virtual Result<std::string> Encrypt(std::string_view plaintext) const = 0;
  // The configured secret, unchanged.
  virtual const std::string& SharedSecret() const = 0;
};

class KeyMemo;

// Holds exactly the configured bytes: no validation. Safe to share between threads.
//
// Deriving a box key is the costly part of opening a value (scrypt), and the same stored values are
// opened on every request that authenticates with them, so the store remembers the keys it derived
// for the most recently used salts (a bounded number). A key depends only on the secret and the
// salt, and one store has one secret, so a remembered key is exactly the one scrypt would derive
// again. Forgotten keys are wiped.
class NaclSecretStore final : public SecretStore {
 public:
  explicit NaclSecretStore(std::string secret);
  ~NaclSecretStore() override;
  NaclSecretStore(const NaclSecretStore&) = delete;
  NaclSecretStore& operator=(const NaclSecretStore&) = delete;

  Result<std::string> Decrypt(std::string_view encrypted) const override;
  Result<std::string> Encrypt(std::string_view plaintext) const override;
  const std::string& SharedSecret() const override { return secret_; }

 private:
  const std::string secret_;
  const std::unique_ptr<KeyMemo> keys_;
};

}  // namespace vexmor::auth::crypt
