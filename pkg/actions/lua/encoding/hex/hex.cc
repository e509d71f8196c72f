/*
 * Turns bytes into lowercase hexadecimal text and back, for Lua scripts and for C++ callers. The
 * Lua functions check their argument, call Encode or Decode and push the result, or pass on the
 * error. RuneText words the bad byte in decoding errors.
 */
#include "pkg/actions/lua/encoding/hex/hex.h"

#include <fmt/format.h>

#include "pkg/actions/lua/util/push.h"
#include "platform/luart/protect.h"
#include "platform/luart/state.h"

namespace vexmor::actions::lua::encoding::hex {
namespace {

constexpr char kDigits[] = "0123456789abcdef";

int Value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Error InvalidByte(char c) {
  return errors::New("encoding/hex: invalid byte: " + RuneText(static_cast<unsigned char>(c)));
}

Result<int> EncodeFunction(lua_State* L) {
  size_t len = 0;
  const char* bytes = luaL_checklstring(L, 1, &len);
  // The text is twice as long as the input. Halving the headroom avoids an overflow, and the
  // refusal comes before anything is allocated for the result.
  if (len > luart::State::Of(L).memory_headroom() / 2) return Fail(errors::New("not enough memory"));
  return util::DeepPush(L, Encode(std::string_view(bytes, len)));
}

Result<int> DecodeFunction(lua_State* L) {
  size_t len = 0;
  const char* text = luaL_checklstring(L, 1, &len);
  auto bytes = Decode(std::string_view(text, len));
  if (!bytes) return Fail(bytes.error());
  return util::DeepPush(L, *bytes);
}

int OpenHex(lua_State* L) {
  const luaL_Reg functions[] = {
      {"encode", luart::Function<EncodeFunction>},
      {"decode", luart::Function<DecodeFunction>},
      {nullptr, nullptr},
  };
  luaL_newlib(L, functions);
  return 1;
}

}  // namespace

std::string Encode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

Result<std::string> Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 2);
  // i stands on the second digit of a pair and i - 1 on the first, so a lone last digit never
  // enters the loop.
  size_t i = 1;
  for (; i < text.size(); i += 2) {
    const int hi = Value(text[i - 1]), lo = Value(text[i]);
    if (hi < 0) return Fail(InvalidByte(text[i - 1]));
    if (lo < 0) return Fail(InvalidByte(text[i]));
    out += static_cast<char>(hi << 4 | lo);
  }
  // After the loop i - 1 is the index of the unpaired character. It is checked first: "abx"
  // reports the "x", "abc" the odd length.
  if (text.size() % 2 == 1) {
    if (Value(text[i - 1]) < 0) return Fail(InvalidByte(text[i - 1]));
    return Fail(errors::New("encoding/hex: odd length hex string"));
  }
  return out;
}

std::string RuneText(unsigned char byte) {
  // The byte stands for the character of the same number; Latin-1's controls, its no-break space
  // and its soft hyphen have no printable form.
  const bool printable = (byte >= 0x20 && byte < 0x7F) || (byte > 0xA0 && byte != 0xAD);
  if (!printable) return fmt::format("U+{:04X}", byte);
  std::string glyph;
  if (byte < 0x80) {
    glyph = static_cast<char>(byte);
  } else {
    // Writes the two-byte UTF-8 form: 0xE9 becomes 0xC3 (0xC0 with the top two bits, 3) and 0xA9
    // (0x80 with the low six, 0x29).
    glyph += static_cast<char>(0xC0 | byte >> 6);
    glyph += static_cast<char>(0x80 | (byte & 0x3F));
  }
  return fmt::format("U+{:04X} '{}'", byte, glyph);
}

Error Open(lua_State* L) { return luart::OpenModule(L, "encoding/hex", OpenHex); }

}  // namespace vexmor::actions::lua::encoding::hex
