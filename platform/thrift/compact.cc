/*
 * Decodes and encodes Thrift compact protocol values. The reader moves one position through a
 * borrowed byte range, and the writer appends to a string it owns. Both keep a stack with the last
 * field id of each open struct, because field headers normally store only the difference from the
 * previous id; that is why starts and ends of structs must pair up. Reads report bad input as an
 * error that wraps ErrCorrupt, and skipping reuses the same read methods, recursing into
 * containers.
 */
#include "platform/thrift/compact.h"

#include <cstring>

#include <fmt/format.h>

namespace vexmor::thrift {
namespace {

// Wrapping ErrCorrupt lets callers test for the kind of failure with errors::Is while the message
// names the detail.
Error Corrupt(std::string_view what) {
  return errors::WithCauses(fmt::format("corrupt thrift data: {}", what), {ErrCorrupt});
}

// Undoes zigzag, which maps small negative numbers to small codes: 0, 1, 2, 3 become 0, -1, 1, -2.
// For 13, 6 ^ -1 gives -7.
int64_t UnZigZag(uint64_t v) { return static_cast<int64_t>(v >> 1) ^ -static_cast<int64_t>(v & 1); }

// Drops the value and keeps the outcome; an empty Error means success.
template <typename T>
Error ErrorOf(const Result<T>& r) {
  return r ? Error{} : r.error();
}

// Guards the casts to Type. Four bits can also hold 0 and 13 to 15, which name no value type.
bool KnownType(uint8_t t) { return t >= 1 && t <= 12; }

}  // namespace

// Each byte gives seven bits, lowest first, and a set top bit means more follow: ac 02 is 44 + (2
// << 7) = 300. The shift reaches 63 at most, which limits the loop to ten bytes.
Result<uint64_t> CompactReader::ReadVarint() {
  uint64_t v = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (pos_ >= data_.size()) return Fail(Corrupt("truncated varint"));
    auto b = static_cast<uint8_t>(data_[pos_++]);
    v |= static_cast<uint64_t>(b & 0x7f) << shift;
    if ((b & 0x80) == 0) return v;
  }
  return Fail(Corrupt("varint longer than ten bytes"));
}

Error CompactReader::BeginStruct() {
  // Bounds the stack at kMaxDepth open structs, however they were opened.
  if (last_ids_.size() >= kMaxDepth) return Corrupt("structs nested too deeply");
  last_ids_.push_back(0);
  return {};
}

Error CompactReader::EndStruct() {
  if (last_ids_.empty()) return Corrupt("struct end without a struct");
  last_ids_.pop_back();
  return {};
}

Result<FieldHeader> CompactReader::NextField() {
  if (last_ids_.empty()) return Fail(Corrupt("field outside a struct"));
  if (pos_ >= data_.size()) return Fail(Corrupt("truncated struct"));
  auto b = static_cast<uint8_t>(data_[pos_++]);
  // Only a whole zero byte ends the struct; a zero type with a nonzero delta is refused below. The
  // stack entry stays until EndStruct.
  if (b == 0) return FieldHeader{};
  uint8_t type = b & 0x0f;
  if (!KnownType(type)) return Fail(Corrupt(fmt::format("unknown field type {}", type)));
  int16_t id;
  if (uint8_t delta = b >> 4; delta != 0) {
    // With previous id 1, the byte 0x35 means delta 3 and type 5, so the field is an i32 with id
    // 4.
    id = static_cast<int16_t>(last_ids_.back() + delta);
  } else {
    // A zero delta means the id itself follows as a zigzag varint.
    auto v = ReadI16();
    if (!v) return Fail(v.error());
    id = *v;
  }
  last_ids_.back() = id;
  return FieldHeader{id, static_cast<Type>(type)};
}

Result<int8_t> CompactReader::ReadByte() {
  if (pos_ >= data_.size()) return Fail(Corrupt("truncated byte"));
  return static_cast<int8_t>(data_[pos_++]);
}

Result<int16_t> CompactReader::ReadI16() {
  auto v = ReadVarint();
  if (!v) return Fail(v.error());
  int64_t s = UnZigZag(*v);
  // The range is checked on the 64-bit value, since narrowing first would hide an oversized
  // number.
  if (s < INT16_MIN || s > INT16_MAX) return Fail(Corrupt("i16 out of range"));
  return static_cast<int16_t>(s);
}

Result<int32_t> CompactReader::ReadI32() {
  auto v = ReadVarint();
  if (!v) return Fail(v.error());
  int64_t s = UnZigZag(*v);
  if (s < INT32_MIN || s > INT32_MAX) return Fail(Corrupt("i32 out of range"));
  return static_cast<int32_t>(s);
}

Result<int64_t> CompactReader::ReadI64() {
  auto v = ReadVarint();
  if (!v) return Fail(v.error());
  return UnZigZag(*v);
}

