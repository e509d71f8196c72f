/*
 * Assembles whole tables in memory as one string. BuildTable sends each block through Writer,
 * which appends it with a type byte and a checksum and hands back its position. Those positions
 * fill the index, metaindex and footer, so a block has to be written before whatever points to it:
 * data, value blocks and their index, index, properties, metaindex, footer. IKey and
 * NumberedRecords supply input records, and Reseal restores a valid checksum after a test has
 * changed a block.
 */
#include "platform/sstable/test_table_builder.h"

#include <snappy.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>

#include "platform/sstable/block_builder.h"
#include "platform/sstable/coding.h"
#include "platform/sstable/properties.h"

namespace vexmor::sstable::testutil {
namespace {

class Writer {
 public:
  explicit Writer(const TableOptions& o) : o_(o) {}

  // Types other than 1 and 7 leave the contents as they are but still record the given type byte,
  // which is how a test gets a block with an odd compression byte.
  BlockHandle WriteBlock(const std::string& contents, uint8_t type) {
    std::string stored;
    if (type == 1) {
      snappy::Compress(contents.data(), contents.size(), &stored);
    } else if (type == 7) {
      // A zstd block starts with its uncompressed size as a varint, ahead of the frame.
      PutVarint64(stored, contents.size());
      std::string frame(ZSTD_compressBound(contents.size()), '\0');
      frame.resize(ZSTD_compress(frame.data(), frame.size(), contents.data(), contents.size(), 3));
      stored += frame;
    } else {
      stored = contents;
    }
    BlockHandle h{out_.size(), stored.size()};
    out_ += stored;
    out_.push_back(static_cast<char>(type));
    // The checksum covers the type byte too, hence the + 1, while the handle's length counts
    // neither. A block of 100 stored bytes at offset 0 has its type at 100 and its checksum at 101
    // to 104, so the next block starts at 105.
    PutFixed32(out_, BlockChecksum(o_.checksum, out_.data() + h.offset, stored.size() + 1));
    return h;
  }

  std::string IndexValue(BlockHandle h) const {
    std::string v;
    EncodeBlockHandle(v, h);
    if (o_.format >= 3) v += std::string("\x02\x00\x07", 3);  // block properties, skipped by readers
    return v;
  }

  std::string& Out() { return out_; }

