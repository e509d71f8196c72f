/*
 * Streams sorted records into a file through a small buffer, keeping the open data block, the
 * whole unwritten index and running totals in memory. Set closes a data block when the next record
 * would overfill it, and that block's index entry waits for the following key, since the index key
 * is derived from both neighbours. Close then writes the last data block, index, properties,
 * metaindex and footer, in an order that lets the metaindex and footer hold handles of blocks
 * already placed. A failed write is kept in the writer and returned by later Set and Close calls.
 */
#include "platform/sstable/writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/sstable/block_builder.h"
#include "platform/sstable/coding.h"
#include "platform/sstable/format.h"
#include "platform/sstable/internal_key.h"
#include "platform/sstable/properties.h"
#include "platform/sstable/reader.h"

namespace vexmor::sstable {
namespace {

constexpr size_t kWriteBufferSize = 4096;
// Index keys shortened to a separator sort after every stored key of their user key.
constexpr uint64_t kSeparatorTrailer = 0xffffffffffffff11ull;
// The trailer of a set record with sequence number 0, whose upper 56 bits are therefore zero.
constexpr uint64_t kSetTrailer = static_cast<uint64_t>(KeyKind::kSet);
// An index entry's value counts as this many bytes when deciding whether its block is full.
constexpr size_t kIndexValueEstimate = 20;
// So large that a properties block never reaches a second restart point.
constexpr int kPropertiesRestartInterval = 2147483647;

// Owns the descriptor: the destructor closes it if Close was never called.
class LocalFile final : public WritableFile {
 public:
  LocalFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~LocalFile() override {
    if (fd_ >= 0) ::close(fd_);
  }
  Error Write(std::string_view bytes) override {
    // write may accept part of the bytes or be interrupted by a signal, so the loop carries on
    // with whatever is left.
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errors::Errorf("write {}: {}", path_, std::strerror(errno));
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }
  Error Sync() override {
    if (::fsync(fd_) != 0) return errors::Errorf("sync {}: {}", path_, std::strerror(errno));
    return {};
  }
  Error Close() override {
    if (fd_ < 0) return {};
    int rc = ::close(fd_);
    // Cleared before the result is checked, so neither a second Close nor the destructor closes
    // the same descriptor number again, even after a failure.
    fd_ = -1;
    if (rc != 0) return errors::Errorf("close {}: {}", path_, std::strerror(errno));
    return {};
  }

 private:
  int fd_;
  std::string path_;
};

// Seven bits go into each byte: 127 takes one byte, 128 takes two, 16384 takes three.
size_t VarintLength(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

std::string WithTrailer(std::string_view user_key, uint64_t trailer) {
  std::string k(user_key);
  PutFixed64(k, trailer);
  return k;
}

}  // namespace

std::string Separator(std::string_view a, std::string_view b) {
  size_t n = 0;
  while (n < a.size() && n < b.size() && a[n] == b[n]) ++n;
  // One key is a prefix of the other, so there is no differing byte to raise; a comes back
  // unchanged.
  if (n >= a.size() || n >= b.size()) return std::string(a);
  const auto an = static_cast<uint8_t>(a[n]);
  const auto bn = static_cast<uint8_t>(b[n]);
  if (an >= bn) return std::string(a);
  // Raising the first differing byte must leave the result below b. That holds if b goes on after
  // that byte or the gap is wider than one: "abc" and "abq" give "abd", and so do "abc" and
  // "abdx".
  if (n + 1 < b.size() || an + 1 < bn) {
    std::string out(a.substr(0, n));
    out.push_back(static_cast<char>(an + 1));
    return out;
  }
  // Here b ends at a byte just one above a's, so raising that byte would give b itself. A later
  // byte of a is raised instead: "abcf" and "abd" give "abcg". Bytes of 0xff are passed over
  // because they can't be raised.
  for (size_t i = n + 1; i < a.size(); ++i) {
    if (static_cast<uint8_t>(a[i]) != 0xff) {
      std::string out(a.substr(0, i));
      out.push_back(static_cast<char>(static_cast<uint8_t>(a[i]) + 1));
      return out;
    }
  }
  return std::string(a);
}

// Raises the first byte that isn't 0xff and cuts the rest: "apple" gives "b". An empty key, or one
// made up of 0xff bytes, is returned as it is.
std::string Successor(std::string_view a) {
  for (size_t i = 0; i < a.size(); ++i) {
    if (static_cast<uint8_t>(a[i]) != 0xff) {
      std::string out(a.substr(0, i));
      out.push_back(static_cast<char>(static_cast<uint8_t>(a[i]) + 1));
      return out;
    }
  }
  return std::string(a);
}

namespace {

std::string Varint(uint64_t v) {
  std::string s;
  PutVarint64(s, v);
  return s;
}

std::string Fixed32(uint32_t v) {
  std::string s;
  PutFixed32(s, v);
  return s;
}

std::string_view CompressionName(CompressionType c) {
  switch (c) {
    case CompressionType::kSnappy: return "Snappy";
    case CompressionType::kZstd: return "ZSTD";
    case CompressionType::kNone: break;
  }
  return "NoCompression";
}

}  // namespace

Result<std::unique_ptr<WritableFile>> CreateLocalFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(errors::Errorf("create {}: {}", path, std::strerror(errno)));
  return std::unique_ptr<WritableFile>(std::make_unique<LocalFile>(fd, path));
}

struct TableWriter::Impl {
  // Members are initialized in the order they are declared, so opts must stay declared ahead of
  // the thresholds and builders that read it. The thresholds are rounded up: 90 percent of 4096 is
  // 3686.4 and becomes 3687.
  Impl(WritableFile& f, WriterOptions o)
      : file(&f),
        opts(std::move(o)),
        threshold((opts.block_size * static_cast<size_t>(opts.block_size_threshold) + 99) / 100),
        index_threshold((opts.index_block_size * static_cast<size_t>(opts.block_size_threshold) + 99) / 100),
        data(opts.restart_interval),
        index(1) {
    for (const auto& make : opts.property_collectors) collectors.push_back(make());
  }