Result<double> CompactReader::ReadDouble() {
  // The subtraction cannot wrap because pos_ never passes the end of the data.
  if (data_.size() - pos_ < 8) return Fail(Corrupt("truncated double"));
  uint64_t bits = 0;
  // Assembles the bytes lowest first by shifting, so the result does not depend on the host's byte
  // order.
  for (int i = 0; i < 8; ++i) bits |= static_cast<uint64_t>(static_cast<uint8_t>(data_[pos_ + i])) << (8 * i);
  pos_ += 8;
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

Result<std::string_view> CompactReader::ReadBinary() {
  auto n = ReadVarint();
  if (!n) return Fail(n.error());
  // Comparing with the bytes left avoids pos_ + *n, which could wrap for a huge length.
  if (*n > data_.size() - pos_) return Fail(Corrupt("binary longer than the data left"));
  auto v = data_.substr(pos_, *n);
  pos_ += *n;
  return v;
}

Result<bool> CompactReader::ReadBool() {
  auto b = ReadByte();
  if (!b) return Fail(b.error());
  // A byte other than 1 reads as false, not as an error.
  return *b == static_cast<int8_t>(Type::kBoolTrue);
}

Result<ListHeader> CompactReader::ReadListHeader() {
  auto b = ReadByte();
  if (!b) return Fail(b.error());
  auto u = static_cast<uint8_t>(*b);
  uint8_t elem = u & 0x0f;
  uint64_t size = u >> 4;
  // Fifteen in the size bits is an escape: the real size follows as a varint.
  if (size == 15) {
    auto n = ReadVarint();
    if (!n) return Fail(n.error());
    size = *n;
  }
  if (!KnownType(elem)) return Fail(Corrupt(fmt::format("unknown list element type {}", elem)));
  // Every element takes at least one byte, so a longer list cannot be real.
  if (size > data_.size() - pos_) return Fail(Corrupt("list longer than the data left"));
  return ListHeader{static_cast<Type>(elem), static_cast<uint32_t>(size)};
}

Error CompactReader::Skip(Type type) { return SkipDepth(type, 0); }

// The depth counts nested containers of every kind, which bounds the recursion for lists and maps
// that never touch the struct stack. After an error, the position and any open structs stay as
// they were at the failure.
Error CompactReader::SkipDepth(Type type, int depth) {
  if (depth > kMaxDepth) return Corrupt("values nested too deeply");
  switch (type) {
    case Type::kBoolTrue:
    case Type::kBoolFalse: return {};  // a field's value is in its header; list elements are read as bytes below
    case Type::kByte: return ErrorOf(ReadByte());
    // The three integer widths share one encoding, so skipping needs no range check.
    case Type::kI16:
    case Type::kI32:
    case Type::kI64: return ErrorOf(ReadVarint());
    case Type::kDouble: return ErrorOf(ReadDouble());
    case Type::kBinary: return ErrorOf(ReadBinary());
    case Type::kList:
    case Type::kSet: {
      auto h = ReadListHeader();
      if (!h) return h.error();
      for (uint32_t i = 0; i < h->size; ++i) {
        // Booleans in a list take a byte each, while the boolean case above consumes nothing;
        // recursing for them would leave the position too early.
        Error err = (h->elem == Type::kBoolTrue || h->elem == Type::kBoolFalse) ? ErrorOf(ReadByte())
                                                                                : SkipDepth(h->elem, depth + 1);
        if (err) return err;
      }
      return {};
    }
    case Type::kMap: {
      auto n = ReadVarint();
      if (!n) return n.error();
      // An empty map is the single size byte, with no type byte after it; reading one would
      // swallow the start of the next value.
      if (*n == 0) return {};
      if (*n > data_.size() - pos_) return Corrupt("map longer than the data left");
      auto kv = ReadByte();
      if (!kv) return kv.error();
      auto k = static_cast<uint8_t>(*kv) >> 4, v = static_cast<uint8_t>(*kv) & 0x0f;
      if (!KnownType(k) || !KnownType(v)) return Corrupt("unknown map element type");
      for (uint64_t i = 0; i < *n; ++i) {
        // Key and value alternate in the data, so both are skipped on each pass.
        for (auto t : {k, v}) {
          auto tt = static_cast<Type>(t);
          Error err =
              (tt == Type::kBoolTrue || tt == Type::kBoolFalse) ? ErrorOf(ReadByte()) : SkipDepth(tt, depth + 1);
          if (err) return err;
        }
      }
      return {};
    }
    case Type::kStruct: {
      if (Error err = BeginStruct()) return err;
      while (true) {
        auto f = NextField();
        if (!f) return f.error();
        if (f->type == Type::kStop) break;
        if (Error err = SkipDepth(f->type, depth + 1)) return err;
      }
      return EndStruct();
    }
    case Type::kStop: break;
  }
  return Corrupt("skip of an unknown type");
}

// The inverse of ReadVarint: 300 is written as ac 02, and 0 still takes one byte.
void CompactWriter::WriteVarint(uint64_t v) {
  while (v >= 0x80) {
    out_.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out_.push_back(static_cast<char>(v));
}

// Needs an open struct, since popping an empty vector is undefined.
void CompactWriter::EndStruct() {
  out_.push_back(0);
  last_ids_.pop_back();
}

// Id 1 after 0 with type i32 fits in the byte 0x15. Id 40 after 1 is too far, so it becomes 0x05
// and then zigzag 80. Ids that repeat or go down also take the long form.
void CompactWriter::Field(int16_t id, Type type) {
  int delta = id - last_ids_.back();
  if (delta > 0 && delta <= 15) {
    out_.push_back(static_cast<char>((delta << 4) | static_cast<uint8_t>(type)));
  } else {
    out_.push_back(static_cast<char>(type));
    WriteVarint(ZigZag(id));
  }
  last_ids_.back() = id;
}

void CompactWriter::FieldBool(int16_t id, bool value) { Field(id, value ? Type::kBoolTrue : Type::kBoolFalse); }

void CompactWriter::WriteBinary(std::string_view v) {
  WriteVarint(v.size());
  out_.append(v);
}

// Fifteen is reserved as the escape, so 20 binaries are written as f8 14.
void CompactWriter::WriteListHeader(Type elem, uint32_t size) {
  if (size < 15) {
    out_.push_back(static_cast<char>((size << 4) | static_cast<uint8_t>(elem)));
  } else {
    out_.push_back(static_cast<char>(0xf0 | static_cast<uint8_t>(elem)));
    WriteVarint(size);
  }
}

}  // namespace vexmor::thrift
