/*
 * Lets Lua scripts turn a Z85 text into a UUID and the prefix before it. The script function takes
 * the string, DecodeUUID splits and decodes it using a lookup table built at compile time, and the
 * two resulting strings are pushed back under protection.
 */
#include "pkg/actions/lua/encoding/z85enc/z85enc.h"

#include <array>
#include <cstdint>

#include "pkg/actions/lua/encoding/hex/hex.h"
#include "pkg/actions/lua/uuid/uuid.h"
#include "platform/luart/protect.h"

namespace vexmor::actions::lua::encoding::z85enc {
namespace {

// Z85 writes four bytes as five characters, so the 16 bytes of a UUID take 20.
constexpr size_t kEncodedUUIDSize = 20;

constexpr std::array<uint8_t, 256> kValues = [] {
  constexpr char kAlphabet[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";
  std::array<uint8_t, 256> values{};
  // Symbol values run from 0 to 84, so 0xFF can mark bytes outside the alphabet; a zero would look
  // like the symbol '0'.
  values.fill(0xFF);
  for (int i = 0; i < 85; i++) values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<uint8_t>(i);
  return values;
}();

Result<int> DecodeUUIDFunction(lua_State* L) {
  size_t len = 0;
  const char* text = luaL_checklstring(L, 1, &len);
  auto decoded = DecodeUUID(std::string_view(text, len));
  if (!decoded) return Fail(decoded.error());
  // Pushing a string can raise a Lua memory error, so both pushes run inside the protected call
  // while decoded stays owned out here.
  Error err = luart::Protected(L, 0, 2, [&](lua_State* S) {
    lua_pushlstring(S, decoded->uuid.data(), decoded->uuid.size());
    lua_pushlstring(S, decoded->prefix.data(), decoded->prefix.size());
    return 2;
  });
  if (err) return Fail(err);
  return 2;
}

int OpenZ85(lua_State* L) {
  const luaL_Reg functions[] = {{"decode_uuid", luart::Function<DecodeUUIDFunction>}, {nullptr, nullptr}};
  luaL_newlib(L, functions);
  return 1;
}

}  // namespace

Result<DecodedUUID> DecodeUUID(std::string_view text) {
  DecodedUUID out;
  if (text.size() > kEncodedUUIDSize) {
    out.prefix = text.substr(0, text.size() - kEncodedUUIDSize);
    text.remove_prefix(out.prefix.size());
  }
  // Checked after the prefix is cut off, so only texts under 20 characters can fail: "Hello1" has
  // 6. An empty text passes and decodes no group.
  if (text.size() % 5 != 0) return Fail(errors::New("z85: wrongly aligned input data"));
  // At most 20 characters remain here, so the four bytes of each group fit the 16.
  uuid::Bytes bytes{};
  for (size_t group = 0; group * 5 < text.size(); group++) {
    uint32_t v = 0;  // five symbols can exceed 32 bits; like the reference coder, the value wraps
    for (size_t j = 0; j < 5; j++) {
      const unsigned char c = static_cast<unsigned char>(text[group * 5 + j]);
      if (kValues[c] == 0xFF) return Fail(errors::New("z85: invalid input byte: " + hex::RuneText(c)));
      v = v * 85 + kValues[c];
    }
    // The highest byte goes first: "Hello" gives 86 4f d2 6f.
    for (size_t k = 0; k < 4; k++) bytes[group * 4 + k] = static_cast<unsigned char>(v >> (24 - 8 * k));
  }
  out.uuid = uuid::Format(bytes);
  return out;
}

Error Open(lua_State* L) { return luart::OpenModule(L, "encoding/z85enc", OpenZ85); }

}  // namespace vexmor::actions::lua::encoding::z85enc
