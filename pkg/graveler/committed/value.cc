/*
 * Encodes and decodes record values as two length-prefixed fields, identity then data. Decoding
 * runs one view through SplitField twice; each call reads a length, checks it against the bytes
 * left and moves the view past the field. The fields stay views into the input until both splits
 * succeed, and only then are copied out.
 */
#include <cstdint>

#include "pkg/graveler/committed/committed.h"

namespace vexmor::graveler::committed {
namespace {

constexpr size_t kMaxVarintLen64 = 10;

// A signed (zigzag) varint at the start of in. used is 0 when in ends inside the varint (the value
// then reads as 0); overflow is set when it does not fit in 64 bits.
struct SignedVarint {
  int64_t value = 0;
  size_t used = 0;
  bool overflow = false;
};

SignedVarint DecodeSignedVarint(std::string_view in) {
  uint64_t x = 0;
  unsigned shift = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    // An eleventh byte is an overflow, but input that ends after exactly ten continuation bytes
    // leaves the loop and counts as cut short.
    if (i == kMaxVarintLen64) return {.overflow = true};
    const auto b = static_cast<uint8_t>(in[i]);
    if (b < 0x80) {
      // Nine bytes carry 63 bits, so the tenth has room for one more.
      if (i == kMaxVarintLen64 - 1 && b > 1) return {.overflow = true};
      x |= uint64_t{b} << shift;
      const auto magnitude = static_cast<int64_t>(x >> 1);
      // Even x stands for x / 2 and odd x for the complement of x >> 1: 0x40 gives 32, and 3 gives
      // ~1, which is -2.
      return {.value = (x & 1) != 0 ? ~magnitude : magnitude, .used = i + 1};
    }
    x |= uint64_t{b & 0x7fu} << shift;
    shift += 7;
  }
  return {};
}

void PutSignedVarint(std::string& dst, int64_t v) {
  auto x = static_cast<uint64_t>(v) << 1;
  if (v < 0) x = ~x;
  while (x >= 0x80) {
    // The cast keeps the low eight bits. A length of 300 becomes 600 in zigzag form and is written
    // as 0xd8 0x04.
    dst.push_back(static_cast<char>(x | 0x80));
    x >>= 7;
  }
  dst.push_back(static_cast<char>(x));
}

// Splits one length-prefixed field off the front of in.
Error SplitField(std::string_view& in, std::string_view& field) {
  const SignedVarint len = DecodeSignedVarint(in);
  if (len.overflow) return errors::Wrap(ErrBadValueBytes, "read length");
  // A cut-short length has used and value both 0, so the field is empty and in does not move.
  const std::string_view rest = in.substr(len.used);
  // The sign is tested before the cast, since a negative length would turn into a huge unsigned
  // one and be reported as missing bytes.
  if (len.value > 0 && static_cast<uint64_t>(len.value) > rest.size()) {
    return errors::Wrapf(ErrBadValueBytes, "not enough bytes to read {} bytes", len.value);
  }
  if (len.value < 0) return errors::Wrapf(ErrBadValueBytes, "impossible negative length {}", len.value);
  field = rest.substr(0, static_cast<size_t>(len.value));
  in = rest.substr(field.size());
  return {};
}

}  // namespace

Result<graveler::Value> UnmarshalValue(std::string_view encoded) {
  graveler::Value value;
  if (Error err = UnmarshalValue(encoded, value)) return Fail(err);
  return value;
}

Error UnmarshalValue(std::string_view encoded, graveler::Value& value) {
  std::string_view identity;
  std::string_view data;
  if (Error err = SplitField(encoded, identity)) return errors::Wrap(err, "identity field");
  if (Error err = SplitField(encoded, data)) return errors::Wrap(err, "data field");
  value.Identity.assign(identity);
  value.Data.assign(data);
  return {};
}

void MarshalValue(std::string& dst, const graveler::Value& value) {
  auto put = [&dst](const std::string& field) {
    PutSignedVarint(dst, static_cast<int64_t>(field.size()));
    dst += field;
  };
  put(value.Identity);
  put(value.Data);
}

}  // namespace vexmor::graveler::committed
