/*
 * Writes and reads the byte forms of page contents. The hybrid half stores small integers as runs,
 * each led by a varint header whose lowest bit tells a repeated value (0) from bit-packed groups
 * of eight (1). The PLAIN half stores typed values back to back: AppendPlain writes one at a time,
 * PlainValueSize tells how far to step over it, and PackBooleans turns the byte-wide booleans into
 * the bits that DecodePlain reads. Decoding compares lengths with the bytes left and reports a
 * mismatch as corruption. The functions share no state beyond their arguments.
 */
#include "platform/parquet/encoding.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include <fmt/format.h>

namespace vexmor::parquet {
namespace {

// Copies instead of casting the pointer, since a value may start at an unaligned address.
template <typename T>
T LoadLE(const char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);  // the format is little-endian, as is every host we build for
  return v;
}

template <typename T>
void StoreLE(T v, std::string* out) {
  char b[sizeof v];
  std::memcpy(b, &v, sizeof v);
  out->append(b, sizeof v);
}

// Runs of equal values from i, counted up to limit.
size_t RunLength(const std::vector<uint32_t>& v, size_t i, size_t limit) {
  size_t j = i;
  while (j < v.size() && j - i < limit && v[j] == v[i]) ++j;
  return j - i;
}

// The low seven bits go first, with the top bit set while more bytes follow: 300 becomes 0xAC
// 0x02.
void PutVarint(uint64_t v, std::string* out) {
  while (v >= 0x80) {
    out->push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out->push_back(static_cast<char>(v));
}

// Packs from the lowest bit up: 1, 0, 1 at width 1 gives the byte 0x05. Fewer than 8 bits are left
// over between values, so acc needs at most 7 + 32 bits. A value wider than bit_width would spill
// into its neighbour.
void BitPack(const uint32_t* values, size_t n, int bit_width, std::string* out) {
  uint64_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < n; ++i) {
    acc |= static_cast<uint64_t>(values[i]) << bits;
    bits += bit_width;
    while (bits >= 8) {
      out->push_back(static_cast<char>(acc & 0xff));
      acc >>= 8;
      bits -= 8;
    }
  }
  if (bits > 0) out->push_back(static_cast<char>(acc & 0xff));
}

}  // namespace

int BitWidth(uint32_t max_value) { return max_value == 0 ? 0 : std::bit_width(max_value); }

Error DecodeHybrid(std::string_view data, int bit_width, size_t count, uint32_t max_value, std::vector<uint32_t>* out) {
  if (bit_width < 0 || bit_width > 32) return Corrupt(fmt::format("bit width {}", bit_width));
  out->clear();
  // At width zero the one possible value is 0, so no bytes are read, not even a run header.
  if (bit_width == 0) {
    out->assign(count, 0);
    return {};
  }
  out->reserve(count);
  const size_t value_bytes = (bit_width + 7) / 8;
  // Built in 64 bits because width 32 would shift a 32-bit one by its full width.
  const uint64_t mask = (uint64_t{1} << bit_width) - 1;
  size_t pos = 0;
  while (out->size() < count) {
    uint64_t header = 0;
    for (int shift = 0;; shift += 7) {
      // A header takes five bytes at most (shifts 0 to 28), which keeps values * bit_width far
      // below the 64-bit limit.
      if (shift > 28 || pos >= data.size()) return Corrupt("truncated run header");
      auto b = static_cast<uint8_t>(data[pos++]);
      header |= static_cast<uint64_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) break;
    }
    size_t need = count - out->size();
    if (header & 1) {
      // Bit-packed groups of eight; the last group of a page may be cut short by its writer.
      uint64_t values = (header >> 1) * 8;
      if (values == 0) return Corrupt("empty bit-packed run");
      uint64_t bytes = (values * bit_width + 7) / 8;
      size_t avail = std::min<uint64_t>(bytes, data.size() - pos);
      // The smallest of what the run holds, what is still needed and what the bytes present can
      // fill. With 3 bytes left at width 5, 24 / 5 allows 4 values.
      size_t n = std::min<uint64_t>(std::min<uint64_t>(values, need), avail * 8 / bit_width);
      if (n == 0) return Corrupt("truncated bit-packed run");
      uint64_t acc = 0;
      int bits = 0;
      size_t p = pos;
      for (size_t i = 0; i < n; ++i) {
        while (bits < bit_width) {
          acc |= static_cast<uint64_t>(static_cast<uint8_t>(data[p++])) << bits;
          bits += 8;
        }
        auto v = static_cast<uint32_t>(acc & mask);
        if (v > max_value) return Corrupt(fmt::format("value {} above {}", v, max_value));
        out->push_back(v);
        acc >>= bit_width;
        bits -= bit_width;
      }
      // Moves past the whole run rather than to p, since values beyond count are not unpacked.
      pos += avail;
    } else {
      uint64_t run = header >> 1;
      if (run == 0) return Corrupt("empty run");
      if (data.size() - pos < value_bytes) return Corrupt("truncated run value");
      uint32_t v = 0;
      for (size_t i = 0; i < value_bytes; ++i)
        v |= static_cast<uint32_t>(static_cast<uint8_t>(data[pos + i])) << (8 * i);
      pos += value_bytes;
      if (v > max_value) return Corrupt(fmt::format("value {} above {}", v, max_value));
      // A run may claim more repeats than are needed; the cut keeps out at count.
      out->insert(out->end(), std::min<uint64_t>(run, need), v);
    }
  }
  return {};
}

