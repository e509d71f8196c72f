/*
 * Tests the reader and its iterators on tables built in memory, both intact and damaged. Most
 * tests build a table with BuildTable, open it through MustOpen or OpenError, and then compare
 * what ReadAll or a seek yields with the records that went in. Damage is done to a copy of the
 * bytes: left alone it must fail the checksum, while Reseal makes the checksum match again so that
 * the decoders see it. Two file wrappers count reads or make them fail, which shows when the
 * reader touches the file and how file errors travel.
 */
#include "platform/sstable/reader.h"

#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "platform/sstable/errors.h"
#include "platform/sstable/iterator.h"
#include "platform/sstable/test_table_builder.h"

namespace vexmor::sstable {
namespace {

using testutil::BuildTable;
using testutil::IKey;
using testutil::NumberedRecords;
using testutil::TableOptions;
using Records = std::vector<std::pair<std::string, std::string>>;

// A failed open is reported here but only as a non-fatal failure, and null comes back, so callers
// assert on the pointer before using it.
std::unique_ptr<Reader> MustOpen(std::string bytes, std::shared_ptr<BlockCache> cache = nullptr) {
  auto r = Reader::Open(NewMemFile(std::move(bytes)), std::move(cache));
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Message());
  return r ? std::move(*r) : nullptr;
}

// A table that opens gives an empty Error, which tests as false.
Error OpenError(std::string bytes) {
  auto r = Reader::Open(NewMemFile(std::move(bytes)), nullptr);
  return r ? Error() : r.error();
}

// Every record the iterator yields, as (internal key, value); stops at the first error.
Result<Records> ReadAll(Reader& reader) {
  auto it = reader.NewIterator();
  if (!it) return Fail(it.error());
  Records out;
  while ((*it)->Next()) {
    auto v = (*it)->Value();
    if (!v) return Fail(v.error());
    out.emplace_back((*it)->Key(), *v);
  }
  // Next returns false both at the end and on failure; the error from Close tells the two apart,
  // so a table cut short by damage is not taken for a complete one.
  if (Error err = (*it)->Close()) return Fail(err);
  return out;
}

TEST(ReaderTest, ReadsEveryFormatAndOption) {
  const Records records = NumberedRecords(1000);
  struct Case {
    std::string name;
    TableOptions options;
  };
  // Five formats, three compression types and two index shapes make 30 cases.
  std::vector<Case> cases;
  for (int format = 1; format <= 5; ++format) {
    for (uint8_t compression : {0, 1, 7}) {
      for (bool two_level : {false, true}) {
        TableOptions o;
        o.format = format;
        o.compression = compression;
        o.two_level = two_level;
        // XXHash64 is used for formats 2 to 5 with compression 1, which is 8 of the 30 cases; the
        // other 22 use CRC32c.
        o.checksum = format > 1 && compression == 1 ? ChecksumType::kXXHash64 : ChecksumType::kCRC32c;
        o.block_size = 512;
        cases.push_back({fmt::format("format {} compression {} two-level {}", format, compression, two_level), o});
      }
    }
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reader = MustOpen(BuildTable(records, c.options).bytes);
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(reader->Format(), c.options.format);
    auto got = ReadAll(*reader);
    ASSERT_TRUE(got) << got.error().Message();
    // Whole internal keys are compared, so sequence numbers, kinds and order must survive as well
    // as the values.
    EXPECT_EQ(*got, records);
  }
}

// Counts reads, to tell what the reader touched.
class CountingFile final : public ReadableFile {
 public:
  CountingFile(std::string bytes, int* reads) : file_(NewMemFile(std::move(bytes))), reads_(reads) {}
  Error ReadAt(uint64_t offset, std::span<char> dst) override {
    // The call is counted before it is passed on, so a read that fails counts too. The counter
    // belongs to the test and must outlive the reader that owns this file.
    ++*reads_;
    return file_->ReadAt(offset, dst);
  }
  Result<uint64_t> Size() override { return file_->Size(); }
  Error Close() override { return file_->Close(); }