  WritableFile* file;
  const WriterOptions opts;
  const size_t threshold;
  const size_t index_threshold;
  std::vector<std::unique_ptr<PropertyCollector>> collectors;

  Error err;  // sticky once the file failed
  bool closed = false;
  std::string out;      // the write buffer
  // Includes bytes still in the buffer, so a block's offset is right before the block reaches the
  // file.
  uint64_t offset = 0;  // bytes handed to the buffer so far
  uint64_t estimate = 0;
  std::string scratch;

  BlockBuilder data;
  BlockBuilder index;
  struct Partition {
    std::string last_key;
    std::string contents;
  };
  std::vector<Partition> partitions;
  // Sum of the uncompressed partition contents, used by the size estimate.
  uint64_t partitions_size = 0;
  bool pending = false;     // the last finished data block still needs its index entry
  std::string pending_key;  // that block's last user key
  BlockHandle pending_handle;

  std::string ikey;  // the record being added, reused
  bool has_last = false;
  std::string last_key;  // user key
  uint64_t num_entries = 0, raw_key_size = 0, raw_value_size = 0, data_size = 0, num_data_blocks = 0;

  // Decides whether to cut the block before adding an entry. At or over target it is full, up to
  // threshold it is not, and in between it depends on the entry. With target 4096 and size 4000, a
  // 20-byte key and an 80-byte value give 4000 + 20 + 80 + 4 + 1 + 1 = 4106, so the block is cut;
  // a 60-byte value gives 4086 and still fits. An empty block is never full, so an oversized
  // record gets a block to itself.
  static bool Full(const BlockBuilder& b, size_t target, size_t threshold, size_t key_len, size_t value_len) {
    if (b.Empty()) return false;
    const size_t size = b.EstimatedSize();
    if (size >= target) return true;
    if (size <= threshold) return false;
    size_t grown =
        size + key_len + value_len + (b.NextIsRestart() ? 4 : 0) + 4 + VarintLength(key_len) + VarintLength(value_len);
    return grown > target;
  }

  // The buffer is handed on once it holds at least kWriteBufferSize bytes, so a large block goes
  // out in one call with whatever was waiting before it.
  Error Append(std::string_view bytes) {
    out.append(bytes);
    offset += bytes.size();
    if (out.size() < kWriteBufferSize) return {};
    return FlushBuffer();
  }

  Error FlushBuffer() {
    if (out.empty()) return {};
    Error e = file->Write(out);
    // Emptied even when the write failed; callers pass the error up and Set or Close makes it
    // permanent, so these bytes are not tried again.
    out.clear();
    return e;
  }

  // Writes contents as one block with its trailer; compressed only when that saves an eighth.
  // contents is used as scratch space.
  Result<BlockHandle> WriteBlock(std::string& contents, CompressionType compression) {
    std::string* stored = &contents;
    uint8_t type = 0;
    // For 4096 bytes the compressed form must be smaller than 3584, otherwise the block is stored
    // plain with type 0.
    if (compression != CompressionType::kNone && Compress(compression, contents, scratch) &&
        scratch.size() < contents.size() - contents.size() / 8) {
      stored = &scratch;
      type = static_cast<uint8_t>(compression);
    }
    // Taken before the type byte is added, so the length covers the stored contents alone. The
    // checksum below is computed after it and includes that byte.
    BlockHandle h{offset, stored->size()};
    stored->push_back(static_cast<char>(type));
    std::string sum;
    PutFixed32(sum, BlockChecksum(opts.checksum, stored->data(), stored->size()));
    if (Error e = Append(*stored)) return Fail(e);
    if (Error e = Append(sum)) return Fail(e);
    return h;
  }

