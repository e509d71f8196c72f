/*
 * Writes rows to a sink as a Parquet file. Write shreds a row into one buffer per leaf column, and
 * once the buffers reach a size limit FlushRowGroup cuts each column into pages and sends them
 * out. Open sends the leading magic, and Close flushes the remaining rows and adds the footer, so
 * a file is complete only after Close. The running offset and the metadata gathered on the way
 * feed that footer. A failed sink write sets a flag that makes later Write and Close calls fail.
 */
#include "platform/parquet/writer.h"

#include <fmt/format.h>

#include "platform/parquet/column_values.h"
#include "platform/parquet/encoding.h"

namespace vexmor::parquet {
namespace {

// ErrRowSchema goes in as a cause as well as in the text, so a caller can tell a row that does not
// fit from a failed write.
Error RowError(std::string_view what) {
  return errors::WithCauses(fmt::format("{}: {}", ErrRowSchema.Message(), what), {ErrRowSchema});
}

// Types must match exactly, with no widening: an int32_t in an INT64 column is refused. String
// lengths count too, so a fixed_len_byte_array(16) takes exactly 16 bytes. The node must be a
// leaf, as its type is read unchecked.
bool HoldsType(const Node& leaf, const Value& v) {
  switch (*leaf.type) {
    case PhysicalType::kBoolean: return v.As<bool>() != nullptr;
    case PhysicalType::kInt32: return v.As<int32_t>() != nullptr;
    case PhysicalType::kInt64: return v.As<int64_t>() != nullptr;
    case PhysicalType::kFloat: return v.As<float>() != nullptr;
    case PhysicalType::kDouble: return v.As<double>() != nullptr;
    case PhysicalType::kByteArray: return v.As<std::string>() != nullptr;
    case PhysicalType::kInt96: return v.As<std::string>() != nullptr && v.As<std::string>()->size() == 12;
    case PhysicalType::kFixedLenByteArray:
      return v.As<std::string>() != nullptr && v.As<std::string>()->size() == static_cast<size_t>(leaf.type_length);
  }
  return false;
}

// One leaf column's buffered entries: a definition and a repetition level per entry, and the
// values already in their PLAIN form (AppendPlain), so that each value of a row is copied once,
// into its column's buffer, rather than into a heap block of its own.
struct ColumnBuffer {
  // def and rep grow together, one item each per entry, while plain grows only for entries that
  // hold a value.
  std::vector<Level> def;
  std::vector<Level> rep;
  std::string plain;
  size_t values = 0;
};

// The dotted name of a field, built only for error texts.
struct PathLink {
  std::string_view name;
  // Points into the stack frame of an enclosing GroupFields call, so a link must not outlive the
  // call that made it. Null for a top-level field.
  const PathLink* parent;
  std::string Text() const { return parent == nullptr ? std::string(name) : parent->Text() + "." + std::string(name); }
};

// Shreds rows into the leaf columns, in the schema's column order.
class Shredder {
 public:
  // found is scratch space kept by the caller from row to row.
  Shredder(std::vector<ColumnBuffer>& columns, std::vector<const Value*>& found) : columns_(columns), found_(found) {}

  Error Row(const Node& root, const Group& row) {
    next_ = 0;
    // A row that failed returns early and leaves its slots behind, so they are dropped here.
    found_.clear();
    return GroupFields(root, row, {0, 0, 0}, nullptr);
  }

 private:
  struct Levels {
    uint32_t rep;    // of the entry about to be written
    uint32_t def;    // reached so far
    uint32_t depth;  // repeated nodes from the root down to here
  };

  // A null at (rep, def) for every leaf under n.
  void Null(const Node& n, uint32_t rep, uint32_t def) {
    if (n.IsLeaf()) {
      // Leaves are visited in column order, so stepping next_ once per leaf keeps it on the right
      // column.
      auto& c = columns_[next_++];
      c.def.push_back(def);
      c.rep.push_back(rep);
      return;
    }
    // Required children get an entry too. With add present but partitionValues null, both key and
    // value get def 1, below their maximums of 3 and 4, which marks them as holding no value.
    for (const auto& child : n.children) Null(child, rep, def);
  }

  // Writes a value that is there; l already counts n's own level. A leaf reached this way has def
  // equal to its column's max_def, which FlushRowGroup relies on to tell values from nulls.
  Error Present(const Node& n, const Value& v, Levels l, const PathLink* path) {
    if (n.IsLeaf()) {
      if (!HoldsType(n, v)) return RowError(fmt::format("field {} is not of its column's type", path->Text()));
      auto& c = columns_[next_++];
      c.def.push_back(l.def);
      c.rep.push_back(l.rep);
      AppendPlain(*n.type, v, &c.plain);
      ++c.values;
      return {};
    }
    const Group* g = v.As<Group>();
    if (g == nullptr) return RowError(fmt::format("field {} is not a group", path->Text()));
    return GroupFields(n, *g, l, path);
  }