 private:
  std::unique_ptr<ReadableFile> file_;
  int* reads_;
};

void ExpectCorruption(const Error& err, std::string_view text) {
  // A fatal assertion returns from this helper only; the calling test goes on.
  ASSERT_TRUE(err) << "expected an error containing " << text;
  EXPECT_TRUE(errors::Is(err, ErrCorruption)) << err.Message();
  EXPECT_NE(err.Message().find(text), std::string::npos) << err.Message();
}

TEST(ReaderTest, SeekGEFindsTheFirstKeyNotLess) {
  // Long shared prefixes and a restart interval of 4 put most targets between restart points.
  Records records;
  // Only even numbers from 0000 to 0198 are stored, so each odd target falls in a gap between two
  // keys or past the last one.
  for (int i = 0; i < 200; i += 2) {
    records.emplace_back(IKey(fmt::format("{}/{:04}", std::string(40, 'p'), i)), fmt::format("v{}", i));
  }
  const std::string prefix(40, 'p');
  struct Case {
    std::string target;
    std::string want;  // user key, empty at the end
  };
  // Target 0077 is absent and must land on 0078, while 0078 lands on itself. The target ending in
  // "0" straight after the prefix sorts past every record, because '0' is the byte after '/'.
  const std::vector<Case> cases = {
      {"", prefix + "/0000"},
      {prefix + "/0000", prefix + "/0000"},
      {prefix + "/0001", prefix + "/0002"},
      {prefix + "/0077", prefix + "/0078"},
      {prefix + "/0078", prefix + "/0078"},
      {prefix + "/0198", prefix + "/0198"},
      {prefix + "/0199", ""},
      {prefix + "0", ""},
      {"q", ""},
  };
  for (int format : {1, 2, 5}) {
    for (bool two_level : {false, true}) {
      TableOptions o;
      o.format = format;
      o.two_level = two_level;
      o.restart_interval = 4;
      o.block_size = 300;
      // Small partitions make a two-level seek choose among several of them instead of finding
      // everything in one.
      o.index_entries_per_partition = 2;
      auto reader = MustOpen(BuildTable(records, o).bytes);
      ASSERT_NE(reader, nullptr);
      auto it = std::move(*reader->NewIterator());
      // One iterator serves all the targets, so a seek must not depend on where the previous one
      // left it.
      for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("format {} two-level {} target {}", format, two_level, c.target));
        bool valid = it->SeekGE(c.target);
        EXPECT_EQ(valid, !c.want.empty());
        // Running off the end is not an error, so Err stays empty even when SeekGE returns false.
        EXPECT_FALSE(it->Err());
        if (!valid) continue;
        EXPECT_EQ(it->UserKey(), c.want);
        std::string at = std::string(it->UserKey());
        // Stepping on from a seek continues in key order.
        if (it->Next()) {
          EXPECT_GT(it->UserKey(), at);
        }
      }
      EXPECT_FALSE(it->Close());
    }
  }
}

