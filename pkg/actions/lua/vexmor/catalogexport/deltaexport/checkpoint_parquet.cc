/*
 * Loads a whole Parquet file into rows, rewrites selected action columns and writes the rows to a
 * new file with the same schema. The rewrite makes two passes: the first goes column by column,
 * turns values into JSON, rewrites them and collects the results per row; the second writes the
 * rows in their original order with those results put in. Values that need no change never go
 * through JSON on their way to the output. The loaded rows are not modified, so one opened file
 * can be inspected and rewritten repeatedly.
 */
#include "pkg/actions/lua/vexmor/catalogexport/deltaexport/checkpoint_parquet.h"

#include <limits>
#include <map>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pkg/actions/lua/vexmor/catalogexport/deltaexport/parquet_json.h"
#include "platform/parquet/reader.h"
#include "platform/parquet/writer.h"
#include "platform/text/text.h"

namespace vexmor::actions::lua::vexmor::catalogexport::deltaexport {

struct checkpointParquet::Impl {
  std::unique_ptr<parquet::FileReader> reader;  // kept for the source's schema
  std::vector<parquet::Row> rows;

  // The index is not checked; callers pass one below the number of top-level columns, such as a
  // result of column().
  const parquet::Node& Column(size_t i) const { return reader->GetSchema().Root().children[i]; }
};

checkpointParquet::checkpointParquet(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
checkpointParquet::~checkpointParquet() = default;

Result<std::unique_ptr<checkpointParquet>> openCheckpointParquet(std::string bytes) {
  auto reader = parquet::FileReader::Open(std::make_unique<parquet::MemorySource>(std::move(bytes)));
  if (!reader) return Fail(reader.error());
  auto impl = std::make_unique<checkpointParquet::Impl>();
  impl->reader = std::move(*reader);
  // Next reports the end of the file as an error, so ErrEndOfFile is the normal way out. Any other
  // error fails the open, and no partly read file is returned.
  while (true) {
    auto row = impl->reader->Next();
    if (!row) {
      if (errors::Is(row.error(), parquet::ErrEndOfFile)) break;
      return Fail(row.error());
    }
    impl->rows.push_back(std::move(*row));
  }
  // The constructor is private and reachable here through friendship, which std::make_unique does
  // not have, hence the plain new.
  return std::unique_ptr<checkpointParquet>(new checkpointParquet(std::move(impl)));
}

size_t checkpointParquet::numRows() const { return impl_->rows.size(); }

std::optional<size_t> checkpointParquet::column(std::string_view name, bool fold) const {
  const auto& columns = impl_->reader->GetSchema().Root().children;
  for (size_t i = 0; i < columns.size(); ++i) {
    // With fold, "SIDECAR" finds a column named "sidecar"; if several names match, the first in
    // schema order is returned.
    if (fold ? text::EqualFoldASCII(columns[i].name, name) : columns[i].name == name) return i;
  }
  return std::nullopt;
}

std::string checkpointParquet::chunkedValueJSON(size_t column, size_t row) const {
  if (row >= impl_->rows.size()) return "null";
  const parquet::Node& node = impl_->Column(column);
  std::string out;
  AppendFieldJSON(out, node, parquet::FindField(impl_->rows[row], node.name));
  return out;
}

Result<rewrittenParquet> checkpointParquet::rewrite(std::string_view table_path, const statPhysicalAddress& stat,
                                                    const pathTransformer& transform, const sidecarSizes& sizes) const {
  const parquet::Schema& source = impl_->reader->GetSchema();
  const std::vector<parquet::Row>& rows = impl_->rows;
  // Rewritten values by row; a row is copied only when it is written, one at a time.
  std::map<size_t, std::vector<parquet::Field>> replaced;
  rewrittenParquet out;
  for (size_t c = 0; c < source.Root().children.size(); ++c) {
    const parquet::Node& node = source.Root().children[c];
    const std::string lower = text::ToLowerASCII(node.name);
    const bool file_action = lower == "add" || lower == "remove";
    // Without sizes there is nothing to patch, so sidecar values skip the JSON conversion
    // altogether.
    const bool sidecar = lower == "sidecar" && !sizes.empty();
    const bool metadata = lower == "metadata";
    if (!file_action && !sidecar && !metadata) continue;  // kept as read
    for (size_t r = 0; r < rows.size(); ++r) {
      const std::string value = chunkedValueJSON(c, r);
      if (value == "null") continue;
      if (metadata) {
        // Overwritten on each non-null value, so the last row's value remains. The column itself
        // is written back unchanged.
        out.metadata = value;
        continue;
      }
      std::string rewritten;
      if (file_action) {
        auto action = rewriteFileAction(value, node.name, table_path, stat, transform);
        if (!action) return Fail(action.error());
        // An unchanged action keeps its loaded value and so avoids a round trip through JSON.
        if (action->unchanged) continue;
        rewritten = std::move(action->bytes);
      } else {
        auto patched = patchSidecarAction(value, sizes);
        if (!patched) return Fail(patched.error());
        if (*patched == value) continue;
        rewritten = std::move(*patched);
      }
      // With exceptions turned off, invalid text gives a discarded value, which becomes an
      // ordinary error below.
      const nlohmann::json doc = nlohmann::json::parse(rewritten, nullptr, false);
      if (doc.is_discarded()) return Fail(errors::Errorf("unmarshal column {}: invalid JSON", node.name));
      auto loaded = FieldFromJSON(node, doc);
      if (!loaded) return Fail(errors::Wrapf(loaded.error(), "unmarshal column {}", node.name));
      replaced[r].push_back({node.name, std::move(*loaded)});
    }
  }

  auto schema = parquet::Schema::FromRoot(source.Root());
  if (!schema) return Fail(schema.error());
  parquet::WriterOptions options;
  options.codec = parquet::Codec::kSnappy;
  // Limits that are never reached keep the output in one row group.
  options.row_group_bytes = std::numeric_limits<size_t>::max();
  options.row_group_entries = std::numeric_limits<size_t>::max();
  parquet::StringSink sink;
  auto writer = parquet::FileWriter::Open(&sink, std::move(*schema), options);
  if (!writer) return Fail(writer.error());
  for (size_t r = 0; r < rows.size(); ++r) {
    auto it = replaced.find(r);
    if (it == replaced.end()) {
      if (Error err = (*writer)->Write(rows[r])) return Fail(err);
      continue;
    }
    parquet::Row row = rows[r];
    // The dereference relies on the first pass: a replacement is recorded only where the row had a
    // non-null value in that column.
    for (auto& field : it->second) *parquet::FindField(row, field.name) = std::move(field.value);
    // Frees the row's replacement list as soon as it is used; the iterator must not be used after
    // this.
    replaced.erase(it);
    if (Error err = (*writer)->Write(row)) return Fail(err);
  }
  // Close has to come before the sink is read, since it completes the file with its footer.
  if (Error err = (*writer)->Close()) return Fail(err);
  out.bytes = sink.Data();
  return out;
}

Result<rewrittenParquet> rewriteParquet(std::string bytes, std::string_view table_path, const statPhysicalAddress& stat,
                                        const pathTransformer& transform, const sidecarSizes& sizes) {
  auto file = openCheckpointParquet(std::move(bytes));
  if (!file) return Fail(file.error());
  return (*file)->rewrite(table_path, stat, transform, sizes);
}

}  // namespace vexmor::actions::lua::vexmor::catalogexport::deltaexport
