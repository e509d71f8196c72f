#include "platform/sstable/coding.h"

namespace vexmor::sstable {

void PutVarint64(std::string& dst, uint64_t v) {
  while (v >= 0x80) {
    dst.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  dst.push_back(static_cast<char>(v));
}

size_t DecodeVarint(const char* p, const char* limit, size_t max_bytes, uint64_t* value) {
  uint64_t result = 0;
  for (size_t i = 0; i < max_bytes && p + i < limit; ++i) {
    uint64_t byte = static_cast<uint8_t>(p[i]);
    unsigned shift = static_cast<unsigned>(7 * i);
    // The tenth byte may only hold the top bit of a 64-bit value.
    if (shift == 63 && byte > 1) return 0;
    result |= (byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) {
      *value = result;
      return i + 1;
    }
  }
  return 0;
}

}  // namespace vexmor::sstable