TEST(ReaderTest, RefusesBadFooters) {
  const std::string table = BuildTable(NumberedRecords(10), TableOptions{}).bytes;
  // Edits a copy of the table in place; the callback gets a pointer to the first byte of the
  // footer, so its offsets count from there.
  auto with_footer = [&](auto edit) {
    std::string t = table;
    edit(t.data() + t.size() - kVersionedFooterSize);
    return t;
  };
  // The version takes bytes 41 to 44 and the magic number bytes 45 to 52, which end the 53-byte
  // footer. That is why the bad-magic case below flips byte 52.
  auto version = [](uint64_t magic, uint32_t v) {
    return [=](char* f) {
      std::memcpy(f + 41, &v, 4);
      std::memcpy(f + 45, &magic, 8);
    };
  };
  struct Case {
    std::string name;
    std::string bytes;
    std::string error;  // empty: opens
  };
  // Byte 0 holds the checksum type and the block handles start at byte 1. Filling 40 bytes with
  // 0xff stops just before the version at byte 41, so the footer is still recognised, but each
  // byte says that another follows and the handle never ends. The 50-byte case keeps the magic
  // number while losing the first 3 bytes of the footer.
  const std::vector<Case> cases = {
      {"bad magic", with_footer([](char* f) { f[52] ^= 1; }), "invalid table (bad magic number"},
      {"format 2 version 1", with_footer(version(kBlockBasedMagic, 1)), "unsupported format version 1"},
      {"format 2 version 3", with_footer(version(kBlockBasedMagic, 3)), "unsupported format version 3"},
      {"format 2 version 2", with_footer(version(kBlockBasedMagic, 2)), ""},
      {"extended version 0", with_footer(version(kExtendedMagic, 0)), "unsupported format version 0"},
      {"extended version 4", with_footer(version(kExtendedMagic, 4)), "unsupported format version 4"},
      {"checksum none", with_footer([](char* f) { f[0] = 0; }), "unsupported checksum type 0"},
      {"checksum xxhash32", with_footer([](char* f) { f[0] = 2; }), "unsupported checksum type 2"},
      {"checksum xxh3", with_footer([](char* f) { f[0] = 4; }), "unsupported checksum type 4"},
      {"metaindex handle beyond the file",
       with_footer([](char* f) { std::memcpy(f + 1, "\x80\x80\x80\x80\x10\x01\x00\x01", 8); }),
       "ends beyond the file size"},
      {"index handle cut off", with_footer([](char* f) { std::memset(f + 1, 0xff, 40); }),
       "bad metaindex block handle"},
      {"versioned magic in 50 bytes", table.substr(table.size() - 50), "footer too short: 50 bytes"},
      {"empty file", "", "file size 0 is too small"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = OpenError(c.bytes);
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      ExpectCorruption(err, c.error);
    }
  }
}

TEST(ReaderTest, RefusesA47ByteFileWithoutReadingIt) {
  int reads = 0;
  auto r = Reader::Open(std::make_unique<CountingFile>(std::string(47, '\0'), &reads), nullptr);
  ASSERT_FALSE(r);
  ExpectCorruption(r.error(), "file size 47 is too small");
  // The size alone decides, before any read. A 50-byte file gets further, as the footer test above
  // shows with its different message.
  EXPECT_EQ(reads, 0);
}

TEST(ReaderTest, FlippedByteInADataBlockFailsThatBlockOnly) {
  TableOptions o;
  o.block_size = 256;
  const auto table = BuildTable(NumberedRecords(100), o);
  // At least three blocks are needed so that the damaged second one has an intact block on either
  // side.
  ASSERT_GE(table.data_blocks.size(), 3u);
  const BlockHandle bad = table.data_blocks[1];
  std::string bytes = table.bytes;
  // The checksum is not recomputed, so the flipped bit has to show up as a mismatch when this
  // block is read.
  bytes[bad.offset + 3] ^= 0x20;
  auto reader = MustOpen(bytes);  // footer, metaindex and properties still read
  ASSERT_NE(reader, nullptr);
  auto it = std::move(*reader->NewIterator());
  int before = 0;
  while (it->Next()) ++before;
  EXPECT_GT(before, 0);  // the records of the first block came through
  ExpectCorruption(it->Err(), fmt::format("checksum mismatch in block at offset {} length {}", bad.offset, bad.length));
  EXPECT_FALSE(it->Next());  // a failed iterator stays failed
  // Close repeats the iterator's error, so a caller who only looks there still learns of it.
  ExpectCorruption(it->Close(), "checksum mismatch");
}

TEST(ReaderTest, DamageOutsideDataBlocks) {
  TableOptions o;
  o.block_size = 256;
  const auto table = BuildTable(NumberedRecords(100), o);
  // Each call starts from the intact table, so a case has exactly one damaged byte.
  auto flip = [&](uint64_t at) {
    std::string b = table.bytes;
    b[at] ^= 0x01;
    return b;
  };
  // Load reads the metaindex and the properties, so damage to either one fails the open itself.
  ExpectCorruption(OpenError(flip(table.metaindex.offset)), "checksum mismatch");
  ExpectCorruption(OpenError(flip(table.properties.offset + 1)), "checksum mismatch");
  // A damaged index is the iterator's creation error.
  auto reader = MustOpen(flip(table.index.offset));
  // The open succeeds because Load never reads the index block; NewIterator is the first to do so.
  ASSERT_NE(reader, nullptr);
  auto it = reader->NewIterator();
  ASSERT_FALSE(it);
  ExpectCorruption(it.error(), fmt::format("offset {} length {}", table.index.offset, table.index.length));
}

