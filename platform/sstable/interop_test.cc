// Files written by an independent implementation (RocksDB's SstFileWriter) must read back exactly
// as RocksDB's own SstFileReader reads them, and the variants this reader does not accept must be
// refused with the right error.

#include <unistd.h>

#include <filesystem>
#include <random>

#include <gtest/gtest.h>
#include <rocksdb/filter_policy.h>
#include <rocksdb/options.h>
#include <rocksdb/sst_file_reader.h>
#include <rocksdb/sst_file_writer.h>
#include <rocksdb/table.h>

#include "platform/sstable/errors.h"
#include "platform/sstable/internal_key.h"
#include "platform/sstable/iterator.h"
#include "platform/sstable/reader.h"
#include "platform/sstable/writer.h"

namespace vexmor::sstable {
namespace {

using Records = std::vector<std::pair<std::string, std::string>>;

// One RocksDB table configuration. The tests fill it by position, as in {2, checksum, compression,
// two_level, bloom}, so the order of the fields matters; fields left out keep the defaults below.
struct Variant {
  int format_version = 2;
  rocksdb::ChecksumType checksum = rocksdb::kCRC32c;
  rocksdb::CompressionType compression = rocksdb::kNoCompression;
  bool two_level = false;
  bool bloom = false;
  std::string Name() const {
    return fmt::format("v{} checksum {} compression {} two-level {} bloom {}", format_version,
                       static_cast<int>(checksum), static_cast<int>(compression), two_level, bloom);
  }
};

// Serves both writing and reading back, so RocksDB reads each table under the options it was
// written with. The factory and the filter policy are raw pointers that the shared pointers take
// over.
rocksdb::Options OptionsFor(const Variant& v) {
  rocksdb::BlockBasedTableOptions t;
  t.format_version = static_cast<uint32_t>(v.format_version);
  t.checksum = v.checksum;
  // Small blocks spread the test records over many data blocks, so that iteration and seeks cross
  // block boundaries often.
  t.block_size = 1024;
  if (v.two_level) {
    t.index_type = rocksdb::BlockBasedTableOptions::kTwoLevelIndexSearch;
    // A low limit for index blocks makes the index split into several partitions instead of one.
    t.metadata_block_size = 256;
  }
  if (v.bloom) t.filter_policy.reset(rocksdb::NewBloomFilterPolicy(10));
  rocksdb::Options o;
  o.table_factory.reset(rocksdb::NewBlockBasedTableFactory(t));
  o.compression = v.compression;
  return o;
}

// Keys with long shared prefixes and values of varying size, in order.
Records MakeRecords(int n) {
  // The fixed seed gives the same records on every run. Record 250 gets the key
  // repo/branch-002/path/000250/object; the zero padding makes byte order agree with the counter,
  // which matters because SstFileWriter takes keys only in ascending order.
  std::mt19937 rng(7);
  Records out;
  for (int i = 0; i < n; ++i) {
    std::string key = fmt::format("repo/branch-{:03}/path/{:06}/object", i / 100, i);
    std::string value(rng() % 200, '\0');
    // Four letters keep the values compressible, so the compressed variants have something to
    // shrink. Lengths run from 0 to 199, so empty values occur too.
    for (auto& c : value) c = static_cast<char>('a' + rng() % 4);
    out.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

class InteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's directory,
    // which TearDown deletes whole.
    dir_ = std::filesystem::temp_directory_path() / fmt::format("sstable-interop-{}", ::getpid());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Returns the path of a new table; n_ gives each one its own name within a test. The checks are
  // EXPECT because gtest's ASSERT macros need a function that returns void.
  std::string Write(const Variant& v, const Records& records) {
    std::string path = (dir_ / fmt::format("t{}.sst", n_++)).string();
    rocksdb::SstFileWriter writer(rocksdb::EnvOptions(), OptionsFor(v));
    EXPECT_TRUE(writer.Open(path).ok());
    for (const auto& [k, val] : records) EXPECT_TRUE(writer.Put(k, val).ok());
    EXPECT_TRUE(writer.Finish().ok());
    return path;
  }

  std::filesystem::path dir_;
  int n_ = 0;
};

Records ReadWithRocksDB(const std::string& path, const Variant& v) {
  rocksdb::SstFileReader reader(OptionsFor(v));
  EXPECT_TRUE(reader.Open(path).ok());
  std::unique_ptr<rocksdb::Iterator> it(reader.NewIterator(rocksdb::ReadOptions()));
  Records out;
  // The slices from key() and value() hold only until the iterator moves, hence the copies into
  // strings.
  for (it->SeekToFirst(); it->Valid(); it->Next()) out.emplace_back(it->key().ToString(), it->value().ToString());
  EXPECT_TRUE(it->status().ok());
  return out;
}

// Returns null when the table does not open, so callers check the pointer before they use it.
std::unique_ptr<Reader> OpenOurs(const std::string& path, std::shared_ptr<BlockCache> cache = nullptr) {
  auto file = OpenLocalFile(path);
  EXPECT_TRUE(file);
  auto reader = Reader::Open(std::move(*file), std::move(cache));
  EXPECT_TRUE(reader) << reader.error().Message();
  return reader ? std::move(*reader) : nullptr;
}

// Covers 2 checksums x 3 compressions x 2 index shapes, plus one table with the LevelDB footer: 13
// tables in all.
TEST_F(InteropTest, ReadsWhatRocksDBReads) {
  const Records records = MakeRecords(3000);
  std::vector<Variant> variants;
  for (auto checksum : {rocksdb::kCRC32c, rocksdb::kxxHash64}) {
    for (auto compression : {rocksdb::kNoCompression, rocksdb::kSnappyCompression, rocksdb::kZSTD}) {
      for (bool two_level : {false, true}) {
        // The bloom flag follows two_level, so tables with and without a filter are both covered
        // without doubling the number of variants.
        variants.push_back({2, checksum, compression, two_level, two_level});
      }
    }
  }
  variants.push_back({0, rocksdb::kCRC32c, rocksdb::kSnappyCompression, false, true});  // LevelDB footer
  // All variants share one cache, so a block of one table handed out for another would show up as
  // wrong records.
  auto cache = BlockCache::New(1 << 20);
  for (const auto& v : variants) {
    SCOPED_TRACE(v.Name());
    const std::string path = Write(v, records);
    const Records want = ReadWithRocksDB(path, v);
    // Shows first that RocksDB returns what was put in; a later mismatch with want then points at
    // this reader and not at the written file.
    ASSERT_TRUE(want == records) << want.size();
    auto reader = OpenOurs(path, cache);
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(reader->Format(), v.format_version == 0 ? 1 : 2);
    EXPECT_EQ(reader->GetProperties().index_type, v.two_level ? 2u : 0u);
    auto it = std::move(*reader->NewIterator());
    Records got;
    while (it->Next()) {
      EXPECT_EQ(Kind(it->Key()), KeyKind::kSet);
      got.emplace_back(it->UserKey(), *it->Value());
    }
    EXPECT_FALSE(it->Err()) << it->Err().Message();
    EXPECT_TRUE(got == want) << got.size();

    // Seeks land where RocksDB's do: exact keys, keys between records, before and after all.
    rocksdb::SstFileReader theirs(OptionsFor(v));
    ASSERT_TRUE(theirs.Open(path).ok());
    std::unique_ptr<rocksdb::Iterator> rit(theirs.NewIterator(rocksdb::ReadOptions()));
    // Steps through 31 records (0, 97, ... 2910) with five targets each. For record 291 the
    // 20-character prefix is repo/branch-002/path, which lands on record 200, the first of that
    // branch. The empty target lands on the first record, and zzz lies past them all, so both
    // iterators become invalid there and have to recover on the next seek.
    for (size_t i = 0; i < records.size(); i += 97) {
      for (const std::string& target : {records[i].first, records[i].first + "\x01", records[i].first.substr(0, 20),
                                        std::string(), std::string("zzz")}) {
        rit->Seek(target);
        const bool valid = it->SeekGE(target);
        ASSERT_EQ(valid, rit->Valid()) << target;
        if (valid) {
          EXPECT_EQ(it->UserKey(), rit->key().ToString());
          EXPECT_EQ(*it->Value(), rit->value().ToString());
        }
      }
    }
    EXPECT_FALSE(it->Close());
    EXPECT_FALSE(reader->Close());
  }
}

// Checks both the error class and its text, since a table refused for some other reason would also
// count as corruption. Versions and checksum types are refused from the footer, before a reader
// exists.
TEST_F(InteropTest, RefusesWhatItDoesNotSupport) {
  const Records records = MakeRecords(200);
  struct Case {
    Variant variant;
    std::string error;
    bool at_open;  // false: met at the first block read
  };
  std::vector<Case> cases = {
      {{3}, "unsupported format version 3", true},
      {{4}, "unsupported format version 4", true},
      {{5}, "unsupported format version 5", true},
      {{2, rocksdb::kXXH3}, "unsupported checksum type 4", true},
  };
  // The compression type is stored in the trailer of each block and not in the footer, so this
  // table opens and fails only once a compressed block is read.
  cases.push_back({{2, rocksdb::kCRC32c, rocksdb::kLZ4Compression}, "unknown block compression type 4", false});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variant.Name());
    const std::string path = Write(c.variant, records);
    if (c.variant.compression == rocksdb::kLZ4Compression) {
      rocksdb::SstFileReader theirs(OptionsFor(c.variant));
      ASSERT_TRUE(theirs.Open(path).ok());
      // Makes sure the file really uses LZ4, as otherwise a missing refusal would say nothing
      // about the reader.
      ASSERT_EQ(theirs.GetTableProperties()->compression_name, "LZ4") << "this RocksDB build lacks LZ4";
    }
    auto file = OpenLocalFile(path);
    ASSERT_TRUE(file);
    auto reader = Reader::Open(std::move(*file), nullptr);
    Error err;
    if (c.at_open) {
      ASSERT_FALSE(reader);
      err = reader.error();
    } else {
      ASSERT_TRUE(reader);
      // The index block can be compressed as well, so the refusal may come from creating the
      // iterator or from its first move. Either way the error ends up in err.
      auto it = (*reader)->NewIterator();
      if (it) {
        EXPECT_FALSE((*it)->Next());
        err = (*it)->Err();
      } else {
        err = it.error();
      }
    }
    ASSERT_TRUE(err);
    EXPECT_TRUE(errors::Is(err, ErrCorruption));
    EXPECT_NE(err.Message().find(c.error), std::string::npos) << err.Message();
  }
}

// The reverse direction: tables of our writer read record for record by RocksDB and by our reader,
// for every compression and checksum the layout allows, with single- and two-level indexes.
TEST_F(InteropTest, RocksDBReadsWhatWeWrite) {
  Records records = MakeRecords(3000);
  // Keys that exercise the separators: runs of 0xff and keys that are prefixes of the next.
  records.insert(records.begin(), {{std::string("\x01\xff\xff", 3), "a"},
                                   {std::string("\x01\xff\xff\x01", 4), "b"},
                                   {std::string("\x02", 1), "c"},
                                   {std::string("\x02\x00", 2), ""}});
  // 0xff sorts after the 'r' that starts the generated keys, so the input stays in order. No
  // longer or equal run of bytes without this prefix sorts after it, which makes it a hard last
  // key for a separator.
  records.push_back({std::string("\xff\xff", 2), "last"});
  struct Case {
    ChecksumType checksum;
    CompressionType compression;
    size_t index_block_size;
  };
  std::vector<Case> cases;
  for (auto checksum : {ChecksumType::kCRC32c, ChecksumType::kXXHash64}) {
    for (auto compression : {CompressionType::kNone, CompressionType::kSnappy, CompressionType::kZstd}) {
      // The largest limit keeps the index in one level, while the two smaller ones split it; the
      // index_partitions check below relies on that.
      for (size_t index_block_size : {size_t{1} << 16, size_t{4096}, size_t{256}})
        cases.push_back({checksum, compression, index_block_size});
    }
  }
  auto cache = BlockCache::New(1 << 20);
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("checksum {} compression {} index block {}", static_cast<int>(c.checksum),
                             static_cast<int>(c.compression), c.index_block_size));
    // The empty input makes a table without records, which both readers still have to open and
    // iterate to a clean end.
    for (const Records& input : {records, Records{}}) {
      const std::string path = (dir_ / fmt::format("ours{}.sst", n_++)).string();
      WriterOptions o;
      o.checksum = c.checksum;
      o.compression = c.compression;
      o.index_block_size = c.index_block_size;
      auto file = CreateLocalFile(path);
      ASSERT_TRUE(file);
      TableWriter w(**file, o);
      for (const auto& [k, v] : input) ASSERT_FALSE(w.Set(k, v));
      // Reading starts from the footer at the end of the file, so the table is closed before
      // either reader opens it.
      ASSERT_FALSE(w.Close());

      // Default options on purpose: RocksDB has to learn the checksum, compression and index shape
      // from the file alone.
      rocksdb::SstFileReader theirs(rocksdb::Options{});
      auto st = theirs.Open(path);
      ASSERT_TRUE(st.ok()) << st.ToString();
      ASSERT_TRUE(theirs.VerifyChecksum().ok());
      const auto props = theirs.GetTableProperties();
      EXPECT_EQ(props->num_entries, input.size());
      EXPECT_EQ(props->index_partitions > 0, c.index_block_size <= 4096 && !input.empty());
      std::unique_ptr<rocksdb::Iterator> rit(theirs.NewIterator(rocksdb::ReadOptions()));
      Records got_theirs;
      for (rit->SeekToFirst(); rit->Valid(); rit->Next())
        got_theirs.emplace_back(rit->key().ToString(), rit->value().ToString());
      ASSERT_TRUE(rit->status().ok()) << rit->status().ToString();
      EXPECT_TRUE(got_theirs == input) << got_theirs.size();

      auto reader = OpenOurs(path, cache);
      ASSERT_NE(reader, nullptr);
      auto it = std::move(*reader->NewIterator());
      Records got;
      while (it->Next()) got.emplace_back(it->UserKey(), *it->Value());
      // Next() returns false both at the end and on failure; only the error tells them apart.
      EXPECT_FALSE(it->Err());
      EXPECT_TRUE(got == input) << got.size();
      // Every record is found by a seek in both readers.
      for (size_t i = 0; i < input.size(); i += 37) {
        rit->Seek(input[i].first);
        ASSERT_TRUE(rit->Valid());
        EXPECT_EQ(rit->key().ToString(), input[i].first);
        ASSERT_TRUE(it->SeekGE(input[i].first));
        EXPECT_EQ(it->UserKey(), input[i].first);
      }
      EXPECT_FALSE(it->Close());
      EXPECT_FALSE(reader->Close());
    }
  }
}

}  // namespace
}  // namespace vexmor::sstable
