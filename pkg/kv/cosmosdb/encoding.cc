/*
 * Packs five bytes into forty bits and writes them as eight characters, and reads such text back
 * with checks on its form. Encoding takes any input, while decoding stops at the first fault and
 * returns its offset in the text. Document ids take the same path: a key goes through an identity
 * writer, and the digest that comes out is encoded as text.
 */
#include "pkg/kv/cosmosdb/encoding.h"

#include "pkg/ident/ident.h"

namespace vexmor::kv::cosmosdb {

namespace {

constexpr std::string_view kAlphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUV";

// Lower-case letters and "=" give -1 too, so padding among the digits is refused.
int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'V') return c - 'A' + 10;
  return -1;
}

Error Illegal(size_t at) { return errors::Errorf("illegal base32 data at input byte {}", at); }

}  // namespace

std::string EncodeB32(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 4) / 5 * 8);
  for (size_t i = 0; i < bytes.size(); i += 5) {
    const size_t n = std::min<size_t>(5, bytes.size() - i);
    uint64_t block = 0;
    for (size_t j = 0; j < 5; ++j) {
      // Missing bytes count as zeros, so the shifts below suit every length: "p" (0x70) gives
      // 01110 and 00000, hence "E0======".
      block = (block << 8) | (j < n ? static_cast<unsigned char>(bytes[i + j]) : 0u);
    }
    // Characters that carry bits of the n bytes: ceil(n * 8 / 5); the rest of the eight is padding.
    const size_t digits = (n * 8 + 4) / 5;
    for (size_t k = 0; k < 8; ++k) {
      out.push_back(k < digits ? kAlphabet[(block >> (35 - 5 * k)) & 31] : '=');
    }
  }
  return out;
}

Result<std::string> DecodeB32(std::string_view text) {
  // Points at the start of the incomplete group: ten characters give 8.
  if (text.size() % 8 != 0) return Fail(Illegal(text.size() / 8 * 8));
  std::string out;
  out.reserve(text.size() / 8 * 5);
  for (size_t i = 0; i < text.size(); i += 8) {
    const std::string_view group = text.substr(i, 8);
    size_t digits = group.find('=');
    if (digits == std::string_view::npos) digits = 8;
    // Padding only at the end of the text, and only in the lengths that whole bytes leave.
    if (digits < 8 && i + 8 != text.size()) return Fail(Illegal(i + digits));
    // One to four bytes leave 2, 4, 5 or 7 digits.
    if (digits != 8 && digits != 7 && digits != 5 && digits != 4 && digits != 2) return Fail(Illegal(i + digits));
    uint64_t block = 0;
    for (size_t k = 0; k < 8; ++k) {
      int v = 0;
      if (k < digits) {
        v = DigitValue(group[k]);
        if (v < 0) return Fail(Illegal(i + k));
      } else if (group[k] != '=') {
        return Fail(Illegal(i + k));
      }
      block = (block << 5) | static_cast<uint64_t>(v);
    }
    const size_t n = digits * 5 / 8;
    // The cast keeps the low eight bits of each shift.
    for (size_t j = 0; j < n; ++j) out.push_back(static_cast<char>(block >> (32 - 8 * j)));
  }
  return out;
}

std::string hashID(std::string_view key) {
  ident::AddressWriter w(ident::NewSHA256());
  w.MarshalBytes(key);
  return EncodeB32(w.Identity());
}

}  // namespace vexmor::kv::cosmosdb
