/*
 * Decodes the two metadata blocks that describe a table. DecodeMetaIndex turns the metaindex into
 * handles of the other special blocks, and DecodeProperties turns the properties block into typed
 * fields, with unknown names kept as user properties. Both take over the block, scan it once with
 * a BlockIter and copy what they need, and both fail as a whole on the first bad entry they
 * refuse. The tables of names decide where a property goes.
 */
#include "platform/sstable/properties.h"

#include <array>
#include <utility>

#include "platform/sstable/block_iter.h"
#include "platform/sstable/coding.h"
#include "platform/sstable/errors.h"

namespace vexmor::sstable {
namespace {

using UintField = uint64_t Properties::*;

// Maps a name to the field it fills; a null field means the value is recognised and dropped. The
// size has to match the number of entries: with too few, the rest would become empty names with
// null fields, and a property with an empty name would vanish here instead of reaching the user
// properties.
constexpr std::array<std::pair<std::string_view, UintField>, 28> kUintProperties{{
    {"rocksdb.column.family.id", &Properties::column_family_id},
    {"rocksdb.data.size", &Properties::data_size},
    {"rocksdb.index.size", &Properties::index_size},
    {"rocksdb.index.partitions", &Properties::index_partitions},
    {"rocksdb.top-level.index.size", &Properties::top_level_index_size},
    {"rocksdb.num.data.blocks", &Properties::num_data_blocks},
    {"rocksdb.num.entries", &Properties::num_entries},
    {"rocksdb.deleted.keys", &Properties::num_deletions},
    {"rocksdb.merge.operands", &Properties::num_merge_operands},
    {"rocksdb.num.range-deletions", &Properties::num_range_deletions},
    {"rocksdb.raw.key.size", &Properties::raw_key_size},
    {"rocksdb.raw.value.size", &Properties::raw_value_size},
    {"rocksdb.filter.size", &Properties::filter_size},
    {"pebble.num.value-blocks", &Properties::num_value_blocks},
    {"pebble.num.values.in.value-blocks", &Properties::num_values_in_value_blocks},
    {"pebble.value-blocks.size", &Properties::value_blocks_size},
    // Known, always zero in practice; decoded so they do not show up as user properties.
    {"rocksdb.fixed.key.length", nullptr},
    {"rocksdb.format.version", nullptr},
    {"rocksdb.creation.time", nullptr},
    {"rocksdb.oldest.key.time", nullptr},
    {"rocksdb.file.creation.time", nullptr},
    {"rocksdb.index.key.is.user.key", nullptr},
    {"rocksdb.index.value.is.delta.encoded", nullptr},
    {"pebble.num.range-key-sets", nullptr},
    {"pebble.num.range-key-dels", nullptr},
    {"pebble.num.range-key-unsets", nullptr},
    {"pebble.raw.range-key.key.size", nullptr},
    {"pebble.raw.range-key.value.size", nullptr},
}};

constexpr std::array<std::pair<std::string_view, std::string Properties::*>, 2> kStringProperties{{
    {"rocksdb.comparator", &Properties::comparator_name},
    {"rocksdb.merge.operator", &Properties::merge_operator_name},
}};

// Names that are recognised but whose values are not kept; listing them here keeps them out of the
// user properties.
constexpr std::array<std::string_view, 6> kKnownStrings{"rocksdb.compression",           "rocksdb.compression_options",
                                                        "rocksdb.prefix.extractor.name", "rocksdb.property.collectors",
                                                        "rocksdb.column.family.name",    "rocksdb.filter.policy"};

// Bytes after the fourth are ignored. The little-endian bytes 02 00 00 00 give 2.
Result<uint32_t> Fixed32Property(std::string_view name, std::string_view value) {
  if (value.size() < 4) return Fail(Corruptf("property {} of {} bytes is shorter than 4", name, value.size()));
  return DecodeFixed32(value.data());
}

// Decodes one known property into props; false when the name is not a known one.
Result<bool> DecodeKnown(std::string_view name, std::string_view value, Properties& props) {
  for (const auto& [known, field] : kUintProperties) {
    if (name != known) continue;
    uint64_t v = 0;
    // The bytes AC 02 give 0x2C + 2 x 128 = 300, and anything after the varint is ignored. Unlike
    // the fixed-width properties further down, a damaged value here does not fail the table.
    if (DecodeVarint64(value, &v) == 0) v = 0;  // a cut-off or overflowing varint reads as 0
    if (field != nullptr) props.*field = v;
    return true;
  }
  for (const auto& [known, field] : kStringProperties) {
    if (name != known) continue;
    props.*field = std::string(value);
    return true;
  }
  for (std::string_view known : kKnownStrings) {
    if (name == known) return true;
  }
  // Both fields must have the same type, or the type of the braced list cannot be deduced.
  for (auto [known, field] : {std::pair{"rocksdb.block.based.table.index.type", &Properties::index_type},
                              std::pair{"rocksdb.external_sst_file.version", &Properties::external_sst_file_version}}) {
    if (name != known) continue;
    auto v = Fixed32Property(name, value);
    if (!v) return Fail(v.error());
    props.*field = *v;
    return true;
  }
  if (name == "rocksdb.external_sst_file.global_seqno") {
    if (value.size() < 8) {
      return Fail(Corruptf("property {} of {} bytes is shorter than 8", name, value.size()));
    }
    // Iterator hands this number to each block cursor it sets up.
    props.global_seqno = DecodeFixed64(value.data());
    return true;
  }
  if (name == "rocksdb.block.based.table.prefix.filtering") {
    // Only the exact text 1 means true; any other value, the empty one included, reads as false.
    props.prefix_filtering = value == "1";
    return true;
  }
  if (name == "rocksdb.block.based.table.whole.key.filtering") {
    props.whole_key_filtering = value == "1";
    return true;
  }
  return false;
}

// Decodes a handle that must be followed by exactly extra bytes. Offset 1000 takes two varint
// bytes and length 50 takes one, so with extra = 3 the value has to be 6 bytes long.
Result<BlockHandle> ExactHandle(std::string_view name, std::string_view value, size_t extra) {
  BlockHandle h;
  size_t n = DecodeBlockHandle(value, &h);
  if (n == 0 || n + extra != value.size()) {
    return Fail(Corruptf("invalid table (bad metaindex entry {})", name));
  }
  return h;
}

}  // namespace

Result<MetaIndex> DecodeMetaIndex(BlockRef block) {
  MetaIndex meta;
  std::optional<BlockHandle> legacy_range_del;
  BlockIter it;
  it.Reset(std::move(block));
  for (it.SeekToFirst(); it.Valid(); it.Next()) {
    const std::string_view name = it.Key();
    const std::string_view value = it.Value();
    const bool value_index = name == kValueBlocksIndexName;
    // Checked before the name is looked at, so an entry with an unknown name still has to hold a
    // well-formed handle, though it is then dropped.
    auto h = ExactHandle(name, value, value_index ? 3 : 0);
    if (!h) return Fail(h.error());
    if (name == kPropertiesBlockName) {
      meta.properties = *h;
    } else if (name == kRangeDelBlockName) {
      meta.range_del = *h;
    } else if (name == kLegacyRangeDelBlockName) {
      legacy_range_del = *h;
    } else if (name == kRangeKeyBlockName) {
      meta.range_key = *h;
    } else if (value_index) {
      // ExactHandle has already established that exactly three bytes follow the handle, so
      // stepping back 3 from the end stays inside the value.
      const auto* w = reinterpret_cast<const uint8_t*>(value.data() + value.size() - 3);
      for (int i = 0; i < 3; ++i) {
        if (w[i] == 0 || w[i] > 8) return Fail(Corruptf("invalid value-blocks index width {}", w[i]));
      }
      meta.value_blocks_index = ValueBlocksIndexHandle{*h, w[0], w[1], w[2]};
    }
  }
  // The loop also ends when the block is damaged; without this check a cut-off metaindex would
  // pass for one with fewer entries.
  if (it.Err()) return Fail(it.Err());
  // Decided after the loop so that the order of the entries does not matter: the legacy name
  // counts only when the current one is absent.
  if (!meta.range_del) meta.range_del = legacy_range_del;
  return meta;
}

Result<Properties> DecodeProperties(BlockRef block) {
  Properties props;
  BlockIter it;
  it.Reset(std::move(block));
  for (it.SeekToFirst(); it.Valid(); it.Next()) {
    // The result has three outcomes: an error ends the decoding, true means the property was dealt
    // with, and false sends it to the user properties. A known name that occurs twice keeps the
    // later value.
    auto known = DecodeKnown(it.Key(), it.Value(), props);
    if (!known) return Fail(known.error());
    if (!*known) props.user_properties.emplace(it.Key(), it.Value());
  }
  if (it.Err()) return Fail(it.Err());
  return props;
}

}  // namespace vexmor::sstable
