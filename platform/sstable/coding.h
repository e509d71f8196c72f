#pragma once
// Little-endian fixed-width integers and base-128 varints as the table layout stores them. Every
// decoder is bounded by its input and reports how many bytes it used, 0 for a varint that is cut off
// or too long, so callers turn bad bytes into corruption errors instead of reading past the end.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace vexmor::sstable {

inline uint32_t DecodeFixed32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);  // little-endian host; the layout is little-endian
  return v;
}

inline uint64_t DecodeFixed64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline void PutFixed32(std::string& dst, uint32_t v) { dst.append(reinterpret_cast<const char*>(&v), 4); }
inline void PutFixed64(std::string& dst, uint64_t v) { dst.append(reinterpret_cast<const char*>(&v), 8); }
void PutVarint64(std::string& dst, uint64_t v);

// Decodes a varint of at most max_bytes bytes from [p, limit). Returns the bytes used, or 0 when the
// varint is cut off, longer than max_bytes, or overflows 64 bits.
size_t DecodeVarint(const char* p, const char* limit, size_t max_bytes, uint64_t* value);

inline size_t DecodeVarint64(std::string_view in, uint64_t* value) {
  return DecodeVarint(in.data(), in.data() + in.size(), 10, value);
}

// A 32-bit varint (at most 5 bytes) whose value must fit in 32 bits. The one-byte case is inlined
// because block entries are almost always made of one-byte lengths.
inline size_t DecodeVarint32(const char* p, const char* limit, uint32_t* value) {
  if (p < limit && (static_cast<uint8_t>(*p) & 0x80) == 0) {
    *value = static_cast<uint8_t>(*p);
    return 1;
  }
  uint64_t v = 0;
  size_t n = DecodeVarint(p, limit, 5, &v);
  if (n == 0 || v > UINT32_MAX) return 0;
  *value = static_cast<uint32_t>(v);
  return n;
}

}  // namespace vexmor::sstable
