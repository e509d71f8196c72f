#pragma once
// CRC-32C (Castagnoli), with the SSE4.2 instruction when the processor has it and a table otherwise.

#include <cstddef>
#include <cstdint>

namespace vexmor::sstable::crc32c {

// Extends crc (the CRC-32C of some bytes A) to the CRC-32C of A followed by data[0, n).
uint32_t Extend(uint32_t crc, const char* data, size_t n);
inline uint32_t Value(const char* data, size_t n) { return Extend(0, data, n); }

// The table path alone, so tests can hold the two paths against each other.
uint32_t ExtendPortable(uint32_t crc, const char* data, size_t n);

// Stored checksums are masked: a CRC of bytes that embed CRCs is otherwise prone to collide.
inline uint32_t Mask(uint32_t crc) { return ((crc >> 15) | (crc << 17)) + 0xa282ead8u; }
inline uint32_t Unmask(uint32_t masked) {
  uint32_t rot = masked - 0xa282ead8u;
  return (rot >> 17) | (rot << 15);
}

}  // namespace vexmor::sstable::crc32c
