/*
 * Fills 16 bytes from the secure random source, stamps the fixed bits and formats them as dashed
 * hex, which the Lua function pushes or whose error it returns.
 */
#include "pkg/actions/lua/uuid/uuid.h"

#include "pkg/actions/lua/encoding/hex/hex.h"
#include "pkg/actions/lua/util/push.h"
#include "platform/ids/ids.h"
#include "platform/luart/protect.h"

namespace vexmor::actions::lua::uuid {
namespace {

Result<int> NewFunction(lua_State* L) {
  auto id = NewRandom();
  if (!id) return Fail(id.error());
  return util::DeepPush(L, *id);
}

int OpenUUID(lua_State* L) {
  const luaL_Reg functions[] = {{"new", luart::Function<NewFunction>}, {nullptr, nullptr}};
  luaL_newlib(L, functions);
  return 1;
}

}  // namespace

std::string Format(const Bytes& bytes) {
  const std::string d =
      encoding::hex::Encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  // Two digits per byte make 32; cuts at 8, 12, 16 and 20 add four dashes, giving 36 characters.
  return d.substr(0, 8) + "-" + d.substr(8, 4) + "-" + d.substr(12, 4) + "-" + d.substr(16, 4) + "-" + d.substr(20);
}

Result<std::string> NewRandom() {
  Bytes bytes;
  if (Error err = ids::SecureRandom(bytes.data(), bytes.size())) return Fail(err);
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
  // The low six bits stay random: 0xFF becomes 0xBF, so the fourth group starts with 8, 9, a or b.
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // variant 10
  return Format(bytes);
}

Error Open(lua_State* L) { return luart::OpenModule(L, "uuid", OpenUUID); }

}  // namespace vexmor::actions::lua::uuid
