/*
 * Decodes the Parquet footer and page headers from compact Thrift into plain structs, and gives
 * enum codes their names. Both Decode functions put a CompactReader over the bytes and run nested
 * Read functions on it: ReadStruct loops over the fields, and a lambda for the struct picks them
 * by id and skips the rest. The reader's position is shared by them all, so a field's value must
 * be consumed before the next header is read. A thread-local budget, set for the footer alone,
 * limits how far lists may grow. The first error ends the decoding and is returned with ErrCorrupt
 * among its causes.
 */
#include "platform/parquet/format.h"

#include <fmt/format.h>

#include "platform/thrift/compact.h"

namespace vexmor::parquet {
namespace {

using thrift::CompactReader;
using thrift::FieldHeader;
using thrift::Type;

// Puts the step in front of the cause's text, as in "read footer: corrupt parquet file: schema
// element without a name", and passes the cause on beside ErrCorrupt instead of replacing it.
Error CorruptCause(const Error& cause, std::string_view what) {
  return errors::WithCauses(fmt::format("{}: {}", what, cause.Message()), {ErrCorrupt, cause});
}
// Reads a struct, handing each field to on_field, which reads or skips its value.
template <typename F>
Error ReadStruct(CompactReader& r, F&& on_field) {
  if (Error err = r.BeginStruct()) return err;
  while (true) {
    auto f = r.NextField();
    if (!f) return f.error();
    // The stop marker ends the field loop and is not handed to on_field. If on_field left part of
    // a value unread, the next header would be taken from the middle of that value.
    if (f->type == Type::kStop) break;
    if (Error err = on_field(*f)) return err;
  }
  return r.EndStruct();
}

// What the structs decoded from one footer may still take in memory, while it is being decoded
// (null: no limit). An element of a list is one byte on the wire and can become a struct of a few
// hundred bytes (an empty column chunk), so the footer's own size limit does not bound its decoding.
thread_local size_t* decode_budget = nullptr;

// Sets the budget for one footer's decoding and clears it however the decoding ends, so no later
// decoding on this thread charges a budget that is gone.
class BudgetScope {
 public:
  // The budget is borrowed, so it must outlive the scope. Scopes do not nest: the destructor sets
  // null instead of restoring an earlier pointer, which would leave an outer decoding without a
  // limit.
  explicit BudgetScope(size_t* budget) { decode_budget = budget; }
  ~BudgetScope() { decode_budget = nullptr; }
  BudgetScope(const BudgetScope&) = delete;
  BudgetScope& operator=(const BudgetScope&) = delete;
};

// Takes bytes off the running budget. With 1000 left and elements of 400, two pass and leave 200,
// and the third fails. Comparing before subtracting keeps the unsigned budget from wrapping
// around.
Error Charge(size_t bytes) {
  if (decode_budget == nullptr) return {};
  if (bytes > *decode_budget) return Corrupt("footer decodes to more memory than the reader allows");
  *decode_budget -= bytes;
  return {};
}

Error WrongType(const FieldHeader& f) {
  return Corrupt(fmt::format("field {} has the wrong type {}", f.id, static_cast<int>(f.type)));
}

// Accepts any integer width on the wire, whatever the width of T, which may also be an enum. Enum
// codes are cast without a check against the named values, so a codec of 99 is stored as 99 and
// CodecName later gives "UNKNOWN(99)".
template <typename T>
Error ReadInt(CompactReader& r, const FieldHeader& f, T* out) {
  if (f.type == Type::kI32 || f.type == Type::kI16 || f.type == Type::kByte) {
    // Compact Thrift stores a byte as one raw byte but the 16 and 32 bit integers as zigzag
    // varints, so a byte needs its own read.
    if (f.type == Type::kByte) {
      auto b = r.ReadByte();
      if (!b) return b.error();
      *out = static_cast<T>(*b);
      return {};
    }
    auto v = r.ReadI32();
    if (!v) return v.error();
    *out = static_cast<T>(*v);
    return {};
  }
  if (f.type == Type::kI64) {
    auto v = r.ReadI64();
    if (!v) return v.error();
    // A 64-bit value may go into a narrower target if it fits 32 bits: 3000000000 is refused for
    // an int32_t field, where the cast would change it, and accepted for an int64_t one.
    if constexpr (sizeof(T) < 8) {
      if (*v < INT32_MIN || *v > INT32_MAX) return Corrupt(fmt::format("field {} out of range", f.id));
    }
    *out = static_cast<T>(*v);
    return {};
  }
  return WrongType(f);
}

// Sets out after a successful read, so a field that is absent stays empty and can be told from one
// that holds zero.
template <typename T>
Error ReadOptInt(CompactReader& r, const FieldHeader& f, std::optional<T>* out) {
  T v{};
  if (Error err = ReadInt(r, f, &v)) return err;
  *out = v;
  return {};
}

Error ReadString(CompactReader& r, const FieldHeader& f, std::string* out) {
  if (f.type != Type::kBinary) return WrongType(f);
  auto v = r.ReadBinary();
  if (!v) return v.error();
  out->assign(*v);
  return {};
}

// Checks the list's type, then calls on_elem once per element; on_elem must read exactly one
// element from r. Elements are appended by the callers, so a list field that occurs twice adds to
// what the first one gave.
template <typename F>
Error ReadList(CompactReader& r, const FieldHeader& f, Type elem, size_t elem_bytes, F&& on_elem) {
  if (f.type != Type::kList) return WrongType(f);
  auto h = r.ReadListHeader();
  if (!h) return h.error();
  // An empty list has no elements to misread, so its element type is not checked.
  if (h->elem != elem && h->size > 0) return Corrupt(fmt::format("list field {} has the wrong element type", f.id));
  for (uint32_t i = 0; i < h->size; ++i) {
    // Charged before on_elem appends, so the element that would exceed the budget is refused
    // before the vector grows for it. The claimed size is not used to reserve memory.
    if (Error err = Charge(elem_bytes)) return err;
    if (Error err = on_elem()) return err;
  }
  return {};
}

// The old converted type for the logical types this library tells apart (a union of empty structs).
Error ReadLogicalType(CompactReader& r, ConvertedType* out) {
  return ReadStruct(r, [&](const FieldHeader& f) -> Error {
    // Other ids leave out as it was, which is how the caller, starting from kNone, learns that the
    // type is not one of these three. The member is skipped in either case, so the reader ends up
    // behind the whole union.
    if (f.id == 1) *out = ConvertedType::kUtf8;
    if (f.id == 2) *out = ConvertedType::kMap;
    if (f.id == 3) *out = ConvertedType::kList;
    return r.Skip(f.type);
  });
}

// Collects converted_type and the logical type in locals and settles them after the last field, so
// the result does not depend on their order in the file.
Error ReadSchemaElement(CompactReader& r, SchemaElement* e) {
  std::optional<int32_t> converted;
  ConvertedType logical = ConvertedType::kNone;
  // Tells a missing name from an empty one: an empty name is accepted, a missing one is not.
  bool named = false;
  Error err = ReadStruct(r, [&](const FieldHeader& f) -> Error {
    switch (f.id) {
      case 1: return ReadOptInt(r, f, &e->type);
      case 2: return ReadOptInt(r, f, &e->type_length);
      case 3: return ReadOptInt(r, f, &e->repetition);
      case 4: named = true; return ReadString(r, f, &e->name);
      case 5: return ReadOptInt(r, f, &e->num_children);
      case 6: return ReadOptInt(r, f, &converted);
      case 7: return ReadOptInt(r, f, &e->kept.scale);
      case 8: return ReadOptInt(r, f, &e->kept.precision);
      case 9: return ReadOptInt(r, f, &e->kept.field_id);
      case 10: {
        if (f.type != Type::kStruct) return WrongType(f);
        // Taken before the union is read, so that Since(start) covers all of it, its stop
        // included. WriteSchemaElement can then put the bytes back unchanged.
        const size_t start = r.Position();
        if (Error err = ReadLogicalType(r, &logical)) return err;
        if (logical == ConvertedType::kNone) e->kept.logical_type = std::string(r.Since(start));
        return {};
      }
      default: return r.Skip(f.type);
    }
  });
  if (err) return err;
  if (!named) return Corrupt("schema element without a name");
  // ReadOptInt has only cast the code, so the range is checked here, before others rely on the
  // enum. Codes 0 to 7 are the ones PhysicalType names.
  if (e->type && (static_cast<int32_t>(*e->type) < 0 || static_cast<int32_t>(*e->type) > 7)) {
    return Unsupported(fmt::format("physical type {}", static_cast<int32_t>(*e->type)));
  }
  if (e->repetition && (static_cast<int32_t>(*e->repetition) < 0 || static_cast<int32_t>(*e->repetition) > 2)) {
    return Corrupt(fmt::format("repetition {} of {}", static_cast<int32_t>(*e->repetition), e->name));
  }
  // The older annotation wins when present. Code 1 becomes kMap; code 6 is outside 0 to 3, so
  // converted is kNone and the 6 is kept for writing again. Without a converted_type, the logical
  // type decides.
  if (converted) {
    e->converted = *converted >= 0 && *converted <= 3 ? static_cast<ConvertedType>(*converted) : ConvertedType::kNone;
    if (e->converted == ConvertedType::kNone) e->kept.converted_type = converted;
  } else {
    e->converted = logical;
  }
  return {};
}

// Fields the file leaves out keep the defaults of ColumnMetaData, and a dictionary offset that is
// left out stays empty.
Error ReadColumnMetaData(CompactReader& r, ColumnMetaData* m) {
  return ReadStruct(r, [&](const FieldHeader& f) -> Error {
    switch (f.id) {
      case 1: return ReadInt(r, f, &m->type);
      case 2:
        return ReadList(r, f, Type::kI32, sizeof(Encoding), [&] {
          auto v = r.ReadI32();
          if (!v) return v.error();
          m->encodings.push_back(static_cast<Encoding>(*v));
          return Error{};
        });
      case 3:
        // The budget is charged for the string object; the text itself takes up as many bytes in
        // the footer, so the footer's size already bounds it.
        return ReadList(r, f, Type::kBinary, sizeof(std::string), [&] {
          auto v = r.ReadBinary();
          if (!v) return v.error();
          m->path.emplace_back(*v);
          return Error{};
        });
      case 4: return ReadInt(r, f, &m->codec);
      case 5: return ReadInt(r, f, &m->num_values);
      case 6: return ReadInt(r, f, &m->total_uncompressed_size);
      case 7: return ReadInt(r, f, &m->total_compressed_size);
      case 9: return ReadInt(r, f, &m->data_page_offset);
      case 11: return ReadOptInt(r, f, &m->dictionary_page_offset);
      default: return r.Skip(f.type);
    }
  });
}

Error ReadColumnChunk(CompactReader& r, ColumnChunk* c) {
  return ReadStruct(r, [&](const FieldHeader& f) -> Error {
    switch (f.id) {
      // Refused as soon as the field appears, without reading its value, since the chunk's offsets
      // would then refer to a different file.
      case 1: return Corrupt("column chunk in another file");
      case 2: return ReadInt(r, f, &c->file_offset);
      case 3:
        if (f.type != Type::kStruct) return WrongType(f);
        // Starts from a fresh ColumnMetaData. A chunk without this field leaves meta empty, so
        // test it before use.
        c->meta.emplace();
        return ReadColumnMetaData(r, &*c->meta);
      default: return r.Skip(f.type);
    }
  });
}

Error ReadRowGroup(CompactReader& r, RowGroup* g) {
  return ReadStruct(r, [&](const FieldHeader& f) -> Error {
    switch (f.id) {
      case 1:
        // Charges add up through the nesting: a row group with ten chunks costs one RowGroup and
        // ten ColumnChunks, plus the encodings and path elements inside them.
        return ReadList(r, f, Type::kStruct, sizeof(ColumnChunk),
                        [&] { return ReadColumnChunk(r, &g->columns.emplace_back()); });
      case 2: return ReadInt(r, f, &g->total_byte_size);
      case 3: return ReadInt(r, f, &g->num_rows);
      default: return r.Skip(f.type);
    }
  });
}

Error ReadFileMetaData(CompactReader& r, FileMetaData* m) {
  return ReadStruct(r, [&](const FieldHeader& f) -> Error {
    switch (f.id) {
      case 1: return ReadInt(r, f, &m->version);
      case 2:
        return ReadList(r, f, Type::kStruct, sizeof(SchemaElement),
                        [&] { return ReadSchemaElement(r, &m->schema.emplace_back()); });
      case 3: return ReadInt(r, f, &m->num_rows);
      case 4:
        return ReadList(r, f, Type::kStruct, sizeof(RowGroup),
                        [&] { return ReadRowGroup(r, &m->row_groups.emplace_back()); });
      case 5:
        return ReadList(r, f, Type::kStruct, sizeof(KeyValue), [&] {
          // The reference is valid until the next emplace_back, which may move the elements; the
          // inner ReadStruct is done with it by then.
          auto& kv = m->key_value_metadata.emplace_back();
          return ReadStruct(r, [&](const FieldHeader& g) -> Error {
            if (g.id == 1) return ReadString(r, g, &kv.key);
            // emplace makes the value present even when its text is empty, so an empty value
            // differs from a missing one.
            if (g.id == 2) return ReadString(r, g, &kv.value.emplace());
            return r.Skip(g.type);
          });
        });
      case 6: return ReadString(r, f, &m->created_by.emplace());
      case 8: return Unsupported("encrypted footer");
      default: return r.Skip(f.type);
    }
  });
}

// The optional headers are filled by the fields found, not by type, and the two are not compared
// here. A caller should test the optional it needs.
Error ReadPageHeader(CompactReader& r, PageHeader* h) {
  return ReadStruct(r, [&](const FieldHeader& f) -> Error {
    switch (f.id) {
      case 1: return ReadInt(r, f, &h->type);
      case 2: return ReadInt(r, f, &h->uncompressed_page_size);
      case 3: return ReadInt(r, f, &h->compressed_page_size);
      case 5: {
        if (f.type != Type::kStruct) return WrongType(f);
        auto& d = h->data_page.emplace();
        return ReadStruct(r, [&](const FieldHeader& g) -> Error {
          switch (g.id) {
            case 1: return ReadInt(r, g, &d.num_values);
            case 2: return ReadInt(r, g, &d.encoding);
            case 3: return ReadInt(r, g, &d.definition_level_encoding);
            case 4: return ReadInt(r, g, &d.repetition_level_encoding);
            default: return r.Skip(g.type);
          }
        });
      }
      case 7: {
        if (f.type != Type::kStruct) return WrongType(f);
        auto& d = h->dictionary_page.emplace();
        return ReadStruct(r, [&](const FieldHeader& g) -> Error {
          if (g.id == 1) return ReadInt(r, g, &d.num_values);
          if (g.id == 2) return ReadInt(r, g, &d.encoding);
          return r.Skip(g.type);
        });
      }
      case 8: {
        if (f.type != Type::kStruct) return WrongType(f);
        auto& d = h->data_page_v2.emplace();
        return ReadStruct(r, [&](const FieldHeader& g) -> Error {
          switch (g.id) {
            case 1: return ReadInt(r, g, &d.num_values);
            case 2: return ReadInt(r, g, &d.num_nulls);
            case 3: return ReadInt(r, g, &d.num_rows);
            case 4: return ReadInt(r, g, &d.encoding);
            case 5: return ReadInt(r, g, &d.definition_levels_byte_length);
            case 6: return ReadInt(r, g, &d.repetition_levels_byte_length);
            case 7:
              // Compact Thrift carries a boolean field's value in the field's type, so there are
              // no value bytes to read or skip. When the field is absent, is_compressed stays
              // true.
              if (g.type != Type::kBoolTrue && g.type != Type::kBoolFalse) return WrongType(g);
              d.is_compressed = CompactReader::FieldBool(g);
              return {};
            default: return r.Skip(g.type);
          }
        });
      }
      default: return r.Skip(f.type);
    }
  });
}

// The format's name of an enum value; "UNKNOWN(n)" for a value it does not list.
template <typename Enum, size_t N>
std::string EnumName(Enum value, const char* const (&names)[N]) {
  // The code is the index into names: for the eight codecs, 1 gives "SNAPPY", while -1 and 8 both
  // fall outside and give "UNKNOWN(-1)" and "UNKNOWN(8)".
  auto i = static_cast<int32_t>(value);
  return i >= 0 && static_cast<size_t>(i) < N ? names[i] : fmt::format("UNKNOWN({})", i);
}

}  // namespace

Error Corrupt(std::string_view what) {
  return errors::WithCauses(fmt::format("corrupt parquet file: {}", what), {ErrCorrupt});
}

Error Unsupported(std::string_view what) {
  return errors::WithCauses(fmt::format("unsupported {}", what), {ErrUnsupported});
}

std::string CodecName(Codec codec) {
  static constexpr const char* kNames[] = {"UNCOMPRESSED", "SNAPPY", "GZIP", "LZO", "BROTLI", "LZ4", "ZSTD", "LZ4_RAW"};
  return EnumName(codec, kNames);
}

std::string EncodingName(Encoding encoding) {
  // Position is the code, so GROUP_VAR_INT must keep slot 1 although Encoding has no member for
  // it; without it the later names would shift by one.
  static constexpr const char* kNames[] = {
      "PLAIN",          "GROUP_VAR_INT",       "PLAIN_DICTIONARY",        "RLE",
      "BIT_PACKED",     "DELTA_BINARY_PACKED", "DELTA_LENGTH_BYTE_ARRAY", "DELTA_BYTE_ARRAY",
      "RLE_DICTIONARY", "BYTE_STREAM_SPLIT"};
  return EnumName(encoding, kNames);
}

std::string PhysicalTypeName(PhysicalType type) {
  static constexpr const char* kNames[] = {"BOOLEAN", "INT32",  "INT64",      "INT96",
                                           "FLOAT",   "DOUBLE", "BYTE_ARRAY", "FIXED_LEN_BYTE_ARRAY"};
  return EnumName(type, kNames);
}

Result<FileMetaData> DecodeFileMetaData(std::string_view data, size_t max_decoded_bytes) {
  CompactReader r(data);
  FileMetaData m;
  size_t budget = max_decoded_bytes;
  Error err;
  {
    // The inner block ends the scope before budget goes away, and err is declared outside so that
    // it survives the block. On failure the partly filled m is dropped.
    BudgetScope scope(&budget);
    err = ReadFileMetaData(r, &m);
  }
  if (err) return Fail(CorruptCause(err, "read footer"));
  return m;
}

Result<PageHeader> DecodePageHeader(std::string_view data, size_t* header_size) {
  CompactReader r(data);
  PageHeader h;
  // No budget is set here, and page headers read no lists through ReadList. header_size is written
  // on success alone; the page's data begins that many bytes into data.
  if (Error err = ReadPageHeader(r, &h)) return Fail(CorruptCause(err, "read page header"));
  *header_size = r.Position();
  return h;
}

}  // namespace vexmor::parquet
