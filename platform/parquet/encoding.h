#pragma once
// Value encodings of data pages: PLAIN, and the RLE/bit-packing hybrid that carries definition
// levels, repetition levels and dictionary indexes. Decoders check every length against the
// bytes given and produce at most the count asked for.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/parquet/format.h"
#include "platform/parquet/row.h"

namespace vexmor::parquet {

// Bits needed for values up to max_value.
int BitWidth(uint32_t max_value);

// Decodes exactly count values of bit_width bits (at most 32); fails when the data ends first or
// a value exceeds max_value.
Error DecodeHybrid(std::string_view data, int bit_width, size_t count, uint32_t max_value, std::vector<uint32_t>* out);
// Appends the hybrid encoding of values (runs of repeats as RLE runs, the rest bit-packed).
void EncodeHybrid(const std::vector<uint32_t>& values, int bit_width, std::string* out);

// Decodes count PLAIN values of the type; *used gets the bytes they took.
Error DecodePlain(PhysicalType type, int32_t type_length, std::string_view data, size_t count, std::vector<Value>* out,
                  size_t* used);
// REQUIRES: every value holds the type's C++ form (checked when the row was added).
void EncodePlain(PhysicalType type, const std::vector<Value>& values, std::string* out);

// Page compression. Decompress yields exactly uncompressed_size bytes or fails; a codec this
// library lacks fails with ErrUnsupported and the text "unsupported compression codec LZO".
Result<std::string> Decompress(Codec codec, std::string_view data, size_t uncompressed_size);
Result<std::string> Compress(Codec codec, std::string_view data);

}  // namespace vexmor::parquet
