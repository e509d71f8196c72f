/*
 * Runs Lua scripts that compare HMAC and SHA-256 results with known values. The modules return raw
 * bytes, so the scripts pass them through the hex module before comparing. The SHA-256 module is
 * covered here too.
 */
#include "pkg/actions/lua/crypto/hmac/hmac.h"

#include "pkg/actions/lua/sandbox_test_util.h"

namespace vexmor::actions::lua::crypto::hmac {
namespace {

using HMACTest = ModuleTest;

// The doubled backslashes leave Lua the escapes \0 and \255, so that message is two bytes, one of
// them zero, and shows that lengths are not taken from a terminator. Its 100-byte key exceeds
// SHA-1's 64-byte block. The last two entries expect argument errors instead of results.
TEST_F(HMACTest, RawMACsAndDigestsMatchPython) {
  // Expected values from Python's hmac and hashlib.
  ExpectScripts(
      "local M, D, H = require('crypto/hmac'), require('crypto/sha256'), require('encoding/hex')",
      {
          // Message first, key second; the result is raw, 32 bytes.
          {"local m = M.sign_sha256('abc', '') assert(#m == 32 and "
           "H.encode(m) == 'fd7adb152c05ef80dccf50a1fa4c05d5a3ec6da95575fc312ae7c5d091836351')",
           ""},
          {"assert(H.encode(M.sign_sha256('The quick brown fox jumps over the lazy dog', 'key')) == "
           "'f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8')",
           ""},
          {"assert(H.encode(M.sign_sha1('The quick brown fox jumps over the lazy dog', 'key')) == "
           "'de7c9b85b8b78aa6bc8a7a36f70a90701c9db4d9')",
           ""},
          // A key longer than the hash's block is hashed first.
          {"assert(H.encode(M.sign_sha1('\\0\\255', ('k'):rep(100))) == 'de96c6b1569796eb2be9060fd3deff2bce6985bf')",
           ""},
          {"assert(H.encode(D.digest('')) == 'e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855')", ""},
          {"assert(H.encode(D.digest('abc')) == 'ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad')",
           ""},
          {"M.sign_sha256('abc')", "t:1: bad argument #2 to 'sign_sha256' (string expected, got no value)"},
          {"D.digest(nil)", "t:1: bad argument #1 to 'digest' (string expected, got nil)"},
      });
}

}  // namespace
}  // namespace vexmor::actions::lua::crypto::hmac
