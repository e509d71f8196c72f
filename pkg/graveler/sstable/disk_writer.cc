/*
 * Writes sorted records to a compressed table file and hashes the same records, so that the
 * finished file can be stored under a name derived from its content. WriteRecord feeds the table
 * first and then a buffer; full buffers are hashed on a second thread, one at a time. Close relies
 * on its order: finish the record hash, add the metadata, take the id, add the range properties,
 * close the table, which reads those properties, and then store the file. Abort takes the place of
 * Close or follows a failed one.
 */
#include "pkg/graveler/sstable/disk_writer.h"

#include <charconv>

#include "pkg/ident/ident.h"
#include "platform/sstable/writer.h"

namespace vexmor::graveler::sstable {

namespace vsst = ::vexmor::sstable;

namespace {

constexpr size_t kHashBufferSize = 1 << 20;

class StaticCollector final : public vsst::PropertyCollector {
 public:
  explicit StaticCollector(std::shared_ptr<Properties> props) : props_(std::move(props)) {}
  std::string Name() const override { return "static"; }
  void Add(std::string_view, std::string_view) override {}
  void Finish(std::map<std::string, std::string>& user_properties) override {
    for (const auto& [k, v] : *props_) user_properties[k] = v;
  }

 private:
  std::shared_ptr<Properties> props_;
};

// The length in front makes the boundaries unambiguous: "abc" becomes 3abc| and an empty value
// becomes 0|, so a "|" inside the data cannot be mistaken for an end. A 64-bit size needs at most
// 20 digits, which fit the array.
void AppendField(std::string& dst, std::string_view bytes) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, bytes.size());
  dst.append(digits, end);
  dst.append(bytes);
  dst.push_back('|');
}

uint64_t Fnv1a(std::string_view key) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (char c : key) {
    // The cast keeps a byte of 0x80 or more from being sign-extended where char is signed, which
    // would alter the upper bits of h and change where ranges break.
    h ^= static_cast<uint8_t>(c);
    h *= 0x100000001b3ull;
  }
  return h;
}

}  // namespace

std::function<std::unique_ptr<vsst::PropertyCollector>()> NewStaticCollector(std::shared_ptr<Properties> props) {
  return [props = std::move(props)] { return std::make_unique<StaticCollector>(props); };
}

DiskWriter::DiskWriter(const Context& ctx, std::shared_ptr<FS> fs, std::unique_ptr<StoredFile> file, block::Hasher hash,
                       const Metadata& metadata)
    : ctx_(ctx),
      fs_(std::move(fs)),
      file_(std::move(file)),
      props_(std::make_shared<Properties>(metadata.begin(), metadata.end())),
      hash_(std::move(hash)) {
  vsst::WriterOptions o;
  o.compression = vsst::CompressionType::kSnappy;
  o.checksum = vsst::ChecksumType::kCRC32c;
  o.property_collectors.push_back(NewStaticCollector(props_));
  writer_ = std::make_unique<vsst::TableWriter>(*file_, std::move(o));
}

// Defined here because TableWriter is only declared in the header, and its unique_ptr needs the
// full type to delete it.
DiskWriter::~DiskWriter() = default;

Result<std::unique_ptr<DiskWriter>> DiskWriter::New(const Context& ctx, std::shared_ptr<FS> fs,
                                                    const committed::StorageID& storage_id,
                                                    const committed::Namespace& ns, block::Hasher hash,
                                                    const Metadata& metadata) {
  auto file = fs->Create(ctx, storage_id, ns);
  if (!file) return Fail(errors::Wrap(file.error(), "opening file"));
  return std::unique_ptr<DiskWriter>(new DiskWriter(ctx, std::move(fs), std::move(*file), std::move(hash), metadata));
}

// Waiting before the swap keeps the buffers in order and leaves one thread at a time using hash_
// and hashing_. The swap hands the bytes over without a copy. The get() empties the future, so an
// earlier hashing error is reported once, by the next StartHash or FinishHash.
Error DiskWriter::StartHash() {
  Error err = pending_hash_.valid() ? pending_hash_.get() : Error{};
  if (err) return err;
  hashing_.swap(hash_buffer_);
  hash_buffer_.clear();
  pending_hash_ = std::async(std::launch::async, [this] { return hash_.Update(hashing_); });
  return {};
}