 private:
  // Held by reference, so the options must outlive the writer.
  const TableOptions& o_;
  std::string out_;
};

std::string Uint(uint64_t v) {
  std::string s;
  PutVarint64(s, v);
  return s;
}

// Low byte first, dropping whatever exceeds width: 300 in two bytes is 2c 01.
std::string Fixed(uint64_t v, size_t width) {
  std::string s;
  for (size_t i = 0; i < width; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
  return s;
}

}  // namespace

std::string IKey(std::string_view user_key, uint64_t seq, KeyKind kind) {
  std::string k(user_key);
  // The kind takes the low byte, so seq has 56 bits; higher ones are shifted out.
  PutFixed64(k, (seq << 8) | static_cast<uint8_t>(kind));
  return k;
}

std::vector<std::pair<std::string, std::string>> NumberedRecords(int n) {
  std::vector<std::pair<std::string, std::string>> out;
  char key[32];
  for (int i = 0; i < n; ++i) {
    // Zero padding keeps byte order equal to numeric order for n up to 1000000: key000009 sorts
    // before key000010.
    snprintf(key, sizeof key, "key%06d", i);
    out.emplace_back(IKey(key), "value" + std::to_string(i));
  }
  return out;
}

Table BuildTable(const std::vector<std::pair<std::string, std::string>>& records, const TableOptions& o) {
  Table t;
  Writer w(o);
  const bool flags = o.format >= 5;
  BlockBuilder data(o.restart_interval, flags);
  std::vector<std::pair<std::string, BlockHandle>> index_entries;
  // Starts with one empty block so that back() is valid from the first value on.
  std::vector<std::string> value_blocks(1);
  std::string last_key;

  auto flush = [&] {
    BlockHandle h = w.WriteBlock(data.Finish(), o.compression);
    t.data_blocks.push_back(h);
    index_entries.emplace_back(last_key, h);
  };
  for (const auto& [key, value] : records) {
    std::string v = value;
    if (o.format >= 5 && Kind(key) == KeyKind::kSet) {
      if (o.value_block_threshold > 0 && value.size() >= o.value_block_threshold) {
        // A value is never split; a new block starts once the last has reached block_size. With
        // 4096 and values of 3000 bytes, the first two land in block 0 at offsets 0 and 3000, the
        // third in block 1 at offset 0.
        if (value_blocks.back().size() >= o.block_size) value_blocks.emplace_back();
        std::string handle = "\x80";
        PutVarint64(handle, value.size());
        PutVarint64(handle, value_blocks.size() - 1);
        // The offset is the block's size before the value is appended, so this must precede the
        // append.
        PutVarint64(handle, value_blocks.back().size());
        value_blocks.back() += value;
        v = handle;
      } else {
        v = std::string(1, '\x00') + value;
      }
    }
    data.Add(key, v);
    last_key = key;
    if (data.EstimatedSize() >= o.block_size) flush();
  }
  // An empty table still gets one empty data block, filed under the empty user key, so the index
  // has an entry.
  if (!data.Empty() || index_entries.empty()) {
    if (records.empty()) last_key = IKey("");
    flush();
  }

  std::map<std::string, std::string> meta;
  uint64_t num_value_blocks = 0;
  if (o.value_block_threshold > 0 && !value_blocks.front().empty()) {
    std::string index;
    for (size_t i = 0; i < value_blocks.size(); ++i) {
      BlockHandle h = w.WriteBlock(value_blocks[i], o.compression);
      // Seven bytes per block: number, offset, length. Block 1 at offset 300 with 200 bytes is 01,
      // 2c 01 00 00, c8 00.
      index += Fixed(i, 1) + Fixed(h.offset, 4) + Fixed(h.length, 2);
    }
    num_value_blocks = value_blocks.size();
    std::string v;
    t.value_blocks_index = w.WriteBlock(index, 0);
    EncodeBlockHandle(v, t.value_blocks_index);
    // Tells the reader the three field widths, which must match the Fixed calls above.
    v += std::string("\x01\x04\x02", 3);
    meta[std::string(kValueBlocksIndexName)] = v;
  }

  BlockBuilder index_block(1, flags);
  if (o.two_level) {
    BlockBuilder top(1, flags);
    // Ten entries at four per partition give partitions of 4, 4 and 2, each listed in the top
    // block under its last key. The partition size must be above zero or the loop would not
    // advance.
    for (size_t i = 0; i < index_entries.size(); i += o.index_entries_per_partition) {
      size_t end = std::min(index_entries.size(), i + o.index_entries_per_partition);
      for (size_t j = i; j < end; ++j) index_block.Add(index_entries[j].first, w.IndexValue(index_entries[j].second));
      BlockHandle h = w.WriteBlock(index_block.Finish(), o.compression);
      top.Add(index_entries[end - 1].first, w.IndexValue(h));
    }
    t.index = w.WriteBlock(top.Finish(), o.compression);
  } else {
    for (const auto& [key, h] : index_entries) index_block.Add(key, w.IndexValue(h));
    t.index = w.WriteBlock(index_block.Finish(), o.compression);
  }

  if (o.write_properties) {
    std::map<std::string, std::string> props = {
        {"rocksdb.comparator", o.comparator},
        {"rocksdb.merge.operator", o.merge_operator},
        {"rocksdb.block.based.table.index.type", Fixed(o.two_level ? 2 : 0, 4)},
        {"rocksdb.num.entries", Uint(records.size())},
        {"rocksdb.num.data.blocks", Uint(t.data_blocks.size())},
        {"rocksdb.column.family.id", Uint(2147483647)},
        {"rocksdb.block.based.table.whole.key.filtering", "0"},
    };
    if (o.global_seqno != 0) {
      props["rocksdb.external_sst_file.version"] = Fixed(2, 4);
      props["rocksdb.external_sst_file.global_seqno"] = Fixed(o.global_seqno, 8);
    }
    if (num_value_blocks > 0) props["pebble.num.value-blocks"] = Uint(num_value_blocks);
    for (const auto& [k, v] : o.extra_properties) props[k] = v;
    BlockBuilder pb(1 << 30, false);
    for (const auto& [k, v] : props) pb.Add(k, v);
    t.properties = w.WriteBlock(pb.Finish(), 0);
    std::string v;
    EncodeBlockHandle(v, t.properties);
    meta[std::string(kPropertiesBlockName)] = v;
  }
  BlockBuilder mb(1, false);
  for (const auto& [k, v] : meta) mb.Add(k, v);
  t.metaindex = w.WriteBlock(mb.Finish(), 0);

  Footer f;
  f.format = o.format;
  f.checksum = o.checksum;
  f.metaindex = t.metaindex;
  f.index = t.index;
  w.Out() += EncodeFooter(f);
  t.bytes = std::move(w.Out());
  return t;
}

// The edit must have kept the block's length, because h still locates the type byte and the
// checksum.
void Reseal(std::string& bytes, BlockHandle h, ChecksumType checksum) {
  uint32_t c = BlockChecksum(checksum, bytes.data() + h.offset, h.length + 1);
  std::memcpy(bytes.data() + h.offset + h.length + 1, &c, 4);
}

}  // namespace vexmor::sstable::testutil
