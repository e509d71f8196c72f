/*
 * Tests the AES module at three levels: through Lua scripts, through direct C++ calls with chosen
 * final bytes, and against the openssl command line. The scripts check lengths, round trips and
 * error texts, while the direct calls build ciphertexts that the encryptor would not produce by
 * itself. The last test needs the openssl program and is skipped without it.
 */
#include "pkg/actions/lua/crypto/aes/aes.h"

#include <cstdio>
#include <fstream>
#include <sstream>

#include "pkg/actions/lua/encoding/hex/hex.h"
#include "pkg/actions/lua/sandbox_test_util.h"
#include "test/peer/peer.h"

namespace vexmor::actions::lua::crypto::aes {
namespace {

using AESTest = ModuleTest;

// Each entry pairs a script with the error it should raise, empty when its asserts should pass.
// The lengths include the IV: an empty text gives 16 + 16 = 32 bytes, and both 16 and 17 bytes of
// text give 16 + 32 = 48.
TEST_F(AESTest, Functions) {
  ExpectScripts(
      "local A, K = require('crypto/aes'), ('k'):rep(16)",
      {
          {"local c = A.encryptCBC(K, '') assert(#c == 32 and A.decryptCBC(K, c) == '')", ""},
          {"local c = A.encryptCBC(K, ('x'):rep(16)) assert(#c == 48 and A.decryptCBC(K, c) == ('x'):rep(16))", ""},
          {"local c = A.encryptCBC(K, ('x'):rep(17)) assert(#c == 48)", ""},
          // A fresh IV every time, and both decrypt.
          {"local a, b = A.encryptCBC(K, 'same'), A.encryptCBC(K, 'same') "
           "assert(a:sub(1, 16) ~= b:sub(1, 16) and A.decryptCBC(K, a) == 'same' and A.decryptCBC(K, b) == 'same')",
           ""},
          {"for _, n in ipairs({24, 32}) do local k = ('k'):rep(n) "
           "assert(A.decryptCBC(k, A.encryptCBC(k, 'p')) == 'p') end",
           ""},
          {"A.encryptCBC(('k'):rep(20), 'x')", "t:1: crypto/aes: invalid key size 20"},
          {"A.decryptCBC('', ('x'):rep(32))", "t:1: crypto/aes: invalid key size 0"},
          {"A.decryptCBC(K, ('x'):rep(31))", "t:1: crypto/aes: ciphertext too short"},
          {"A.decryptCBC(K, ('x'):rep(40))", "t:1: crypto/aes: ciphertext is not a multiple of the block size"},
          {"A.encryptCBC(K)", "t:1: bad argument #2 to 'encryptCBC' (string expected, got no value)"},
      });
}

TEST_F(AESTest, PaddingIsTakenFromTheLastByteOnly) {
  // Plaintext blocks made with the raw cipher: the decryption keeps a last byte of 0, and refuses
  // a count longer than the data instead of reading before it.
  const std::string key(16, 'k');
  // Cutting off the encryptor's own padding block makes the chosen byte the last one decrypted, so
  // it is read as the padding count.
  auto with_last = [&](unsigned char last) {
    std::string block(16, 'a');
    block.back() = static_cast<char>(last);
    auto c = EncryptCBC(key, block);  // adds one block of padding 16 after it
    EXPECT_TRUE(c.has_value());
    return c->substr(0, 32);  // IV and the first block: the cipher's chain needs no more
  };
  // A count of 0 removes nothing, 3 leaves 13 bytes, 16 empties the block, and 17 exceeds the 16
  // bytes there are.
  EXPECT_EQ(*DecryptCBC(key, with_last(0)), std::string(15, 'a') + '\0');
  EXPECT_EQ(*DecryptCBC(key, with_last(3)), std::string(13, 'a'));
  EXPECT_EQ(*DecryptCBC(key, with_last(16)), "");
  EXPECT_EQ(DecryptCBC(key, with_last(17)).error().Message(), "crypto/aes: invalid padding");
}

// Runs openssl enc over input and returns its output; "" with a failure when it cannot run.
std::string OpenSSLEnc(const std::string& args, const std::string& input) {
  const std::string in = "aes_test_input.bin";
  // The temporary stream is closed at the end of this statement, so the input is on disk before
  // openssl opens it.
  std::ofstream(in, std::ios::binary) << input;
  // Standard error is merged into the output, so openssl's own message shows up when the exit
  // status check fails.
  FILE* p = ::popen(("openssl enc " + args + " -in " + in + " 2>&1").c_str(), "r");
  if (p == nullptr) return "";
  std::string out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  EXPECT_EQ(::pclose(p), 0) << out;
  std::remove(in.c_str());
  return out;
}

TEST_F(AESTest, InteroperatesWithOpenSSLEnc) {
  if (std::system("openssl version > /dev/null 2>&1") != 0)
    VEXMOR_SKIP_WITHOUT_PEER() << "openssl not found (scripts/install-deps)";
  for (const std::string& key : {std::string("0123456789abcdef"), std::string(24, '\x7f'), std::string(32, '\0')}) {
    const std::string bits = std::to_string(key.size() * 8);
    const std::string key_hex = encoding::hex::Encode(key);
    // Covers no data, part of a block, exactly one block, and several blocks with a partial last
    // one.
    for (size_t n : {0, 5, 16, 100}) {
      const std::string plaintext(n, static_cast<char>('A' + n % 26));
      auto ours = EncryptCBC(key, plaintext);
      ASSERT_TRUE(ours.has_value());
      const std::string iv_hex = encoding::hex::Encode(ours->substr(0, 16));
      // openssl checks and strips the padding itself here, so a match also confirms the padding
      // bytes that EncryptCBC wrote.
      EXPECT_EQ(OpenSSLEnc("-d -aes-" + bits + "-cbc -K " + key_hex + " -iv " + iv_hex, ours->substr(16)), plaintext);

      // Reusing our IV makes the encryption deterministic, so the two ciphertexts can be compared
      // byte for byte.
      const std::string theirs = OpenSSLEnc("-e -aes-" + bits + "-cbc -K " + key_hex + " -iv " + iv_hex, plaintext);
      EXPECT_EQ(theirs, ours->substr(16));
      EXPECT_EQ(*DecryptCBC(key, ours->substr(0, 16) + theirs), plaintext);
    }
  }
}

}  // namespace
}  // namespace vexmor::actions::lua::crypto::aes