TEST(ReaderTest, UnknownCompressionTypeIsRefused) {
  for (uint8_t type : {2, 4, 0x80}) {
    TableOptions o;
    o.compression = type;
    auto reader = MustOpen(BuildTable(NumberedRecords(10), o).bytes);
    // Opening still works because the metaindex and properties blocks do not carry the odd type.
    ASSERT_NE(reader, nullptr);
    auto it = reader->NewIterator();  // the index block carries the type too
    ASSERT_FALSE(it);
    // The type is printed as a number, so 0x80 is expected as 128.
    ExpectCorruption(it.error(), fmt::format("unknown block compression type {}", type));
  }
}

TEST(ReaderTest, PropertiesDecide) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> props;
    std::string error;
  };
  // Load refuses the unknown names, and the quotes in the expected text come from the {:?} format.
  // The last two rows fail earlier, in DecodeProperties: "abc" has 3 bytes where 4 are needed, and
  // "1234567" has 7 where 8 are needed.
  const std::vector<Case> cases = {
      {"bytewise comparator", {{"rocksdb.comparator", "leveldb.BytewiseComparator"}}, ""},
      {"empty comparator", {{"rocksdb.comparator", ""}}, ""},
      {"other comparator", {{"rocksdb.comparator", "reverse"}}, "comparator \"reverse\""},
      {"merge nullptr", {{"rocksdb.merge.operator", "nullptr"}}, ""},
      {"merge empty", {{"rocksdb.merge.operator", ""}}, ""},
      {"merge concatenate", {{"rocksdb.merge.operator", "pebble.concatenate"}}, ""},
      {"other merge", {{"rocksdb.merge.operator", "sum"}}, "merge operator \"sum\""},
      {"short index type", {{"rocksdb.block.based.table.index.type", "abc"}}, "shorter than 4"},
      {"short global seqno", {{"rocksdb.external_sst_file.global_seqno", "1234567"}}, "shorter than 8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TableOptions o;
    o.extra_properties = c.props;
    Error err = OpenError(BuildTable(NumberedRecords(3), o).bytes);
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      ExpectCorruption(err, c.error);
    }
  }
}

TEST(ReaderTest, PropertyValuesDecodeByType) {
  TableOptions o;
  o.extra_properties = {{"rocksdb.block.based.table.prefix.filtering", "1"},
                        {"rocksdb.block.based.table.whole.key.filtering", "true"},
                        {"rocksdb.num.entries", "\xff\xff"},  // cut-off varint reads as 0
                        {"range.min", "key000000"}};
  auto reader = MustOpen(BuildTable(NumberedRecords(3), o).bytes);
  ASSERT_NE(reader, nullptr);
  const Properties& p = reader->GetProperties();
  // A flag stored as "1" reads as true, but the word "true" does not.
  EXPECT_TRUE(p.prefix_filtering);
  EXPECT_FALSE(p.whole_key_filtering);
  EXPECT_EQ(p.num_entries, 0u);
  // This number is not among the extra properties above, so it comes from what the builder writes
  // by itself.
  EXPECT_EQ(p.column_family_id, 2147483647u);
  EXPECT_EQ(p.comparator_name, "leveldb.BytewiseComparator");
  // Comparing the whole map also shows that names with a field of their own are not copied into
  // it.
  EXPECT_EQ(p.user_properties, (std::map<std::string, std::string, std::less<>>{{"range.min", "key000000"}}));
}