  Error GroupFields(const Node& n, const Group& g, Levels l, const PathLink* path) {
    // Each child's field, the first of its name, found in one pass over the fields; the slots sit
    // on a stack that nested groups push onto, so they are held by index.
    const size_t base = found_.size();
    // An index stays good when the vector reallocates in a nested call; a pointer to a slot would
    // not.
    found_.resize(base + n.children.size(), nullptr);
    for (const auto& f : g) {
      size_t k = 0;
      while (k < n.children.size() && n.children[k].name != f.name) ++k;
      // A field that the schema does not know fails the row rather than being dropped.
      if (k == n.children.size()) return RowError(fmt::format("unknown field {}", PathLink{f.name, path}.Text()));
      if (found_[base + k] == nullptr) found_[base + k] = &f.value;
    }
    for (size_t k = 0; k < n.children.size(); ++k) {
      const Node& child = n.children[k];
      PathLink child_path{child.name, path};
      const Value* v = found_[base + k];
      // An explicit null counts as an absent field.
      if (v != nullptr && v->IsNull()) v = nullptr;
      switch (child.repetition) {
        case Repetition::kRequired:
          if (v == nullptr) return RowError(fmt::format("required field {} is missing", child_path.Text()));
          if (Error err = Present(child, *v, l, &child_path)) return err;
          break;
        case Repetition::kOptional:
          if (v == nullptr) {
            // The level stays at the parent's, without the one that this optional node would add.
            Null(child, l.rep, l.def);
          } else if (Error err = Present(child, *v, {l.rep, l.def + 1, l.depth}, &child_path)) {
            return err;
          }
          break;
        case Repetition::kRepeated: {
          const List* list = v == nullptr ? nullptr : v->As<List>();
          if (v != nullptr && list == nullptr) {
            return RowError(fmt::format("repeated field {} is not a list", child_path.Text()));
          }
          // A missing list and an empty one are stored alike, as one null entry per leaf.
          if (list == nullptr || list->empty()) {
            Null(child, l.rep, l.def);
            break;
          }
          size_t start = next_;
          for (size_t i = 0; i < list->size(); ++i) {
            // Each element fills the same leaf columns again, so next_ goes back to the first of
            // them. After the last element it stands past them, ready for the next child.
            next_ = start;
            if ((*list)[i].IsNull()) return RowError(fmt::format("repeated field {} holds a null", child_path.Text()));
            // The first element continues whatever the parent began; later ones repeat at this
            // node's depth. Two key_value entries in a row's map give key the repetition levels 0
            // and 1, both with def 3.
            Levels el{i == 0 ? l.rep : l.depth + 1, l.def + 1, l.depth + 1};
            if (Error err = Present(child, (*list)[i], el, &child_path)) return err;
          }
          break;
        }
      }
    }
    // Gives the slots back to the enclosing group, whose own slots lie below base.
    found_.resize(base);
    return {};
  }

  std::vector<ColumnBuffer>& columns_;
  std::vector<const Value*>& found_;
  size_t next_ = 0;  // the column the next leaf writes to
};

}  // namespace

struct FileWriter::Impl {
  Impl(Sink* s, Schema sc, WriterOptions o) : sink(s), schema(std::move(sc)), options(std::move(o)) {}

  // Not owned; it has to stay alive until Close has returned.
  Sink* sink;
  Schema schema;
  WriterOptions options;
  // Same order and count as schema.Columns(), so one index serves both.
  std::vector<ColumnBuffer> columns;
  FileMetaData meta;
  // Bytes sent to the sink so far, which is also the file position of the next page.
  uint64_t offset = 0;
  size_t buffered_bytes = 0;
  size_t buffered_entries = 0;
  int64_t buffered_rows = 0;
  bool failed = false;
  // Reused from row to row and page to page rather than allocated anew.
  std::vector<size_t> sizes_scratch;
  std::vector<uint32_t> levels_scratch;
  std::vector<const Value*> found_scratch;

  Error Append(std::string_view data) {
    if (Error err = sink->Write(data)) {
      // Part of the data may have gone out, so offset can no longer be trusted and the writer
      // stays failed.
      failed = true;
      return err;
    }
    offset += data.size();
    return {};
  }