  // Set never calls this with an empty block. Finish does so for a table without records, which
  // then gets one empty data block under the empty user key.
  Error FlushData() {
    std::string last_ikey = data.Empty() ? WithTrailer("", kSetTrailer) : data.LastKey();
    std::string contents = data.Finish();
    auto h = WriteBlock(contents, opts.compression);
    if (!h) return h.error();
    data_size += h->length + kBlockTrailerSize;
    ++num_data_blocks;
    pending = true;
    pending_key.assign(UserKey(last_ikey));
    pending_handle = *h;
    return {};
  }

  // After "apple" and before "banana" the separator is "b", which is shorter than "apple" and
  // greater, so it is used with the separator trailer. After "ab" and before "abc" it is "ab"
  // itself, so the block's real last key is stored with the set trailer.
  void AddIndexEntry(const std::string& sep) {
    std::string key = sep.size() <= pending_key.size() && sep > pending_key ? WithTrailer(sep, kSeparatorTrailer)
                                                                            : WithTrailer(pending_key, kSetTrailer);
    std::string value;
    EncodeBlockHandle(value, pending_handle);
    if (Full(index, opts.index_block_size, index_threshold, key.size(), kIndexValueEstimate)) {
      std::string last = index.LastKey();
      std::string contents = index.Finish();
      partitions_size += contents.size();
      // Finished partitions stay in memory because index blocks are written after the last data
      // block. The last key is kept for the top-level index.
      partitions.push_back({std::move(last), std::move(contents)});
    }
    index.Add(key, value);
    pending = false;
  }

  void UpdateEstimate() {
    const uint64_t now = offset + data.EstimatedSize() + index.EstimatedSize() + partitions_size;
    // Flushing can shrink the sum, as the open block is counted uncompressed. Leaving the index
    // aside, offset 10000 with 4090 open bytes gives 14090; once stored as 2000 bytes plus 5 for
    // type and checksum, the sum is 12005, yet the estimate stays at 14090.
    estimate = std::max(estimate, now);
  }

  Error Set(std::string_view key, std::string_view value) {
    if (err) return err;
    if (closed) return errors::New("sstable: writer is closed");
    // has_last lets the empty key be the first one; without it, "" would compare equal to the
    // initial last_key and be refused. The check comes before any change of state.
    if (has_last && key <= std::string_view(last_key)) {
      return errors::Errorf("sstable: keys must be added in strictly increasing order: {:?} is not after {:?}", key,
                            last_key);
    }
    ikey.assign(key);
    PutFixed64(ikey, kSetTrailer);
    if (Full(data, opts.block_size, threshold, ikey.size(), value.size())) {
      if (Error e = FlushData()) return err = e;
    }
    // Has to come before the next block can be flushed, because there is room for just one pending
    // entry.
    if (pending) AddIndexEntry(Separator(pending_key, key));
    data.Add(ikey, value);
    for (auto& c : collectors) c->Add(key, value);
    has_last = true;
    last_key.assign(key);
    ++num_entries;
    // Counts the 8-byte trailer along with the user key.
    raw_key_size += ikey.size();
    raw_value_size += value.size();
    UpdateEstimate();
    return {};
  }

  // Writes a single index block if no partition was ever cut, otherwise the partitions followed by
  // a top-level block that points to them. The index size property is the uncompressed estimate in
  // the first case and the sum of stored lengths in the second.
  Result<BlockHandle> WriteIndex(std::map<std::string, std::string>& props) {
    if (partitions.empty()) {
      const uint64_t estimated = index.EstimatedSize();
      std::string contents = index.Finish();
      auto h = WriteBlock(contents, opts.compression);
      if (!h) return h;
      props["rocksdb.block.based.table.index.type"] = Fixed32(0);
      props["rocksdb.index.size"] = Varint(estimated + kBlockTrailerSize);
      return h;
    }
    // The open index block becomes the last partition.
    if (!index.Empty()) {
      std::string last = index.LastKey();
      partitions.push_back({std::move(last), index.Finish()});
    }
    BlockBuilder top(1);
    uint64_t size = 0;
    for (auto& p : partitions) {
      auto h = WriteBlock(p.contents, opts.compression);
      if (!h) return h;
      size += h->length + kBlockTrailerSize;
      std::string value;
      EncodeBlockHandle(value, *h);
      top.Add(p.last_key, value);
    }
    std::string top_contents = top.Finish();
    auto h = WriteBlock(top_contents, opts.compression);
    if (!h) return h;
    props["rocksdb.block.based.table.index.type"] = Fixed32(kTwoLevelIndex);
    props["rocksdb.index.partitions"] = Varint(partitions.size());
    props["rocksdb.top-level.index.size"] = Varint(h->length);
    props["rocksdb.index.size"] = Varint(size + h->length + kBlockTrailerSize);
    return h;
  }

