/*
 * Writes a snapshot's state as one Parquet file of action rows and then points "_last_checkpoint"
 * at it. checkpoint opens the bucket and hands a row writer to checkpointWriter, which collects
 * the actions, writes them and returns the version and row count for the pointer. A row writer
 * must be opened before it is written to or closed. The pointer comes last, so a reader that
 * follows it finds a finished file.
 */
#include "deltorn/checkpoint/checkpoint_writer.h"

#include <fmt/format.h>

#include "deltorn/checkpoint/action_marshaller.h"
#include "deltorn/errno/errno.h"
#include "deltorn/internal/util/filenames/filenames.h"
#include "deltorn/internal/util/path/path.h"
#include "platform/parquet/writer.h"

namespace deltorn::checkpoint {

using vexmor::Fail;

namespace {
// Level entries (about 16 per add) after which a row group ends.
constexpr size_t kRowGroupEntries = size_t{1} << 18;
}  // namespace

defaultParquetActionWriter::defaultParquetActionWriter(std::shared_ptr<Bucket> bucket) : bucket_(std::move(bucket)) {}
// Defined here because the header only forward-declares FileWriter, and deleting it through
// unique_ptr needs the complete type.
defaultParquetActionWriter::~defaultParquetActionWriter() = default;

// The members are assigned only after every step has succeeded, so when the first Open fails,
// Write and Close still report ErrNotOpen.
Error defaultParquetActionWriter::Open(std::string_view name, std::string_view schema) {
  if (Error err = internal::util::path::CheckRelative(name)) return err;
  auto exists = bucket_->Exists(name);
  if (!exists) return exists.error();
  if (*exists) return err::Wrap(err::ErrFileAlreadyExists, name);
  // Parsed before the blob writer is created, so a bad schema starts no upload.
  auto parsed = vexmor::parquet::ParseSchemaDefinition(schema);
  if (!parsed) return vexmor::errors::Wrap(parsed.error(), "parsing schema definition");
  auto bw = bucket_->NewWriter(name);
  if (!bw) return bw.error();
  // Row groups of some ten thousand adds: opening a table decodes the checkpoint only as far as
  // its first rows (metaData and protocol), and a reader holds one row group decoded at a time.
  vexmor::parquet::WriterOptions options;
  options.codec = vexmor::parquet::Codec::kSnappy;
  // At about 16 entries per add, 262144 entries end a row group after roughly 16384 adds.
  options.row_group_entries = kRowGroupEntries;
  // The file writer gets a plain pointer to the blob writer. Moving the unique_ptr into bw_ below
  // does not move the object, so the pointer stays valid; bw_ is declared before fw_ and is
  // therefore destroyed after it.
  auto fw = vexmor::parquet::FileWriter::Open(bw->get(), std::move(*parsed), options);
  if (!fw) return fw.error();
  name_ = name;
  bw_ = std::move(*bw);
  fw_ = std::move(*fw);
  return {};
}

namespace {
const Error ErrNotOpen = vexmor::errors::New("parquet action writer is not open");
}  // namespace

Error defaultParquetActionWriter::Write(const action::SingleAction& action) {
  if (!fw_) return ErrNotOpen;
  vexmor::parquet::Row row;
  if (Error err = MarshalParquet(action, &row)) return err;
  // This is where a row that lacks a required column is refused; marshalling lets it pass.
  if (Error err = fw_->Write(row)) return vexmor::errors::Wrap(err, "local parquet writer writing");
  return {};
}

// The order matters: closing the file writer puts the Parquet footer into the blob, and closing
// the blob makes the object exist. If the first step fails, the blob stays unclosed and its upload
// is abandoned on destruction.
Error defaultParquetActionWriter::Close() {
  if (!fw_) return ErrNotOpen;
  if (Error err = fw_->Close()) return vexmor::errors::Wrap(err, "parquet file writer close error");
  if (Error err = bw_->Close()) return vexmor::errors::Wrap(err, "parquet blob writer close error");
  return {};
}

Result<std::unique_ptr<parquetActionWriter>> newParquetActionWriter(std::string_view log_path,
                                                                    const BucketOpener& open) {
  auto bucket = open(log_path);
  if (!bucket) return Fail(bucket.error());
  return std::make_unique<defaultParquetActionWriter>(std::move(*bucket));
}

// Collects every row in memory. A failure to get the protocol, the metadata, the files or the
// tombstones gives no rows at all, so a caller never sees a partial list.
Result<std::vector<action::SingleAction>> extractActions(CheckpointSnapshot& snapshot) {
  auto protocol = snapshot.GetProtocol();
  if (!protocol) return Fail(protocol.error());
  auto metadata = snapshot.GetMetadata();
  if (!metadata) return Fail(metadata.error());
  std::vector<action::SingleAction> out;
  out.push_back(action::Wrap(std::move(*metadata)));
  out.push_back(action::Wrap(std::move(*protocol)));
  // A state that cannot be loaded has no transactions to give; the file listing below reports it.
  if (auto txns = snapshot.SetTransactions()) {
    for (auto& t : *txns) out.push_back(action::Wrap(std::move(t)));
  }
  auto adds = snapshot.AllFiles();
  if (!adds) return Fail(adds.error());
  for (auto& a : *adds) out.push_back(action::Wrap(std::move(a)));
  auto removes = snapshot.Tombstones();
  if (!removes) return Fail(removes.error());
  for (auto& r : *removes) out.push_back(action::Wrap(std::move(r)));
  return out;
}

Result<WrittenCheckpoint> checkpointWriter::write(CheckpointSnapshot& snapshot) {
  std::string name = internal::util::filenames::CheckpointFileSingular("", snapshot.Version());
  // Done before Open, so a snapshot that cannot be loaded leaves no file behind.
  auto actions = extractActions(snapshot);
  if (!actions) return Fail(actions.error());
  if (Error err = writer_.Open(name, schema_)) return Fail(err);
  int64_t adds = 0;
  for (const auto& a : *actions) {
    if (Error err = writer_.Write(a)) return Fail(err);
    adds += a.Add ? 1 : 0;
  }
  if (Error err = writer_.Close()) return Fail(err);
  // Compares the adds written with the snapshot's own count; two adds against a count of five
  // gives ErrIllegalState. The file is already complete and stays, but the error keeps checkpoint
  // from writing the pointer.
  if (auto files = snapshot.NumOfFiles(); files && *files != adds) {
    return Fail(err::Wrap(err::ErrIllegalState, "State of the checkpoint doesn't match that of the snapshot."));
  }
  return WrittenCheckpoint{snapshot.Version(), static_cast<int64_t>(actions->size())};
}

Error checkpoint(std::string_view log_path, LineWriter& store, CheckpointSnapshot& snapshot, const BucketOpener& open) {
  auto writer = newParquetActionWriter(log_path, open);
  if (!writer) return vexmor::errors::Wrap(writer.error(), "can not new ParquetActionWriter");
  auto written = checkpointWriter(kSingleActionSchema, **writer).write(snapshot);
  if (!written) return written.error();
  // Keys with a zero value are left out, as "_last_checkpoint" readers expect.
  std::vector<std::string> keys;
  if (written->Version != 0) keys.push_back(fmt::format("\"version\":{}", written->Version));
  if (written->Size != 0) keys.push_back(fmt::format("\"size\":{}", written->Size));
  // Doubled braces are literal ones in fmt, so version 30 with 6 rows gives
  // {"version":30,"size":6}, and version 0 with 6 rows gives {"size":6}. The last argument lets
  // the write replace the pointer to an earlier checkpoint.
  return store.Write("_last_checkpoint", {fmt::format("{{{}}}", fmt::join(keys, ","))}, true);
}

}  // namespace deltorn::checkpoint
