#include "platform/parquet/reader.h"

#include <cstring>

#include <fmt/format.h>

#include "platform/parquet/column_chunk.h"
#include "platform/parquet/column_values.h"

namespace vexmor::parquet {
namespace {

// Checks that each row group's chunks are the schema's columns, in order, within the file.
Error CheckRowGroups(const FileMetaData& meta, const Schema& schema, uint64_t file_size) {
  const auto& columns = schema.Columns();
  for (const auto& g : meta.row_groups) {
    if (g.num_rows < 0) return Corrupt("negative row count");
    if (g.columns.size() != columns.size()) return Corrupt("row group columns differ from the schema");
    for (size_t i = 0; i < columns.size(); ++i) {
      const auto& m = g.columns[i].meta;
      if (!m) return Corrupt("column chunk without metadata");
      if (m->path != columns[i].PathNames() || m->type != *columns[i].Leaf().type) {
        return Corrupt(fmt::format("column chunk {} does not match the schema", columns[i].DottedPath()));
      }
      int64_t start = m->data_page_offset;
      if (m->dictionary_page_offset && *m->dictionary_page_offset > 0 && *m->dictionary_page_offset < start) {
        start = *m->dictionary_page_offset;
      }
      if (start < 4 || m->total_compressed_size < 0 || static_cast<uint64_t>(start) > file_size ||
          static_cast<uint64_t>(m->total_compressed_size) > file_size - start) {
        return Corrupt(fmt::format("column chunk {} lies outside the file", columns[i].DottedPath()));
      }
    }
  }
  return {};
}

int64_t ChunkStart(const ColumnMetaData& m) {
  if (m.dictionary_page_offset && *m.dictionary_page_offset > 0 && *m.dictionary_page_offset < m.data_page_offset) {
    return *m.dictionary_page_offset;
  }
  return m.data_page_offset;
}

// What one field of an assembled row takes at most: its name, its value and its slot in a list.
constexpr size_t kRowNodeBytes = sizeof(Field) + sizeof(Value);

// Puts one row's entries of each column into the row tree.
class Assembler {
 public:
  // A row may take max_row_bytes: its entries are charged for the fields they may create on their
  // path, since a single row of a repeated column can hold all entries of its row group.
  Assembler(const Schema& schema, std::vector<ColumnValues>& columns, size_t max_row_bytes)
      : schema_(schema), columns_(columns), max_row_nodes_(max_row_bytes / kRowNodeBytes) {
    cursors_.resize(columns.size());
  }

  Error NextRow(Row* row) {
    nodes_ = 0;
    for (size_t i = 0; i < columns_.size(); ++i) {
      if (Error err = ColumnRow(schema_.Columns()[i], columns_[i], cursors_[i], row)) return err;
    }
    return {};
  }

 private:
  struct Cursor {
    size_t entry = 0;
    size_t value = 0;
  };

  Error ColumnRow(const Column& col, ColumnValues& c, Cursor& cur, Row* row) {
    if (cur.entry >= c.def.size()) return Corrupt(fmt::format("column {} ends before the row group", col.DottedPath()));
    if (c.rep[cur.entry] != 0) return Corrupt(fmt::format("column {} starts a row inside a list", col.DottedPath()));
    // Most columns of a row are null from their top field down (a checkpoint row fills one action
    // of several): such an entry adds nothing to the row, and is passed over without a walk down
    // its path.
    if (c.def[cur.entry] == 0 && col.path.front()->repetition != Repetition::kRequired &&
        (cur.entry + 1 == c.def.size() || c.rep[cur.entry + 1] == 0)) {
      ++cur.entry;
      nodes_ += col.path.size();
      if (nodes_ > max_row_nodes_) return Corrupt("row needs more memory than the reader allows");
      return {};
    }
    // Element index per repetition level: where this column's entry goes in each repeated field.
    if (col.max_rep > 0) index_.assign(col.max_rep + 1, 0);
    bool first = true;
    while (cur.entry < c.def.size() && (first || c.rep[cur.entry] != 0)) {
      uint32_t r = c.rep[cur.entry], d = c.def[cur.entry];
      ++cur.entry;
      first = false;
      nodes_ += col.path.size();
      if (nodes_ > max_row_nodes_) return Corrupt("row needs more memory than the reader allows");
      for (uint32_t j = 1; j <= static_cast<uint32_t>(col.max_rep); ++j) {
        if (j == r) ++index_[j];
        if (j > r) index_[j] = 0;
      }
      Value* value = nullptr;
      if (d == static_cast<uint32_t>(col.max_def)) {
        if (cur.value >= c.values.size()) return Corrupt(fmt::format("column {} has too few values", col.DottedPath()));
        value = &c.values[cur.value++];
      }
      if (Error err = Insert(col, d, value, row)) return err;
    }
    return {};
  }

  // The field of that name in group, added when missing. Columns come in schema order and a
  // group's fields are added in that order too, so a field that exists is the last one added.
  static Value* Slot(Group* group, const std::string& name) {
    if (!group->empty() && group->back().name == name) return &group->back().value;
    return &group->emplace_back(Field{name, Value{}}).value;
  }

