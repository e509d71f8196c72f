// The footer and page headers in compact Thrift, as the writer emits them.

#include "platform/parquet/format.h"
#include "platform/thrift/compact.h"

namespace vexmor::parquet {
namespace {

using thrift::CompactWriter;
using thrift::Type;

// Writes the ids ReadSchemaElement reads, in ascending order, which lets compact Thrift store them
// as short deltas. Optional fields without a value are left out, so they read back as absent and
// not as zero.
void WriteSchemaElement(CompactWriter& w, const SchemaElement& e) {
  w.BeginStruct();
  if (e.type) w.FieldI32(1, static_cast<int32_t>(*e.type));
  if (e.type_length) w.FieldI32(2, *e.type_length);
  if (e.repetition) w.FieldI32(3, static_cast<int32_t>(*e.repetition));
  w.FieldBinary(4, e.name);
  if (e.num_children) w.FieldI32(5, *e.num_children);
  // An interpreted type takes precedence over the kept code. A code 6 that was read left converted
  // at kNone and 6 in kept, so 6 is written again.
  if (e.converted != ConvertedType::kNone) {
    w.FieldI32(6, static_cast<int32_t>(e.converted));
  } else if (e.kept.converted_type) {
    w.FieldI32(6, *e.kept.converted_type);
  }
  if (e.kept.scale) w.FieldI32(7, *e.kept.scale);
  if (e.kept.precision) w.FieldI32(8, *e.kept.precision);
  if (e.kept.field_id) w.FieldI32(9, *e.kept.field_id);
  // The logical type beside it, an empty struct in the union's slot: STRING 1, MAP 2, LIST 3.
  int16_t logical = e.converted == ConvertedType::kUtf8   ? 1
                    : e.converted == ConvertedType::kMap  ? 2
                    : e.converted == ConvertedType::kList ? 3
                                                          : 0;
  // Two structs nest here: the outer is the union, the inner its empty member. For kUtf8 that is
  // field 10 holding field 1 with nothing in it. kNone and kMapKeyValue have no slot and give 0.
  if (logical != 0) {
    w.Field(10, Type::kStruct);
    w.BeginStruct();
    w.Field(logical, Type::kStruct);
    w.BeginStruct();
    w.EndStruct();
    w.EndStruct();
  } else if (!e.kept.logical_type.empty()) {
    w.Field(10, Type::kStruct);
    // The kept bytes are a complete union with its own stop, so no BeginStruct or EndStruct goes
    // around them.
    w.WriteEncoded(e.kept.logical_type);
  }
  w.EndStruct();
}

void WriteColumnChunk(CompactWriter& w, const ColumnChunk& c) {
  w.BeginStruct();
  w.FieldI64(2, c.file_offset);
  // The chunk must have its meta set; it is dereferenced without a test. A chunk read from a file
  // that lacked the field has none.
  const ColumnMetaData& m = *c.meta;
  w.Field(3, Type::kStruct);
  w.BeginStruct();
  w.FieldI32(1, static_cast<int32_t>(m.type));
  w.Field(2, Type::kList);
  // The header announces the count, so exactly that many elements must follow, or a reader would
  // take the next field's bytes for list elements.
  w.WriteListHeader(Type::kI32, static_cast<uint32_t>(m.encodings.size()));
  for (auto e : m.encodings) w.WriteI32(static_cast<int32_t>(e));
  w.Field(3, Type::kList);
  w.WriteListHeader(Type::kBinary, static_cast<uint32_t>(m.path.size()));
  for (const auto& p : m.path) w.WriteBinary(p);
  w.FieldI32(4, static_cast<int32_t>(m.codec));
  w.FieldI64(5, m.num_values);
  w.FieldI64(6, m.total_uncompressed_size);
  w.FieldI64(7, m.total_compressed_size);
  w.FieldI64(9, m.data_page_offset);
  // Left out when there is no dictionary page, so that a reader gets an empty optional instead of
  // offset 0.
  if (m.dictionary_page_offset) w.FieldI64(11, *m.dictionary_page_offset);
  w.EndStruct();
  w.EndStruct();
}

}  // namespace

// Returns the Thrift struct alone, without the length and magic bytes that follow a footer in a
// Parquet file. Field ids must stay in step with ReadFileMetaData and the functions it calls.
std::string EncodeFileMetaData(const FileMetaData& meta) {
  CompactWriter w;
  w.BeginStruct();
  w.FieldI32(1, meta.version);
  w.Field(2, Type::kList);
  w.WriteListHeader(Type::kStruct, static_cast<uint32_t>(meta.schema.size()));
  for (const auto& e : meta.schema) WriteSchemaElement(w, e);
  w.FieldI64(3, meta.num_rows);
  w.Field(4, Type::kList);
  w.WriteListHeader(Type::kStruct, static_cast<uint32_t>(meta.row_groups.size()));
  for (const auto& g : meta.row_groups) {
    w.BeginStruct();
    w.Field(1, Type::kList);
    w.WriteListHeader(Type::kStruct, static_cast<uint32_t>(g.columns.size()));
    for (const auto& c : g.columns) WriteColumnChunk(w, c);
    w.FieldI64(2, g.total_byte_size);
    w.FieldI64(3, g.num_rows);
    w.EndStruct();
  }
  // An empty list is omitted and reads back as an empty vector all the same. The schema and row
  // group lists are written even when empty.
  if (!meta.key_value_metadata.empty()) {
    w.Field(5, Type::kList);
    w.WriteListHeader(Type::kStruct, static_cast<uint32_t>(meta.key_value_metadata.size()));
    for (const auto& kv : meta.key_value_metadata) {
      w.BeginStruct();
      w.FieldBinary(1, kv.key);
      if (kv.value) w.FieldBinary(2, *kv.value);
      w.EndStruct();
    }
  }
  if (meta.created_by) w.FieldBinary(6, *meta.created_by);
  w.EndStruct();
  return w.Release();
}

// Writes whichever of the optional headers are set, without looking at type, so the caller must
// set the one that goes with the type. The ids match those in ReadPageHeader.
std::string EncodePageHeader(const PageHeader& h) {
  CompactWriter w;
  w.BeginStruct();
  w.FieldI32(1, static_cast<int32_t>(h.type));
  w.FieldI32(2, h.uncompressed_page_size);
  w.FieldI32(3, h.compressed_page_size);
  if (h.data_page) {
    w.Field(5, Type::kStruct);
    w.BeginStruct();
    w.FieldI32(1, h.data_page->num_values);
    w.FieldI32(2, static_cast<int32_t>(h.data_page->encoding));
    w.FieldI32(3, static_cast<int32_t>(h.data_page->definition_level_encoding));
    w.FieldI32(4, static_cast<int32_t>(h.data_page->repetition_level_encoding));
    w.EndStruct();
  }
  if (h.dictionary_page) {
    w.Field(7, Type::kStruct);
    w.BeginStruct();
    w.FieldI32(1, h.dictionary_page->num_values);
    w.FieldI32(2, static_cast<int32_t>(h.dictionary_page->encoding));
    w.EndStruct();
  }
  if (h.data_page_v2) {
    const auto& d = *h.data_page_v2;
    w.Field(8, Type::kStruct);
    w.BeginStruct();
    w.FieldI32(1, d.num_values);
    w.FieldI32(2, d.num_nulls);
    w.FieldI32(3, d.num_rows);
    w.FieldI32(4, static_cast<int32_t>(d.encoding));
    w.FieldI32(5, d.definition_levels_byte_length);
    w.FieldI32(6, d.repetition_levels_byte_length);
    // Written even when true, although the reader would assume true without it.
    w.FieldBool(7, d.is_compressed);
    w.EndStruct();
  }
  w.EndStruct();
  return w.Release();
}

}  // namespace vexmor::parquet