void EncodeHybrid(const std::vector<uint32_t>& values, int bit_width, std::string* out) {
  const size_t value_bytes = (bit_width + 7) / 8;
  size_t i = 0;
  while (i < values.size()) {
    size_t run = RunLength(values, i, SIZE_MAX);
    // 1000 twos at width 2 become the header 2000 (0xD0 0x0F) and the byte 0x02.
    if (run >= 8) {
      PutVarint(static_cast<uint64_t>(run) << 1, out);
      for (size_t b = 0; b < value_bytes; ++b) out->push_back(static_cast<char>((values[i] >> (8 * b)) & 0xff));
      i += run;
      continue;
    }
    // Literal values up to where a long run starts on a group boundary; the last group is padded.
    size_t j = i;
    while (j < values.size() && !((j - i) % 8 == 0 && j > i && RunLength(values, j, 8) >= 8)) ++j;
    // The scan stops on a multiple of eight or at the end of values, so padding comes only after
    // the last value, where the decoder's count drops it. For 1, 0, 1 this is one group with
    // header 3.
    size_t groups = (j - i + 7) / 8;
    std::vector<uint32_t> padded(values.begin() + i, values.begin() + j);
    padded.resize(groups * 8, 0);
    PutVarint((static_cast<uint64_t>(groups) << 1) | 1, out);
    BitPack(padded.data(), padded.size(), bit_width, out);
    i = j;
  }
}

Error DecodePlain(PhysicalType type, int32_t type_length, std::string_view data, size_t count, std::vector<Value>* out,
                  size_t* used) {
  size_t pos = 0;
  auto fixed = [&](size_t width, auto load) -> Error {
    // Dividing avoids the overflow that count * width could have, and the check comes before out
    // grows.
    if (count > data.size() / width) return Corrupt("plain values longer than the page");
    for (size_t i = 0; i < count; ++i, pos += width) out->push_back(Value{load(data.data() + pos)});
    return {};
  };
  Error err;
  switch (type) {
    case PhysicalType::kBoolean:
      if (count > data.size() * 8) return Corrupt("plain booleans longer than the page");
      for (size_t i = 0; i < count; ++i)
        out->push_back(Value{((static_cast<uint8_t>(data[i / 8]) >> (i % 8)) & 1) != 0});
      pos = (count + 7) / 8;
      break;
    case PhysicalType::kInt32: err = fixed(4, [](const char* p) { return LoadLE<int32_t>(p); }); break;
    case PhysicalType::kInt64: err = fixed(8, [](const char* p) { return LoadLE<int64_t>(p); }); break;
    case PhysicalType::kFloat: err = fixed(4, [](const char* p) { return LoadLE<float>(p); }); break;
    case PhysicalType::kDouble: err = fixed(8, [](const char* p) { return LoadLE<double>(p); }); break;
    case PhysicalType::kInt96: err = fixed(12, [](const char* p) { return std::string(p, 12); }); break;
    case PhysicalType::kFixedLenByteArray:
      if (type_length <= 0) return Corrupt("fixed length below one");
      err = fixed(type_length, [&](const char* p) { return std::string(p, type_length); });
      break;
    case PhysicalType::kByteArray:
      if (count > data.size() / 4) return Corrupt("plain byte arrays longer than the page");
      for (size_t i = 0; i < count; ++i) {
        // The check on count covers the length prefixes alone, so the bytes left are compared
        // again for each value.
        if (data.size() - pos < 4) return Corrupt("truncated byte array length");
        auto n = LoadLE<uint32_t>(data.data() + pos);
        pos += 4;
        if (n > data.size() - pos) return Corrupt("byte array longer than the page");
        out->push_back(Value{std::string(data.substr(pos, n))});
        pos += n;
      }
      break;
  }
  // On failure *used is untouched, while out may keep byte arrays decoded before the bad one.
  if (err) return err;
  *used = pos;
  return {};
}

void AppendPlain(PhysicalType type, const Value& v, std::string* out) {
  switch (type) {
    case PhysicalType::kBoolean: out->push_back(*v.As<bool>() ? 1 : 0); return;
    case PhysicalType::kInt32: StoreLE(*v.As<int32_t>(), out); return;
    case PhysicalType::kInt64: StoreLE(*v.As<int64_t>(), out); return;
    case PhysicalType::kFloat: StoreLE(*v.As<float>(), out); return;
    case PhysicalType::kDouble: StoreLE(*v.As<double>(), out); return;
    case PhysicalType::kByteArray: {
      const auto& s = *v.As<std::string>();
      StoreLE(static_cast<uint32_t>(s.size()), out);
      out->append(s);
      return;
    }
    case PhysicalType::kInt96:
    // No length is written here, so the string must already have the column's fixed width.
    case PhysicalType::kFixedLenByteArray: out->append(*v.As<std::string>()); return;
  }
}

size_t PlainValueSize(PhysicalType type, int32_t type_length, std::string_view data) {
  switch (type) {
    case PhysicalType::kBoolean: return 1;
    case PhysicalType::kInt32:
    case PhysicalType::kFloat: return 4;
    case PhysicalType::kInt64:
    case PhysicalType::kDouble: return 8;
    case PhysicalType::kInt96: return 12;
    case PhysicalType::kFixedLenByteArray: return static_cast<size_t>(type_length);
    // Data must start at a whole value, as the length is read straight from its first four bytes.
    case PhysicalType::kByteArray: return 4 + LoadLE<uint32_t>(data.data());
  }
  return 0;
}

// Bits start in a fresh byte after what out already holds: the bytes 1, 0, 1 append 0x05.
void PackBooleans(std::string_view bytes, std::string* out) {
  size_t at = out->size();
  out->resize(at + (bytes.size() + 7) / 8, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] != 0) (*out)[at + i / 8] = static_cast<char>((*out)[at + i / 8] | (1 << (i % 8)));
  }
}

}  // namespace vexmor::parquet