TEST(ReaderTest, TableWithoutPropertiesOrRecords) {
  TableOptions o;
  o.write_properties = false;
  auto reader = MustOpen(BuildTable(NumberedRecords(50), o).bytes);
  ASSERT_NE(reader, nullptr);
  // Without a properties block the fields keep their defaults, and Load accepts the empty
  // comparator name.
  EXPECT_EQ(reader->GetProperties().comparator_name, "");
  EXPECT_EQ(reader->GetProperties().index_type, 0u);
  EXPECT_EQ(ReadAll(*reader)->size(), 50u);

  for (int format : {1, 2, 5}) {
    TableOptions empty;
    empty.format = format;
    auto r = MustOpen(BuildTable({}, empty).bytes);
    ASSERT_NE(r, nullptr);
    auto it = std::move(*r->NewIterator());
    // A table without records simply ends: Next and SeekGE return false and Close has no error to
    // give.
    EXPECT_FALSE(it->Next());
    EXPECT_FALSE(it->SeekGE("a"));
    EXPECT_FALSE(it->Close());
  }
}

TEST(ReaderTest, GlobalSequenceNumberReplacesEverySequenceNumber) {
  TableOptions o;
  o.global_seqno = 77;
  o.block_size = 128;
  o.two_level = true;
  auto reader = MustOpen(BuildTable(NumberedRecords(40), o).bytes);
  ASSERT_NE(reader, nullptr);
  auto got = ReadAll(*reader);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 40u);
  // The trailer holds the sequence number above an 8-bit kind: 77 << 8 is 19712, and kind 1 makes
  // it 19713 for every record, whatever number the record was written with.
  for (const auto& [key, value] : *got) EXPECT_EQ(Trailer(key), (77u << 8) | 1u);
  auto it = std::move(*reader->NewIterator());
  // The replaced sequence number must not disturb seeking, here through a two-level index over
  // small blocks.
  ASSERT_TRUE(it->SeekGE("key000017"));
  EXPECT_EQ(it->UserKey(), "key000017");
}

TEST(ReaderTest, OtherKindsPassThroughAndFormat5PrefixesOnlySets) {
  // Entries of one user key go from the higher sequence number to the lower, so c at 7 stands
  // before c at 6.
  Records records = {{IKey("a", 9, KeyKind::kDelete), ""},
                     {IKey("b", 8, KeyKind::kMerge), "m"},
                     {IKey("c", 7, KeyKind::kSet), "s"},
                     {IKey("c", 6, KeyKind::kSet), "older"}};
  for (int format : {2, 5}) {
    TableOptions o;
    o.format = format;
    auto reader = MustOpen(BuildTable(records, o).bytes);
    ASSERT_NE(reader, nullptr);
    // The values must come back byte for byte in both formats: nothing extra in front of "s", and
    // nothing missing from "m" or the empty value of the delete.
    EXPECT_EQ(*ReadAll(*reader), records);
    auto it = std::move(*reader->NewIterator());
    ASSERT_TRUE(it->SeekGE("c")) << format << " " << it->Err().Message();
    EXPECT_EQ(it->Key(), IKey("c", 7));  // the newest entry of a user key comes first
  }
}

