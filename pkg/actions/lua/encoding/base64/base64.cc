/*
 * Converts between bytes and base64 text and offers both directions to Lua in two alphabets. Each
 * Lua function is a template instance that fixes the alphabet, reads its string argument, calls
 * the shared Encode or Decode and pushes the result. Decoding goes quantum by quantum:
 * DecodeQuantum appends up to three bytes and returns where the next one starts, and its first
 * error ends the whole decode.
 */
#include "pkg/actions/lua/encoding/base64/base64.h"

#include <array>
#include <cstdint>

#include "pkg/actions/lua/util/push.h"
#include "platform/luart/protect.h"
#include "platform/luart/state.h"

namespace vexmor::actions::lua::encoding::base64 {
namespace {

// The reverse table is filled at compile time from the 64 symbols, so a lookup costs one index. A
// padded codec both writes "=" and demands it when decoding.
struct Codec {
  const char* symbols;
  bool padded;
  std::array<uint8_t, 256> values{};  // 0xFF for bytes outside the alphabet

  constexpr Codec(const char* s, bool p) : symbols(s), padded(p) {
    values.fill(0xFF);
    for (int i = 0; i < 64; i++) values[static_cast<unsigned char>(s[i])] = static_cast<uint8_t>(i);
  }
};

constexpr Codec kStandard("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", true);
constexpr Codec kURL("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", false);

const Codec& CodecOf(Alphabet a) { return a == Alphabet::kStandard ? kStandard : kURL; }

Error Corrupt(size_t offset) { return errors::New("illegal base64 data at input byte " + std::to_string(offset)); }

bool IsNewline(char c) { return c == '\n' || c == '\r'; }

// Decodes the quantum of up to four symbols that starts at src[si] (line breaks skipped), appending
// its bytes to out. Returns the position after it.
Result<size_t> DecodeQuantum(const Codec& codec, std::string_view src, size_t si, std::string& out) {
  uint8_t symbols[4] = {};
  size_t count = 4;
  for (size_t j = 0; j < 4;) {
    if (si == src.size()) {
      if (j == 0) return si;
      // One symbol holds only 6 bits and cannot make a byte. The offset goes back over the symbols
      // read: "QQ" in the padded alphabet ends at si 2 with j 2 and reports byte 0.
      if (j == 1 || codec.padded) return Fail(Corrupt(si - j));
      count = j;
      break;
    }
    const char in = src[si++];
    if (const uint8_t v = codec.values[static_cast<unsigned char>(in)]; v != 0xFF) {
      symbols[j++] = v;
      continue;
    }
    if (IsNewline(in)) continue;
    // Padding may stand only for the third or fourth symbol; si has already moved on, so the bad
    // byte is at si - 1.
    if (!codec.padded || in != '=' || j < 2) return Fail(Corrupt(si - 1));
    if (j == 2) {  // a second "=" must follow, line breaks aside
      while (si < src.size() && IsNewline(src[si])) si++;
      if (si == src.size()) return Fail(Corrupt(src.size()));
      if (src[si] != '=') return Fail(Corrupt(si - 1));
      si++;
    }
    while (si < src.size() && IsNewline(src[si])) si++;
    if (si < src.size()) return Fail(Corrupt(si));  // nothing may follow the padding
    count = j;
    break;
  }
  // Missing symbols count as zero bits. For "YQ" the values 24 and 16 give 0x610000, whose top
  // byte is 0x61, "a"; count 2 stops the two bytes below it from being written.
  const uint32_t v = uint32_t{symbols[0]} << 18 | uint32_t{symbols[1]} << 12 | uint32_t{symbols[2]} << 6 | symbols[3];
  out += static_cast<char>(v >> 16);
  if (count >= 3) out += static_cast<char>(v >> 8);
  if (count == 4) out += static_cast<char>(v);
  return si;
}

template <Alphabet A>
Result<int> EncodeFunction(lua_State* L) {
  size_t len = 0;
  const char* bytes = luaL_checklstring(L, 1, &len);
  // Four symbols come out for every three bytes. Dividing both sides instead of multiplying the
  // length keeps the comparison from overflowing, and it is made before the text is built.
  if (len / 3 > luart::State::Of(L).memory_headroom() / 4) return Fail(errors::New("not enough memory"));
  return util::DeepPush(L, Encode(std::string_view(bytes, len), A));
}

template <Alphabet A>
Result<int> DecodeFunction(lua_State* L) {
  size_t len = 0;
  const char* text = luaL_checklstring(L, 1, &len);
  auto bytes = Decode(std::string_view(text, len), A);
  if (!bytes) return Fail(bytes.error());
  return util::DeepPush(L, *bytes);
}

int OpenBase64(lua_State* L) {
  const luaL_Reg functions[] = {
      {"encode", luart::Function<EncodeFunction<Alphabet::kStandard>>},
      {"decode", luart::Function<DecodeFunction<Alphabet::kStandard>>},
      {"url_encode", luart::Function<EncodeFunction<Alphabet::kURL>>},
      {"url_decode", luart::Function<DecodeFunction<Alphabet::kURL>>},
      {nullptr, nullptr},
  };
  luaL_newlib(L, functions);
  return 1;
}

}  // namespace

std::string Encode(std::string_view bytes, Alphabet alphabet) {
  const Codec& codec = CodecOf(alphabet);
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  const auto byte = [&](size_t i) { return uint32_t{static_cast<unsigned char>(bytes[i])}; };
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    for (int shift : {18, 12, 6, 0}) out += codec.symbols[(v >> shift) & 63];
  }
  // One leftover byte gives two symbols, two give three; padding, where used, fills up to four.
  // "a" becomes "YQ==" or "YQ".
  if (const size_t rest = bytes.size() - i; rest > 0) {
    const uint32_t v = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
    out += codec.symbols[(v >> 18) & 63];
    out += codec.symbols[(v >> 12) & 63];
    if (rest == 2) out += codec.symbols[(v >> 6) & 63];
    if (codec.padded) out.append(3 - rest, '=');
  }
  return out;
}

Result<std::string> Decode(std::string_view text, Alphabet alphabet) {
  const Codec& codec = CodecOf(alphabet);
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  for (size_t si = 0; si < text.size();) {
    // Line breaks at the very end make a quantum without symbols, which adds nothing and returns
    // the end of the text, so the loop stops.
    auto next = DecodeQuantum(codec, text, si, out);
    if (!next) return Fail(next.error());
    si = *next;
  }
  return out;
}

Error Open(lua_State* L) { return luart::OpenModule(L, "encoding/base64", OpenBase64); }

}  // namespace vexmor::actions::lua::encoding::base64