  Error Finish() {
    if (!data.Empty() || num_data_blocks == 0) {
      if (Error e = FlushData()) return e;
    }
    // No key follows the last block, so its index key comes from Successor rather than Separator.
    if (pending) AddIndexEntry(Successor(pending_key));

    std::map<std::string, std::string> props;
    std::string collector_names = "[";
    for (auto& c : collectors) {
      // Collectors go first, so the writer's own properties replace a collector's entry of the
      // same name. The names are joined as "[a,b]", or "[]" without collectors.
      c->Finish(props);
      if (collector_names.size() > 1) collector_names += ",";
      collector_names += c->Name();
    }
    collector_names += "]";

    auto index_handle = WriteIndex(props);
    if (!index_handle) return index_handle.error();

    // The writer adds nothing but set records, so the counts of deletions, merge operands and
    // range deletions are zero.
    for (const char* zero :
         {"rocksdb.creation.time", "rocksdb.deleted.keys", "rocksdb.filter.size", "rocksdb.fixed.key.length",
          "rocksdb.format.version", "rocksdb.index.key.is.user.key", "rocksdb.index.value.is.delta.encoded",
          "rocksdb.merge.operands", "rocksdb.num.range-deletions", "rocksdb.oldest.key.time"}) {
      props[zero] = Varint(0);
    }
    props["rocksdb.block.based.table.prefix.filtering"] = "0";
    props["rocksdb.block.based.table.whole.key.filtering"] = "0";
    props["rocksdb.column.family.id"] = Varint(2147483647);
    props["rocksdb.comparator"] = std::string(kComparatorName);
    props["rocksdb.compression"] = std::string(CompressionName(opts.compression));
    props["rocksdb.compression_options"] =
        "window_bits=-14; level=32767; strategy=0; max_dict_bytes=0; zstd_max_train_bytes=0; enabled=0; ";
    props["rocksdb.data.size"] = Varint(data_size);
    props["rocksdb.external_sst_file.global_seqno"] = std::string(8, '\0');
    props["rocksdb.external_sst_file.version"] = Fixed32(2);
    props["rocksdb.merge.operator"] = std::string(kMergeOperatorName);
    props["rocksdb.num.data.blocks"] = Varint(num_data_blocks);
    props["rocksdb.num.entries"] = Varint(num_entries);
    props["rocksdb.prefix.extractor.name"] = "nullptr";
    props["rocksdb.property.collectors"] = collector_names;
    props["rocksdb.raw.key.size"] = Varint(raw_key_size);
    props["rocksdb.raw.value.size"] = Varint(raw_value_size);

    BlockBuilder pb(kPropertiesRestartInterval);
    // The map hands over the names in byte order, the increasing order a block's keys need.
    for (const auto& [k, v] : props) pb.Add(k, v);
    std::string props_contents = pb.Finish();
    auto props_handle = WriteBlock(props_contents, CompressionType::kNone);
    if (!props_handle) return props_handle.error();

    BlockBuilder meta(1);
    std::string value;
    EncodeBlockHandle(value, *props_handle);
    meta.Add(kPropertiesBlockName, value);
    std::string meta_contents = meta.Finish();
    auto meta_handle = WriteBlock(meta_contents, CompressionType::kNone);
    if (!meta_handle) return meta_handle.error();

    Footer f;
    f.format = 2;
    f.checksum = opts.checksum;
    f.metaindex = *meta_handle;
    f.index = *index_handle;
    if (Error e = Append(EncodeFooter(f))) return e;
    if (Error e = FlushBuffer()) return e;
    // The sync runs after the buffer is emptied and before the close, so success means the footer
    // was synced too.
    if (Error e = file->Sync()) return e;
    return file->Close();
  }
};

TableWriter::TableWriter(WritableFile& file, WriterOptions options)
    : impl_(std::make_unique<Impl>(file, std::move(options))) {}

// Destroying a writer without Close drops the buffered bytes and leaves the file without index and
// footer; it neither syncs nor closes the file.
TableWriter::~TableWriter() = default;

Error TableWriter::Set(std::string_view user_key, std::string_view value) { return impl_->Set(user_key, value); }

uint64_t TableWriter::EstimatedSize() const { return impl_->estimate; }

Error TableWriter::Close() {
  // A stored failure takes precedence over the closed state, so Close after a failed Close reports
  // the original error again.
  if (impl_->err) return impl_->err;
  if (impl_->closed) return errors::New("sstable: writer is closed");
  impl_->closed = true;
  if (Error e = impl_->Finish()) return impl_->err = e;
  return {};
}

}  // namespace vexmor::sstable