TEST(ReaderTest, ValueBlocks) {
  Records records;
  // Every third value has 100 bytes and exceeds the threshold of 50, so 100 of the 300 records use
  // value blocks; the 5-byte values stay next to their keys.
  for (int i = 0; i < 300; ++i) {
    records.emplace_back(IKey(fmt::format("k{:04}", i)),
                         std::string(i % 3 == 0 ? 100 : 5, static_cast<char>('a' + i % 26)));
  }
  TableOptions o;
  o.format = 5;
  o.value_block_threshold = 50;
  o.block_size = 1024;
  o.compression = 1;
  const auto table = BuildTable(records, o);
  auto cache = BlockCache::New(1 << 20);
  auto reader = MustOpen(table.bytes, cache);
  ASSERT_NE(reader, nullptr);
  EXPECT_TRUE(reader->HasValueBlocks());
  // Reading through a cache also checks that value blocks and entry blocks can share it without
  // being mistaken for each other.
  EXPECT_EQ(*ReadAll(*reader), records);

  EXPECT_FALSE(reader->Close());

  // The value-blocks index entry of block 0 claims another number, or is cut off.
  std::string bad_number = table.bytes;
  // The first byte of the index is the block number of its first entry, which should be 0.
  bad_number[table.value_blocks_index.offset] = 5;
  // With a matching checksum the error must come from the check on the entry, not from the
  // trailer.
  testutil::Reseal(bad_number, table.value_blocks_index, o.checksum);
  std::string truncated = table.bytes;
  truncated[table.value_blocks_index.offset + 4] = '\xff';  // value block 0 now far beyond the file
  testutil::Reseal(truncated, table.value_blocks_index, o.checksum);
  for (const auto& [bytes, text] : {std::pair{bad_number, "value-blocks index entry 0 carries block number 5"},
                                    std::pair{truncated, "extends beyond the end of the file"}}) {
    auto r = MustOpen(bytes);
    ASSERT_NE(r, nullptr);
    auto it = std::move(*r->NewIterator());
    // Opening and seeking both succeed, because the value-blocks index is not needed until Value
    // fetches the 100-byte value of k0000.
    ASSERT_TRUE(it->SeekGE("k0000"));
    auto v = it->Value();
    ASSERT_FALSE(v);
    ExpectCorruption(v.error(), text);
    // A value that cannot be fetched does not stop the iterator: k0001 is in place.
    ASSERT_TRUE(it->Next());
    // The value of record 1 has 5 bytes, below the threshold, so reading it does not touch the
    // damaged index.
    EXPECT_EQ(*it->Value(), records[1].second);
  }
}

TEST(ReaderTest, IndexEntriesThatAreNotHandles) {
  for (bool two_level : {false, true}) {
    TableOptions o;
    o.block_size = 128;
    o.two_level = two_level;
    auto table = BuildTable(NumberedRecords(30), o);
    // The first entry's key is an 17-byte internal key after a 3-byte header; its value follows.
    std::string bytes = table.bytes;
    // Skipping 3 header bytes and 17 key bytes puts the value 20 bytes into the block. The third
    // header byte, at offset 2, is the length of that value.
    const uint64_t value_at = table.index.offset + 3 + 17;
    const auto value_length = static_cast<uint8_t>(bytes[table.index.offset + 2]);
    // A run of 0xff bytes never ends a varint, so the value cannot be decoded as a handle, while
    // the entry around it stays well formed.
    std::memset(bytes.data() + value_at, 0xff, value_length);
    testutil::Reseal(bytes, table.index, o.checksum);
    auto reader = MustOpen(bytes);
    ASSERT_NE(reader, nullptr);
    auto it = std::move(*reader->NewIterator());
    // Creating the iterator works, since parsing the index does not decode its handles; the first
    // Next does.
    EXPECT_FALSE(it->Next());
    ExpectCorruption(it->Err(), two_level ? "corrupt top level index entry" : "corrupt index entry");
  }
}

TEST(ReaderTest, BlockCacheServesRepeatedReadsWithinItsBound) {
  TableOptions o;
  o.block_size = 512;
  const std::string bytes = BuildTable(NumberedRecords(2000), o).bytes;
  for (size_t capacity : {size_t{0}, size_t{16} << 10, size_t{64} << 20}) {
    SCOPED_TRACE(capacity);
    auto cache = BlockCache::New(capacity);
    int reads = 0;
    auto reader = std::move(*Reader::Open(std::make_unique<CountingFile>(bytes, &reads), cache));
    // Load reads around the cache, so the reads made by the open are set aside and only block
    // reads are compared.
    const int open_reads = reads;
    ASSERT_EQ(ReadAll(*reader)->size(), 2000u);
    const int first_pass = reads - open_reads;
    ASSERT_EQ(ReadAll(*reader)->size(), 2000u);
    const int second_pass = reads - open_reads - first_pass;
    EXPECT_LE(cache->Usage(), capacity);
    if (capacity == 0) {
      // With no capacity nothing is kept, so the second pass repeats each read of the first.
      EXPECT_EQ(second_pass, first_pass);
    } else if (capacity == (size_t{64} << 20)) {
      // Everything fits in 64 MiB, the index block included, so the second pass does not touch the
      // file.
      EXPECT_EQ(second_pass, 0);
    } else {
      EXPECT_GT(second_pass, 0);  // 16 KiB holds a fraction of the blocks
    }
    EXPECT_FALSE(reader->Close());
  }
}