  // Moves the column's value into the row: each entry is assembled once.
  Error Insert(const Column& col, uint32_t d, Value* value, Group* group) {
    uint32_t def = 0, rep = 0;
    for (const Node* n : col.path) {
      if (n->repetition != Repetition::kRequired) {
        if (d <= def) return {};  // null or empty from here down
        ++def;
      }
      Value* slot = Slot(group, n->name);
      if (n->repetition == Repetition::kRepeated) {
        ++rep;
        if (slot->IsNull()) slot->data = List{};
        List* list = slot->As<List>();
        if (list == nullptr) return Corrupt("repeated field is not a list");
        size_t at = index_[rep];
        if (at > list->size()) return Corrupt(fmt::format("column {} skips a list element", col.DottedPath()));
        if (at == list->size()) list->emplace_back();
        slot = &(*list)[at];
      }
      if (n->IsLeaf()) {
        if (value == nullptr) return Corrupt(fmt::format("column {} lacks a value", col.DottedPath()));
        *slot = std::move(*value);
        return {};
      }
      if (slot->IsNull()) {
        // Room for every field at once, rather than growing field by field. Only outside lists:
        // such a group is made at most once per row, so what it reserves is bounded by the schema.
        slot->data = Group{};
        if (rep == 0) slot->As<Group>()->reserve(n->children.size());
      }
      group = slot->As<Group>();
      if (group == nullptr) return Corrupt("group field is not a group");
    }
    return {};
  }

  const Schema& schema_;
  std::vector<ColumnValues>& columns_;
  std::vector<Cursor> cursors_;
  std::vector<size_t> index_;
  const size_t max_row_nodes_;
  size_t nodes_ = 0;  // charged to the row being assembled
};

}  // namespace

struct FileReader::Impl {
  std::unique_ptr<Source> source;
  ReaderOptions options;
  uint64_t size = 0;
  FileMetaData meta;
  std::optional<Schema> schema;

  size_t next_group = 0;
  int64_t rows_left = 0;  // in the loaded row group
  std::vector<ColumnValues> columns;
  std::optional<Assembler> assembler;

  Error LoadRowGroup(const RowGroup& g) {
    assembler.reset();
    columns.assign(schema->Columns().size(), ColumnValues{});
    ReadBudget budget{options.max_page_bytes, options.max_row_group_bytes};
    for (size_t i = 0; i < columns.size(); ++i) {
      const Column& col = schema->Columns()[i];
      const ColumnMetaData& m = *g.columns[i].meta;
      // The chunk is read whole; its size is checked against the file, and every page against the budget.
      if (static_cast<uint64_t>(m.total_compressed_size) > options.max_row_group_bytes) {
        return Corrupt(fmt::format("column chunk {} larger than the reader allows", col.DottedPath()));
      }
      auto bytes = source->ReadAt(ChunkStart(m), m.total_compressed_size);
      if (!bytes) return bytes.error();
      if (Error err = DecodeColumnChunk(col, m.codec, *bytes, &budget, &columns[i])) {
        return errors::Wrapf(err, "column {}", col.DottedPath());
      }
      int64_t rows = 0;
      for (uint32_t r : columns[i].rep) rows += r == 0 ? 1 : 0;
      if (rows != g.num_rows) {
        return Corrupt(fmt::format("column {} holds {} rows, its row group {}", col.DottedPath(), rows, g.num_rows));
      }
    }
    rows_left = g.num_rows;
    assembler.emplace(*schema, columns, options.max_row_group_bytes);
    return {};
  }
};

FileReader::FileReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FileReader::~FileReader() = default;

Result<std::unique_ptr<FileReader>> FileReader::Open(std::unique_ptr<Source> source, ReaderOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->source = std::move(source);
  impl->options = options;
  auto size = impl->source->Size();
  if (!size) return Fail(size.error());
  impl->size = *size;
  if (*size < 12) return Fail(Corrupt("file too small for a parquet file"));
  auto head = impl->source->ReadAt(0, 4);
  if (!head) return Fail(head.error());
  auto tail = impl->source->ReadAt(*size - 8, 8);
  if (!tail) return Fail(tail.error());
  if (*head != "PAR1" || tail->substr(4) != "PAR1") return Fail(Corrupt("not a parquet file (magic bytes missing)"));
  uint32_t footer_len;
  std::memcpy(&footer_len, tail->data(), 4);
  if (footer_len > *size - 12) return Fail(Corrupt("footer longer than the file"));
  if (footer_len > options.max_footer_bytes) return Fail(Corrupt("footer larger than the reader allows"));
  auto footer = impl->source->ReadAt(*size - 8 - footer_len, footer_len);
  if (!footer) return Fail(footer.error());
  auto meta = DecodeFileMetaData(*footer, options.max_footer_decoded_bytes);
  if (!meta) return Fail(meta.error());
  impl->meta = std::move(*meta);
  auto schema = Schema::FromElements(impl->meta.schema);
  if (!schema) return Fail(schema.error());
  impl->schema.emplace(std::move(*schema));
  if (Error err = CheckRowGroups(impl->meta, *impl->schema, *size)) return Fail(err);
  return std::unique_ptr<FileReader>(new FileReader(std::move(impl)));
}

const Schema& FileReader::GetSchema() const { return *impl_->schema; }
const FileMetaData& FileReader::Metadata() const { return impl_->meta; }

Result<Row> FileReader::Next() {
  Impl& r = *impl_;
  while (r.rows_left == 0) {
    if (r.next_group >= r.meta.row_groups.size()) return Fail(ErrEndOfFile);
    if (Error err = r.LoadRowGroup(r.meta.row_groups[r.next_group++])) return Fail(err);
  }
  Row row;
  row.reserve(r.schema->Root().children.size());
  if (Error err = r.assembler->NextRow(&row)) return Fail(err);
  --r.rows_left;
  return row;
}

}  // namespace vexmor::parquet