Error DiskWriter::FinishHash() {
  Error err = pending_hash_.valid() ? pending_hash_.get() : Error{};
  if (err) return err;
  err = hash_.Update(hash_buffer_);
  hash_buffer_.clear();
  return err;
}

Error DiskWriter::WriteRecord(const committed::Record& record) {
  // The table takes the record first. If it refuses one, for example a repeated key, the count,
  // the first and last keys and the hash are still unchanged, and the caller can go on with
  // another record.
  if (Error err = writer_->Set(record.key, record.value)) return errors::Wrap(err, "setting key and value");
  if (count_ == 0) first_ = record.key;
  last_ = record.key;
  ++count_;
  AppendField(hash_buffer_, record.key);
  AppendField(hash_buffer_, record.value);
  if (hash_buffer_.size() >= kHashBufferSize) return StartHash();
  return {};
}

void DiskWriter::SetMetadata(std::string key, std::string value) { (*props_)[std::move(key)] = std::move(value); }

uint64_t DiskWriter::GetApproximateSize() const { return writer_->EstimatedSize(); }

bool DiskWriter::ShouldBreakAtKey(std::string_view key, const committed::Params& params) const {
  // The size limits come before the hash: below the minimum no key ends the range, and at or above
  // the maximum any key does. In between, the outcome depends on the key and the raggedness alone.
  const uint64_t size = GetApproximateSize();
  if (size < params.MinRangeSizeBytes) return false;
  if (size >= params.MaxRangeSizeBytes) return true;
  // The conversion of a value outside the target's range is undefined, so the bounds come first.
  const double raggedness = params.RangeSizeEntriesRaggedness;
  uint64_t r = 1;
  // This is 2 to the power 64, the first double too large for uint64_t. Below it 1.9 becomes 1,
  // while zero, negative values and NaN fail both tests and leave r at 1.
  if (raggedness >= 18446744073709551616.0) {
    r = UINT64_MAX;
  } else if (raggedness >= 1) {
    r = static_cast<uint64_t>(raggedness);
  }
  return Fnv1a(key) % r == 0;
}

Result<committed::WriteResult> DiskWriter::Close() {
  if (Error err = FinishHash()) return Fail(err);
  // Hashing the metadata before the four range properties are added keeps those out of the id, so
  // the size estimate, which depends on the table's layout, cannot change the name.
  ident::MarshalStringMap(hash_, *props_);
  const std::string id = block::HexEncode(hash_.Sum());
  const uint64_t estimate = GetApproximateSize();
  (*props_)["min_key"] = first_;
  (*props_)["max_key"] = last_;
  (*props_)["count"] = std::to_string(count_);
  (*props_)["estimated_size_bytes"] = std::to_string(estimate);
  if (Error err = writer_->Close()) return Fail(errors::Wrapf(err, "sstable close ({})", id));
  if (Error err = file_->Store(ctx_, id)) return Fail(errors::Wrapf(err, "sstable store ({})", id));
  // Set after the store has succeeded, so Abort still cleans up when closing or storing failed.
  closed_ = true;
  return committed::WriteResult{id, first_, last_, count_, estimate};
}

Error DiskWriter::Abort() {
  if (closed_) return {};
  // After a failed Store the table is already closed and this second Close reports an error; the
  // local file is aborted all the same.
  Error close_err = writer_->Close();
  // The workspace file goes even when the table could not be finished, so a failed write leaves no
  // stray local file behind; the close failure is still what the caller hears of.
  Error abort_err = file_->Abort(ctx_);
  if (close_err) return errors::Wrap(close_err, "sstable file close");
  if (abort_err) return errors::Wrap(abort_err, "sstable file abort");
  return {};
}

}  // namespace vexmor::graveler::sstable
