/*
 * Gives Lua scripts AES-CBC encryption and decryption through OpenSSL's EVP interface. A script
 * call enters CipherFunction, which reads the key and the data from the Lua stack and hands them
 * to EncryptCBC or DecryptCBC. Both pick the cipher from the key length and pass whole blocks to
 * Run, which works in place on their output string. Padding is added and removed here, not by
 * OpenSSL, so Run must be given a multiple of 16 bytes.
 */
#include "pkg/actions/lua/crypto/aes/aes.h"

#include <memory>

#include <openssl/evp.h>

#include "pkg/actions/lua/util/push.h"
#include "platform/ids/ids.h"
#include "platform/luart/protect.h"
#include "platform/luart/state.h"

namespace vexmor::actions::lua::crypto::aes {
namespace {

constexpr size_t kBlock = 16;

// The key length alone selects the cipher; any other length, an empty key included, fails before a
// buffer is allocated.
Result<const EVP_CIPHER*> Cipher(std::string_view key) {
  switch (key.size()) {
    case 16: return EVP_aes_128_cbc();
    case 24: return EVP_aes_192_cbc();
    case 32: return EVP_aes_256_cbc();
    default: return Fail(errors::New("crypto/aes: invalid key size " + std::to_string(key.size())));
  }
}

// Runs the cipher over whole blocks of in into out (which may be in), padding off.
Error Run(const EVP_CIPHER* cipher, bool encrypt, std::string_view key, const unsigned char* iv,
          const unsigned char* in, size_t size, unsigned char* out) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  bool ok = ctx != nullptr && EVP_CipherInit_ex(ctx.get(), cipher, nullptr, k, iv, encrypt ? 1 : 0) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1;
  // Fed in pieces that fit the interface's int lengths.
  for (size_t done = 0; ok && done < size;) {
    // The cap of 2^30 is a multiple of 16, so every piece ends on a block boundary and the context
    // carries the chain into the next one.
    const int piece = static_cast<int>(std::min<size_t>(size - done, size_t{1} << 30));
    int written = 0;
    // With padding off and whole blocks, each update must return as many bytes as it took. Nothing
    // stays buffered, which is why no final call follows.
    ok = EVP_CipherUpdate(ctx.get(), out + done, &written, in + done, piece) == 1 && written == piece;
    done += static_cast<size_t>(piece);
  }
  if (!ok) return errors::New(encrypt ? "crypto/aes: encryption failed" : "crypto/aes: decryption failed");
  return {};
}

template <Result<std::string> (*Op)(std::string_view, std::string_view)>
Result<int> CipherFunction(lua_State* L) {
  size_t key_len = 0, data_len = 0;
  const char* key = luaL_checklstring(L, 1, &key_len);
  const char* data = luaL_checklstring(L, 2, &data_len);
  // Checked before Op builds its result in a C++ string about as large as the data.
  if (data_len > luart::State::Of(L).memory_headroom()) return Fail(errors::New("not enough memory"));
  auto result = Op(std::string_view(key, key_len), std::string_view(data, data_len));
  if (!result) return Fail(result.error());
  return util::DeepPush(L, *result);
}

int OpenAES(lua_State* L) {
  const luaL_Reg functions[] = {
      {"encryptCBC", luart::Function<CipherFunction<EncryptCBC>>},
      {"decryptCBC", luart::Function<CipherFunction<DecryptCBC>>},
      {nullptr, nullptr},
  };
  luaL_newlib(L, functions);
  return 1;
}

}  // namespace

Result<std::string> EncryptCBC(std::string_view key, std::string_view plaintext) {
  auto cipher = Cipher(key);
  if (!cipher) return Fail(cipher.error());
  // Ranges from 1 to 16, never 0: 17 bytes get 15 more, while 16 bytes get a full extra block, so
  // there is always a padding byte to read back.
  const size_t pad = kBlock - plaintext.size() % kBlock;
  std::string out(kBlock, '\0');
  out.append(plaintext);
  out.append(pad, static_cast<char>(pad));
  auto* bytes = reinterpret_cast<unsigned char*>(out.data());
  if (Error err = ids::SecureRandom(bytes, kBlock)) return Fail(err);
  // The first 16 bytes of the buffer stay as the plain IV; only what follows them is encrypted.
  if (Error err = Run(*cipher, true, key, bytes, bytes + kBlock, out.size() - kBlock, bytes + kBlock)) return Fail(err);
  return out;
}

Result<std::string> DecryptCBC(std::string_view key, std::string_view data) {
  auto cipher = Cipher(key);
  if (!cipher) return Fail(cipher.error());
  // Checks the interface leaves open, so that nothing is read outside the data: the IV and at least
  // one whole block, only whole blocks, and padding no longer than what was decrypted.
  if (data.size() < 2 * kBlock) return Fail(errors::New("crypto/aes: ciphertext too short"));
  if (data.size() % kBlock != 0) return Fail(errors::New("crypto/aes: ciphertext is not a multiple of the block size"));
  std::string out(data.substr(kBlock));
  auto* bytes = reinterpret_cast<unsigned char*>(out.data());
  const auto* iv = reinterpret_cast<const unsigned char*>(data.data());
  if (Error err = Run(*cipher, false, key, iv, bytes, out.size(), bytes)) return Fail(err);
  // The cast keeps bytes above 127 positive where char is signed; otherwise 200 would turn into a
  // huge size.
  const size_t pad = static_cast<unsigned char>(out.back());
  if (pad > out.size()) return Fail(errors::New("crypto/aes: invalid padding"));
  out.resize(out.size() - pad);
  return out;
}

Error Open(lua_State* L) { return luart::OpenModule(L, "crypto/aes", OpenAES); }

}  // namespace vexmor::actions::lua::crypto::aes
