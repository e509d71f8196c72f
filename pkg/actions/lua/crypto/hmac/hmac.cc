/*
 * Offers HMAC signing to Lua scripts as two functions that share one template, instantiated once
 * per hash. Arguments are read from the Lua stack, OpenSSL computes the code into a stack buffer,
 * and the raw bytes go back as a Lua string.
 */
#include "pkg/actions/lua/crypto/hmac/hmac.h"

#include <climits>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "platform/luart/protect.h"

namespace vexmor::actions::lua::crypto::hmac {
namespace {

// Both functions take the message first and the key second.
template <const EVP_MD* (*Hash)()>
Result<int> Encode(lua_State* L) {
  size_t message_len = 0, key_len = 0;
  const char* message = luaL_checklstring(L, 1, &message_len);
  const char* key = luaL_checklstring(L, 2, &key_len);
  // OpenSSL takes the key length as an int, so a longer key would be cut by the cast below; the
  // message length is a size_t and needs no such limit.
  if (key_len > INT_MAX) return Fail(errors::New("crypto/hmac: key too long"));
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  if (::HMAC(Hash(), key, static_cast<int>(key_len), reinterpret_cast<const unsigned char*>(message), message_len, mac,
             &mac_len) == nullptr) {
    return Fail(errors::New("crypto/hmac: signing failed"));
  }
  lua_pushlstring(L, reinterpret_cast<const char*>(mac), mac_len);  // owns nothing: may raise
  return 1;
}

int OpenHMAC(lua_State* L) {
  const luaL_Reg functions[] = {
      {"sign_sha256", luart::Function<Encode<EVP_sha256>>},
      {"sign_sha1", luart::Function<Encode<EVP_sha1>>},
      {nullptr, nullptr},
  };
  luaL_newlib(L, functions);
  return 1;
}

}  // namespace

Error Open(lua_State* L) { return luart::OpenModule(L, "crypto/hmac", OpenHMAC); }

}  // namespace vexmor::actions::lua::crypto::hmac