// Opens under one file name find the blocks an earlier open read; other names and nameless opens
// do not, and without capacity nothing is found.
TEST(ReaderTest, OpensOfOneFileNameShareCachedBlocks) {
  TableOptions o;
  o.block_size = 512;
  const std::string bytes = BuildTable(NumberedRecords(2000), o).bytes;
  struct Case {
    const char* first;
    const char* second;
    size_t capacity;
    bool shared;
  } cases[] = {
      {"range-a", "range-a", size_t{64} << 20, true},
      {"range-a", "range-b", size_t{64} << 20, false},
      {"", "", size_t{64} << 20, false},
      {"range-a", "range-a", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} then {}, capacity {}", c.first, c.second, c.capacity));
    auto cache = BlockCache::New(c.capacity);
    int reads = 0;
    auto earlier = std::move(*Reader::Open(std::make_unique<CountingFile>(bytes, &reads), cache, c.first));
    ASSERT_EQ(ReadAll(*earlier)->size(), 2000u);
    EXPECT_FALSE(earlier->Close());
    // The earlier reader is closed, so from here on the counter sees only the later one. The cache
    // lives on because the test holds it too.
    reads = 0;
    auto later = std::move(*Reader::Open(std::make_unique<CountingFile>(bytes, &reads), cache, c.second));
    const int open_reads = reads;
    ASSERT_EQ(ReadAll(*later)->size(), 2000u);
    // Even a shared open reads the file for its footer, metaindex and properties, so sharing means
    // no reads beyond those.
    EXPECT_EQ(reads == open_reads, c.shared) << reads - open_reads << " block reads";
    EXPECT_FALSE(later->Close());
  }
}

// A file that fails every read after the first n.
class FailingFile final : public ReadableFile {
 public:
  FailingFile(std::string bytes, int ok_reads, Error err)
      : file_(NewMemFile(std::move(bytes))), ok_reads_(ok_reads), err_(std::move(err)) {}
  Error ReadAt(uint64_t offset, std::span<char> dst) override {
    // The count drops on every call. Starting from 2, the calls see 2, 1 and 0: two go through,
    // and the third and all later ones fail.
    return ok_reads_-- > 0 ? file_->ReadAt(offset, dst) : err_;
  }
  Result<uint64_t> Size() override { return file_->Size(); }
  Error Close() override { return file_->Close(); }

 private:
  std::unique_ptr<ReadableFile> file_;
  int ok_reads_;
  Error err_;
};

TEST(ReaderTest, FileReadErrorsPassUnchanged) {
  const Error io = errors::New("disk on fire");
  const std::string bytes = BuildTable(NumberedRecords(10), TableOptions{}).bytes;
  // Reads at open: footer, metaindex, properties; then the index, then the data block.
  for (int ok_reads = 0; ok_reads < 5; ++ok_reads) {
    SCOPED_TRACE(ok_reads);
    auto reader = Reader::Open(std::make_unique<FailingFile>(bytes, ok_reads, io), nullptr);
    Error err;
    // With 0, 1 or 2 good reads the open fails, with 3 NewIterator fails, and with 4 the first
    // Next does; err picks up the error from whichever step it was.
    if (!reader) {
      err = reader.error();
    } else if (auto it = (*reader)->NewIterator(); !it) {
      err = it.error();
    } else {
      EXPECT_FALSE((*it)->Next());
      err = (*it)->Err();
    }
    // SameAs asks for the very error the file gave, so callers can recognise it and it is not
    // reported as corruption.
    EXPECT_TRUE(err.SameAs(io)) << err.Message();
  }
}