  // One data page of the entries [begin, end), whose num_values values are plain.
  Error WritePage(const Column& col, const ColumnBuffer& c, size_t begin, size_t end, std::string_view plain,
                  size_t num_values, ColumnMetaData* m) {
    std::string rep, def, packed;
    std::vector<uint32_t>& levels = levels_scratch;
    // A column whose maximum level is 0 stores no levels of that kind, since each would be 0.
    if (col.max_rep > 0) {
      levels.assign(c.rep.begin() + begin, c.rep.begin() + end);
      EncodeHybrid(levels, BitWidth(col.max_rep), &rep);
    }
    if (col.max_def > 0) {
      levels.assign(c.def.begin() + begin, c.def.begin() + end);
      EncodeHybrid(levels, BitWidth(col.max_def), &def);
    }
    if (*col.Leaf().type == PhysicalType::kBoolean) {
      // Packed here and not in the buffer, because each page's bits start on a fresh byte and page
      // ends are not known earlier. packed is declared at the top as plain goes on viewing it.
      PackBooleans(plain, &packed);
      plain = packed;
    }
    const std::string_view values = plain;

    PageHeader h;
    std::string body;
    auto count = static_cast<int32_t>(end - begin);
    if (options.data_page_v2) {
      // Version 2 compresses the values alone and puts the levels, repetition first, uncompressed
      // in front of them. Version 1 below compresses levels and values together.
      auto compressed = Compress(options.codec, values);
      if (!compressed) return compressed.error();
      int32_t rows = 0;
      // A repetition level of 0 marks the start of a row.
      for (size_t i = begin; i < end; ++i) rows += c.rep[i] == 0 ? 1 : 0;
      h.type = PageType::kDataPageV2;
      h.data_page_v2 = DataPageHeaderV2{count,
                                        static_cast<int32_t>(count - num_values),
                                        rows,
                                        Encoding::kPlain,
                                        static_cast<int32_t>(def.size()),
                                        static_cast<int32_t>(rep.size()),
                                        options.codec != Codec::kUncompressed};
      h.uncompressed_page_size = static_cast<int32_t>(rep.size() + def.size() + values.size());
      body.reserve(rep.size() + def.size() + compressed->size());
      body.append(rep).append(def).append(*compressed);
    } else {
      // Each kind of level with its four-byte length, then the values, in one buffer.
      std::string raw;
      raw.reserve(8 + rep.size() + def.size() + values.size());
      auto with_length = [&raw](const std::string& levels) {
        // Low byte first: a length of 300 is written as 2c 01 00 00.
        auto n = static_cast<uint32_t>(levels.size());
        for (int i = 0; i < 4; ++i) raw.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
        raw.append(levels);
      };
      if (col.max_rep > 0) with_length(rep);
      if (col.max_def > 0) with_length(def);
      raw.append(values);
      auto compressed = Compress(options.codec, raw);
      if (!compressed) return compressed.error();
      h.type = PageType::kDataPage;
      h.data_page = DataPageHeader{count, Encoding::kPlain, Encoding::kRle, Encoding::kRle};
      h.uncompressed_page_size = static_cast<int32_t>(raw.size());
      body = std::move(*compressed);
    }
    h.compressed_page_size = static_cast<int32_t>(body.size());
    std::string header = EncodePageHeader(h);
    // The page header counts in both totals at its full size, as it is never compressed.
    m->total_uncompressed_size += static_cast<int64_t>(header.size()) + h.uncompressed_page_size;
    m->total_compressed_size += static_cast<int64_t>(header.size() + body.size());
    if (Error err = Append(header)) return err;
    return Append(body);
  }

