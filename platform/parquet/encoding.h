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
// Appends one value's PLAIN form, except that a boolean takes a whole byte (0 or 1): a page's
// booleans are packed by PackBooleans once its values are known, as a page may start mid-byte.
// REQUIRES: value holds the type's C++ form (checked when the row was added).
void AppendPlain(PhysicalType type, const Value& value, std::string* out);
// The bytes that AppendPlain appended for the value at the front of data.
size_t PlainValueSize(PhysicalType type, int32_t type_length, std::string_view data);
// Appends booleans given a byte each as PLAIN's bits.
void PackBooleans(std::string_view bytes, std::string* out);

// Page compression. Decompress yields exactly uncompressed_size bytes or fails; a codec this
// library lacks fails with ErrUnsupported and the text "unsupported compression codec LZO".
Result<std::string> Decompress(Codec codec, std::string_view data, size_t uncompressed_size);
Result<std::string> Compress(Codec codec, std::string_view data);

}  // namespace vexmor::parquet
