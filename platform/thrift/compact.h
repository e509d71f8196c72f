#pragma once
// Thrift's compact protocol, the encoding of Parquet's footer and page headers: a pull reader that
// never trusts its input (every length is checked against the bytes left, nesting is bounded) and a
// writer. Only the protocol lives here; the structs that use it belong to their formats.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"

namespace vexmor::thrift {

// Element and field types of the compact protocol.
enum class Type : uint8_t {
  kStop = 0,
  kBoolTrue = 1,
  kBoolFalse = 2,
  kByte = 3,
  kI16 = 4,
  kI32 = 5,
  kI64 = 6,
  kDouble = 7,
  kBinary = 8,
  kList = 9,
  kSet = 10,
  kMap = 11,
  kStruct = 12,
};

// Every malformed input fails with an error that wraps ErrCorrupt.
inline const Error ErrCorrupt = errors::New("corrupt thrift data");

inline constexpr int kMaxDepth = 64;

struct FieldHeader {
  int16_t id = 0;
  Type type = Type::kStop;
};

struct ListHeader {
  Type elem = Type::kStop;
  // At most the bytes left, so a caller may reserve this many elements.
  uint32_t size = 0;
};

// Reads one encoded value after another from a byte range. Structs are read field by field:
// BeginStruct, then NextField until it yields kStop, reading or skipping each field's value, then
// EndStruct. A boolean field carries its value in its header: read it with FieldBool.
class CompactReader {
 public:
  explicit CompactReader(std::string_view data) : data_(data) {}

  // Bytes consumed so far.
  size_t Position() const { return pos_; }
  // The encoded bytes read since position from (a value kept to be written again as it was).
  std::string_view Since(size_t from) const { return data_.substr(from, pos_ - from); }

  Error BeginStruct();
  Error EndStruct();
  // REQUIRES: inside a struct. Yields type kStop at the struct's end.
  Result<FieldHeader> NextField();
  // The value of a boolean field whose header NextField just returned.
  static bool FieldBool(const FieldHeader& h) { return h.type == Type::kBoolTrue; }

  Result<int8_t> ReadByte();
  Result<int16_t> ReadI16();
  Result<int32_t> ReadI32();
  Result<int64_t> ReadI64();
  Result<double> ReadDouble();
  // A view into the input: valid as long as the input.
  Result<std::string_view> ReadBinary();
  // A boolean list element.
  Result<bool> ReadBool();
  Result<ListHeader> ReadListHeader();
  // Skips one value of the type (a field's value, or a list element), nested values included.
  Error Skip(Type type);

 private:
  Result<uint64_t> ReadVarint();
  Error SkipDepth(Type type, int depth);

  std::string_view data_;
  size_t pos_ = 0;
  std::vector<int16_t> last_ids_;  // field id of the previous field, per open struct
};

// Appends the encoding of values to a string.
class CompactWriter {
 public:
  const std::string& Data() const { return out_; }
  std::string Release() { return std::move(out_); }

  void BeginStruct() { last_ids_.push_back(0); }
  // Writes the stop byte and closes the struct.
  void EndStruct();
  // A field header; for booleans use FieldBool, which carries the value.
  void Field(int16_t id, Type type);
  void FieldBool(int16_t id, bool value);

  void WriteI32(int32_t v) { WriteVarint(ZigZag(v)); }
  void WriteI64(int64_t v) { WriteVarint(ZigZag(v)); }
  void WriteBinary(std::string_view v);
  void WriteListHeader(Type elem, uint32_t size);
  // Bytes that are already one encoded value (one that a reader's Since gave), written as they are.
  void WriteEncoded(std::string_view v) { out_.append(v); }

  // Field shorthands.
  void FieldI32(int16_t id, int32_t v) { Field(id, Type::kI32), WriteI32(v); }
  void FieldI64(int16_t id, int64_t v) { Field(id, Type::kI64), WriteI64(v); }
  void FieldBinary(int16_t id, std::string_view v) { Field(id, Type::kBinary), WriteBinary(v); }

 private:
  static uint64_t ZigZag(int64_t v) { return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63); }
  void WriteVarint(uint64_t v);

  std::string out_;
  std::vector<int16_t> last_ids_;
};

}  // namespace vexmor::thrift