  Error FlushRowGroup() {
    // Lets Close flush unconditionally; a file without rows gets no row group.
    if (buffered_rows == 0) return {};
    RowGroup group;
    group.num_rows = buffered_rows;
    for (size_t i = 0; i < columns.size(); ++i) {
      const Column& col = schema.Columns()[i];
      ColumnBuffer& c = columns[i];
      ColumnMetaData m;
      m.type = *col.Leaf().type;
      m.encodings = {Encoding::kPlain, Encoding::kRle};
      m.path = col.PathNames();
      m.codec = options.codec;
      // Counts entries, nulls included, not just stored values.
      m.num_values = static_cast<int64_t>(c.def.size());
      m.data_page_offset = static_cast<int64_t>(offset);
      // Pages end at the first row start after page_size bytes of values.
      const std::string_view plain = c.plain;
      size_t begin = 0, first_byte = 0, values = 0, bytes = 0;
      // Runs one step past the last entry, and that step closes the final page.
      for (size_t e = 0; e <= c.def.size(); ++e) {
        // The end test comes first so that rep is not read past its end.
        bool row_start = e == c.def.size() || c.rep[e] == 0;
        // Entry e is not yet counted here, so it opens the next page. With a page_size of 100 and
        // required values of 40 bytes, the test first holds at e = 3, giving a page of three
        // values and 120 bytes. Nulls add no bytes, so a column of nulls becomes one page.
        if (e > begin && row_start && (bytes >= options.page_size || e == c.def.size())) {
          if (Error err = WritePage(col, c, begin, e, plain.substr(first_byte, bytes), values, &m)) return err;
          begin = e, first_byte += bytes, values = 0, bytes = 0;
        }
        if (e < c.def.size() && c.def[e] == static_cast<uint32_t>(col.max_def)) {
          // Measures the value at the front of the bytes not yet counted.
          bytes += PlainValueSize(m.type, col.Leaf().type_length, plain.substr(first_byte + bytes));
          ++values;
        }
      }
      group.total_byte_size += m.total_uncompressed_size;
      group.columns.push_back(ColumnChunk{m.data_page_offset, std::move(m)});
      // plain views this buffer, so it is emptied only after the column's last page has been
      // written.
      c = ColumnBuffer{};
    }
    meta.num_rows += buffered_rows;
    meta.row_groups.push_back(std::move(group));
    buffered_rows = 0, buffered_bytes = 0, buffered_entries = 0;
    return {};
  }
};

FileWriter::FileWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined where Impl is complete, as deleting it requires. Nothing is written here, so dropping a
// writer without Close leaves a file without a footer.
FileWriter::~FileWriter() = default;

Result<std::unique_ptr<FileWriter>> FileWriter::Open(Sink* sink, Schema schema, WriterOptions options) {
  // A trial run, so that a codec that cannot be used is reported before the sink receives a byte.
  if (auto probe = Compress(options.codec, ""); !probe) return Fail(probe.error());
  auto impl = std::unique_ptr<Impl>(new Impl(sink, std::move(schema), std::move(options)));
  impl->columns.resize(impl->schema.Columns().size());
  impl->meta.schema = impl->schema.Elements();
  impl->meta.created_by = impl->options.created_by;
  // Goes through Append so that offset counts it: the first page starts at 4.
  if (Error err = impl->Append("PAR1")) return Fail(err);
  return std::unique_ptr<FileWriter>(new FileWriter(std::move(impl)));
}

const Schema& FileWriter::GetSchema() const { return impl_->schema; }

Error FileWriter::Write(const Row& row) {
  Impl& w = *impl_;
  if (w.failed) return errors::New("parquet writer: an earlier write failed");
  // Each column's entries, plain bytes and values before the row, to take it back if it fails.
  std::vector<size_t>& sizes = w.sizes_scratch;
  sizes.clear();
  // Three numbers per column, so column i has its own at 3 * i and the two after it. def and rep
  // share the first.
  for (const auto& c : w.columns) sizes.insert(sizes.end(), {c.def.size(), c.plain.size(), c.values});
  // A row can fail after some columns have taken their entries, so all are cut back to their old
  // sizes. failed stays unset, and the caller may go on with another row.
  if (Error err = Shredder(w.columns, w.found_scratch).Row(w.schema.Root(), row)) {
    for (size_t i = 0; i < w.columns.size(); ++i) {
      w.columns[i].def.resize(sizes[3 * i]);
      w.columns[i].rep.resize(sizes[3 * i]);
      w.columns[i].plain.resize(sizes[3 * i + 1]);
      w.columns[i].values = sizes[3 * i + 2];
    }
    return err;
  }
  for (size_t i = 0; i < w.columns.size(); ++i) {
    w.buffered_entries += w.columns[i].def.size() - sizes[3 * i];
    w.buffered_bytes += w.columns[i].plain.size() - sizes[3 * i + 1];
  }
  ++w.buffered_rows;
  // Checked after a whole row, so no row is split between groups. The entry limit matters for
  // sparse rows, whose nulls add entries but no plain bytes.
  if (w.buffered_bytes >= w.options.row_group_bytes || w.buffered_entries >= w.options.row_group_entries) {
    return w.FlushRowGroup();
  }
  return {};
}

Error FileWriter::Close() {
  Impl& w = *impl_;
  if (w.failed) return errors::New("parquet writer: an earlier write failed");
  if (Error err = w.FlushRowGroup()) return err;
  std::string footer = EncodeFileMetaData(w.meta);
  // Taken before anything is appended, as the length covers the metadata alone. A reader finds it
  // just ahead of the closing magic and steps back from there to the metadata.
  auto n = static_cast<uint32_t>(footer.size());
  for (int i = 0; i < 4; ++i) footer.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  footer += "PAR1";
  return w.Append(footer);
}

}  // namespace vexmor::parquet
