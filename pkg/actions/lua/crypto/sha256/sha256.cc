/*
 * Exposes a one-shot SHA-256 to Lua scripts: the argument is hashed straight from Lua's own string
 * memory and the raw 32 bytes are returned as a new string.
 */
#include "pkg/actions/lua/crypto/sha256/sha256.h"

#include <openssl/evp.h>

#include "platform/luart/protect.h"

namespace vexmor::actions::lua::crypto::sha256 {
namespace {

Result<int> DigestFunction(lua_State* L) {
  size_t len = 0;
  const char* data = luaL_checklstring(L, 1, &len);
  // Sized for the largest digest OpenSSL supports; digest_len says how much of it was filled.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  if (EVP_Digest(data, len, digest, &digest_len, EVP_sha256(), nullptr) != 1) {
    return Fail(errors::New("crypto/sha256: digest failed"));
  }
  lua_pushlstring(L, reinterpret_cast<const char*>(digest), digest_len);  // owns nothing: may raise
  return 1;
}

int OpenSHA256(lua_State* L) {
  const luaL_Reg functions[] = {{"digest", luart::Function<DigestFunction>}, {nullptr, nullptr}};
  luaL_newlib(L, functions);
  return 1;
}

}  // namespace

Error Open(lua_State* L) { return luart::OpenModule(L, "crypto/sha256", OpenSHA256); }

}  // namespace vexmor::actions::lua::crypto::sha256
