#include "pkg/auth/crypt/crypt.h"

#include <sodium.h>

#include <array>

#include <gtest/gtest.h>
#include <openssl/evp.h>

namespace vexmor::auth::crypt {
namespace {

TEST(NaclSecretStore, RoundTripsWithFreshSaltAndNonce) {
  NaclSecretStore store("installation secret");
  for (std::string plain : {std::string(), std::string("secret access key"), std::string(1000, '\0')}) {
    auto a = store.Encrypt(plain);
    auto b = store.Encrypt(plain);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size(), plain.size() + 48);
    EXPECT_NE(*a, *b);
    EXPECT_EQ(store.Decrypt(*a).value(), plain);
    EXPECT_EQ(store.Decrypt(*b).value(), plain);
  }
  EXPECT_EQ(store.SharedSecret(), "installation secret");
}

// The stored layout is fixed: an independent scrypt (OpenSSL's) over bytes 0..7 and a plain
// secretbox open over bytes 32.. with the nonce of bytes 8..31 must read it.
TEST(NaclSecretStore, LayoutIsSaltNonceSecretbox) {
  const std::string secret = "shared";
  NaclSecretStore store(secret);
  auto sealed = store.Encrypt("plain text").value();
  const auto* b = reinterpret_cast<const unsigned char*>(sealed.data());
  std::array<unsigned char, 32> key{};
  ASSERT_EQ(EVP_PBE_scrypt(secret.data(), secret.size(), b, 8, 512, 8, 1, 0, key.data(), key.size()), 1);
  std::string plain(sealed.size() - 48, '\0');
  ASSERT_EQ(crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()), b + 32, sealed.size() - 32,
                                       b + 8, key.data()),
            0);
  EXPECT_EQ(plain, "plain text");
}

TEST(NaclSecretStore, RefusesWhatItCannotOpen) {
  NaclSecretStore store("one");
  auto sealed = store.Encrypt("value").value();
  std::vector<std::string> bad = {"",
                                  std::string(8, 'x'),
                                  std::string(31, 'x'),
                                  std::string(32, 'x'),
                                  std::string(47, 'x'),
                                  sealed.substr(0, sealed.size() - 1)};
  for (size_t i = 0; i < sealed.size(); i += 7) {
    std::string flipped = sealed;
    flipped[i] = static_cast<char>(flipped[i] ^ 1);
    bad.push_back(flipped);
  }
  for (const auto& v : bad) {
    auto got = store.Decrypt(v);
    ASSERT_FALSE(got) << v.size();
    EXPECT_TRUE(errors::Is(got.error(), ErrCouldNotDecrypt));
  }
  auto other = NaclSecretStore("two").Decrypt(sealed);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Message(), "could not decrypt value");
}

// Keys are remembered by salt: a remembered key must open exactly what a fresh derivation opens,
// and must not let a tampered box through.
TEST(NaclSecretStore, RememberedKeysOpenWhatFreshOnesOpen) {
  NaclSecretStore store("installation secret");
  auto a = store.Encrypt("first").value();
  auto b = store.Encrypt("second").value();
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(store.Decrypt(a).value(), "first");
    EXPECT_EQ(store.Decrypt(b).value(), "second");
  }
  // Another store of the same secret derives the keys itself and agrees.
  NaclSecretStore fresh("installation secret");
  EXPECT_EQ(fresh.Decrypt(a).value(), "first");
  std::string tampered = a;
  tampered.back() = static_cast<char>(tampered.back() ^ 1);
  EXPECT_TRUE(errors::Is(store.Decrypt(tampered).error(), ErrCouldNotDecrypt));
  // The salt of a under the box of b: the key remembered for a's salt does not open b's box.
  std::string mixed = a.substr(0, 8) + b.substr(8);
  EXPECT_TRUE(errors::Is(store.Decrypt(mixed).error(), ErrCouldNotDecrypt));
}

}  // namespace
}  // namespace vexmor::auth::crypt