TEST(ReaderTest, ConcurrentIteratorsShareOneReaderAndCache) {
  TableOptions o;
  o.block_size = 256;
  o.compression = 1;
  const Records records = NumberedRecords(3000);
  // The 8 KiB cache cannot hold the table: 3000 records need at least 3 header bytes each, 9000 in
  // all. The threads therefore keep inserting blocks while others are pushed out.
  auto reader = MustOpen(BuildTable(records, o).bytes, BlockCache::New(8 << 10));
  ASSERT_NE(reader, nullptr);
  // Each thread writes only its own element, so the counts need no lock.
  std::vector<int> mismatches(6);
  {
    // The threads are joined when this vector goes out of scope, before the counts are compared.
    std::vector<std::jthread> threads;
    for (size_t t = 0; t < mismatches.size(); ++t) {
      threads.emplace_back([&, t] {
        for (int round = 0; round < 3; ++round) {
          auto got = ReadAll(*reader);
          if (!got || *got != records) ++mismatches[t];
        }
      });
    }
  }
  EXPECT_EQ(mismatches, std::vector<int>(6, 0));
}

// Damage inside blocks whose checksums are then made to match, so the decoders themselves meet the
// bad bytes: every outcome must be records or a corruption error, never a crash or a hang.
TEST(ReaderTest, ResealedDamageIsRefusedNotTrusted) {
  // The fixed seed gives the same damage on every run, so a failure can be repeated.
  std::mt19937 rng(11);
  for (int format : {1, 2, 5}) {
    for (bool two_level : {false, true}) {
      TableOptions o;
      o.format = format;
      o.two_level = two_level;
      o.block_size = 200;
      o.restart_interval = 3;
      // Format 5 also gets compression and value blocks, which puts the decompressor and the
      // value-blocks index in the way of the damage.
      o.compression = format == 5 ? 1 : 0;
      o.value_block_threshold = format == 5 ? 7 : 0;
      const auto table = BuildTable(NumberedRecords(60), o);
      std::vector<BlockHandle> blocks = table.data_blocks;
      blocks.insert(blocks.end(), {table.index, table.metaindex, table.properties});
      if (format == 5) blocks.push_back(table.value_blocks_index);
      // The picks below take a remainder by the block length, so an empty block would mean a
      // division by zero.
      ASSERT_TRUE(std::ranges::all_of(blocks, [](BlockHandle h) { return h.length > 0; }));
      for (int round = 0; round < 400; ++round) {
        std::string bytes = table.bytes;
        const BlockHandle h = blocks[rng() % blocks.size()];
        for (int flips = 1 + rng() % 3; flips > 0; --flips) {
          // Flips stay within the contents and leave the trailer to Reseal. Two flips may hit the
          // same bit and cancel out, which is fine because undamaged records are an accepted
          // outcome too.
          bytes[h.offset + rng() % h.length] ^= static_cast<char>(1 << (rng() % 8));
        }
        testutil::Reseal(bytes, h, o.checksum);
        auto reader = Reader::Open(NewMemFile(bytes), nullptr);
        if (!reader) {
          EXPECT_TRUE(errors::Is(reader.error(), ErrCorruption)) << reader.error().Message();
          continue;
        }
        auto it = (*reader)->NewIterator();
        if (!it) {
          EXPECT_TRUE(errors::Is(it.error(), ErrCorruption)) << it.error().Message();
          continue;
        }
        int steps = 0;
        // The table has 60 records, so 10000 steps can only mean that the iterator is going in
        // circles; the bound turns a hang into a failed check.
        while ((*it)->Next() && steps < 10000) {
          ++steps;
          (void)(*it)->Value();
        }
        EXPECT_LT(steps, 10000);
        const Error err = (*it)->Err();
        EXPECT_TRUE(!err || errors::Is(err, ErrCorruption)) << err.Message();
        (void)(*it)->Close();
        // Seeking takes another path through the damaged blocks. Its result is not compared; it
        // only has to return.
        auto seek = (*reader)->NewIterator();
        if (seek && (*seek)->SeekGE("key000030")) (void)(*seek)->Value();
      }
    }
  }
}

}  // namespace
}  // namespace vexmor::sstable
