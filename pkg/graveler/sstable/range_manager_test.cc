/*
 * Exercises the range manager end to end on tables built in memory and written into a local
 * directory that plays object storage. The fixture gives each test its own directory, file system
 * and manager, and the tests place files there directly, bypassing the manager's writer. They
 * cover walking, seeking, exact and nearest lookups, sharing of one block cache, and which error
 * surfaces when a file is absent or damaged in its footer, index or data.
 */
#include "pkg/graveler/sstable/range_manager.h"

#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "pkg/block/errors.h"
#include "pkg/graveler/graveler.h"
#include "pkg/graveler/sstable/local_fs_test_util.h"
#include "platform/sstable/errors.h"
#include "platform/sstable/test_table_builder.h"

namespace vexmor::graveler::sstable {
namespace {

namespace fs = std::filesystem;
namespace tu = ::vexmor::sstable::testutil;

constexpr const char* kNs = "ns";

// The value bytes that committed::UnmarshalValue takes apart again. Tests that only compare raw
// bytes store short plain strings instead.
std::string Encoded(const std::string& identity, const std::string& data) {
  std::string out;
  committed::MarshalValue(out, graveler::Value{identity, data});
  return out;
}

class RangeManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id separates test processes running at once, and the counter separates the tests
    // within one process.
    root_ = fs::temp_directory_path() / fmt::format("range-manager-{}-{}", ::getpid(), n_++);
    fs::create_directories(root_ / kNs);
    fs_ = std::make_shared<testutil::LocalFS>(root_);
    manager_ =
        NewSSTableRangeManager(::vexmor::sstable::BlockCache::New(1 << 20), fs_, block::HashAlgorithm::kSHA256, "");
  }
  void TearDown() override {
    // A true Error means failure, so this expects Close to succeed. Tests let go of their
    // iterators before this point, as Close requires.
    EXPECT_FALSE(manager_->Close());
    fs::remove_all(root_);
  }

  // Writes a table of user keys -> values under id and returns its layout.
  tu::Table Put(const std::string& id, const std::vector<std::pair<std::string, std::string>>& records,
                tu::TableOptions options = {}) {
    std::vector<std::pair<std::string, std::string>> internal;
    // Tables hold internal keys, so the plain user keys are wrapped here; the iterator and the
    // lookups give back the user key alone. Records are passed on in the order given, so callers
    // list them sorted.
    for (const auto& [k, v] : records) internal.emplace_back(tu::IKey(k), v);
    tu::Table t = tu::BuildTable(internal, options);
    PutBytes(id, t.bytes);
    return t;
  }
  void PutBytes(const std::string& id, const std::string& bytes) {
    // The temporary stream is flushed and closed at the end of the statement, so the file is
    // complete before anything opens it. Writing an id a second time replaces its content, which
    // the damage tests use.
    std::ofstream(fs_->PathOf(kNs, id), std::ios::binary) << bytes;
  }

  std::unique_ptr<committed::ValueIterator> Iter(const std::string& id) {
    auto it = manager_->NewRangeIterator(ctx_, kNs, id);
    // The message is streamed only when the check fails, so error() is not asked of a good result.
    EXPECT_TRUE(it.has_value()) << it.error().Message();
    return it ? std::move(*it) : nullptr;
  }

  static inline int n_ = 0;
  Context ctx_ = context::Background();
  fs::path root_;
  std::shared_ptr<testutil::LocalFS> fs_;
  std::shared_ptr<RangeManager> manager_;
};

// A metarange names its ranges by the identity of each record; a range's records carry entries.
TEST_F(RangeManagerTest, WalksEveryRecordAndDecodesValues) {
  std::vector<std::pair<std::string, std::string>> records;
  for (int i = 0; i < 500; ++i) {
    // Zero padding makes byte order match number order; unpadded, path/10 would sort before
    // path/2. Data lengths run from 0 to 39, so empty data is covered: record 41 is path/0041 with
    // identity range-41 and a single d.
    records.emplace_back(fmt::format("path/{:04}", i), Encoded(fmt::format("range-{}", i), std::string(i % 40, 'd')));
  }
  tu::TableOptions options;
  options.block_size = 512;  // several data blocks
  options.compression = 1;
  Put("meta", records, options);

  auto it = Iter("meta");
  ASSERT_TRUE(it);
  size_t i = 0;
  for (; it->Next(); ++i) {
    const committed::Record* r = it->Value();
    ASSERT_NE(r, nullptr);
    ASSERT_LT(i, records.size());
    EXPECT_EQ(r->key, records[i].first);
    auto v = committed::UnmarshalValue(r->value);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->Identity, fmt::format("range-{}", i));
    EXPECT_EQ(v->Data, std::string(i % 40, 'd'));
  }
  // Without this a walk that stopped early would pass, since the loop checks only the records it
  // reaches.
  EXPECT_EQ(i, records.size());
  EXPECT_FALSE(it->Err());
  EXPECT_EQ(it->Value(), nullptr);
  // The second Close finds the table already gone and does nothing, leaving the error state as it
  // was.
  it->Close();
  it->Close();
  EXPECT_FALSE(it->Err());
}

// Opens of one file share cached blocks; a file of the same name in another namespace, or read by
// another manager from other storage through the same cache, is another file and shows its own
// records.
TEST_F(RangeManagerTest, CachedBlocksStayWithTheirFile) {
  // Returns the key by value because the record lives inside the iterator, which the callers below
  // destroy at the end of the same statement.
  const auto first = [](committed::ValueIterator& it) {
    EXPECT_TRUE(it.Next()) << it.Err().Message();
    return it.Value() ? it.Value()->key : std::string("<none>");
  };
  Put("f", {{"ns-record", Encoded("", "")}});
  fs::create_directories(root_ / "other");
  {
    std::vector<std::pair<std::string, std::string>> internal{{tu::IKey("other-record"), Encoded("", "")}};
    std::ofstream(fs_->PathOf("other", "f"), std::ios::binary) << tu::BuildTable(internal, {}).bytes;
  }
  const fs::path elsewhere = root_.string() + "-elsewhere";
  fs::create_directories(elsewhere / kNs);
  {
    std::vector<std::pair<std::string, std::string>> internal{{tu::IKey("elsewhere-record"), Encoded("", "")}};
    std::ofstream(elsewhere / kNs / "f", std::ios::binary) << tu::BuildTable(internal, {}).bytes;
  }
  auto cache = ::vexmor::sstable::BlockCache::New(1 << 20);
  auto here = NewSSTableRangeManager(cache, fs_, block::HashAlgorithm::kSHA256, "");
  auto there =
      NewSSTableRangeManager(cache, std::make_shared<testutil::LocalFS>(elsewhere), block::HashAlgorithm::kSHA256, "");
  // The first round loads blocks of three different files called f into one cache, and the second
  // reads them again from there. If two of them shared a cache name, one would show the other's
  // key.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(first(**here->NewRangeIterator(ctx_, kNs, "f")), "ns-record");
    EXPECT_EQ(first(**here->NewRangeIterator(ctx_, "other", "f")), "other-record");
    EXPECT_EQ(first(**there->NewRangeIterator(ctx_, kNs, "f")), "elsewhere-record");
  }
  const size_t used = cache->Usage();
  EXPECT_GT(used, 0u);
  // Walking them again reads no new blocks into the cache.
  EXPECT_EQ(first(**here->NewRangeIterator(ctx_, kNs, "f")), "ns-record");
  EXPECT_EQ(cache->Usage(), used);
  fs::remove_all(elsewhere);
}

// Seeking c among b, d, f lands on d, so the Next calls report d and f; seeking g lands past the
// end and they report nothing.
TEST_F(RangeManagerTest, SeekGEThenNext) {
  Put("r", {{"b", "1"}, {"d", "2"}, {"f", "3"}});
  struct Case {
    std::string seek;
    std::vector<std::string> keys;  // what the following Next calls report
  };
  const Case cases[] = {
      {"", {"b", "d", "f"}}, {"b", {"b", "d", "f"}}, {"c", {"d", "f"}}, {"f", {"f"}}, {"g", {}},
  };
  for (const auto& c : cases) {
    auto it = Iter("r");
    ASSERT_TRUE(it);
    it->SeekGE(c.seek);
    // The entry found is held back until Next, so a caller can use the same Next loop with or
    // without a seek before it.
    EXPECT_EQ(it->Value(), nullptr) << "right after SeekGE " << c.seek;
    std::vector<std::string> got;
    while (it->Next()) got.push_back(it->Value()->key);
    EXPECT_EQ(got, c.keys) << "SeekGE " << c.seek;
    EXPECT_FALSE(it->Err());
    // Seeking again after the end restarts.
    it->SeekGE("a");
    ASSERT_TRUE(it->Next());
    EXPECT_EQ(it->Value()->key, "b");
    EXPECT_EQ(it->Value()->value, "1");
  }
}

TEST_F(RangeManagerTest, EmptyFileHasNoRecords) {
  // A table with no records still opens and yields an iterator; its end is reached at once and is
  // not an error.
  Put("empty", {});
  auto it = Iter("empty");
  ASSERT_TRUE(it);
  EXPECT_FALSE(it->Next());
  EXPECT_FALSE(it->Err());
}

TEST_F(RangeManagerTest, GetValueAndGetValueGE) {
  Put("r", {{"b", "1"}, {"d", "2"}});
  auto exact = manager_->GetValue(ctx_, kNs, "r", "d");
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(*exact, (committed::Record{"d", "2"}));

  // The seek for c stops at d, which is not equal, so the exact lookup reports not-found rather
  // than the neighbour.
  auto between = manager_->GetValue(ctx_, kNs, "r", "c");
  ASSERT_FALSE(between.has_value());
  EXPECT_TRUE(errors::Is(between.error(), graveler::ErrGravelerNotFound));
  EXPECT_EQ(between.error().Message(), "key: not found");

  auto ge = manager_->GetValueGE(ctx_, kNs, "r", "c");
  ASSERT_TRUE(ge.has_value());
  EXPECT_EQ(*ge, (committed::Record{"d", "2"}));

  // No key is at or after e, so even the nearest lookup has nothing to return.
  auto beyond = manager_->GetValueGE(ctx_, kNs, "r", "e");
  ASSERT_FALSE(beyond.has_value());
  EXPECT_TRUE(errors::Is(beyond.error(), graveler::ErrGravelerNotFound));
}

TEST_F(RangeManagerTest, MissingFileKeepsTheAdapterNotFoundValue) {
  auto it = manager_->NewRangeIterator(ctx_, kNs, "absent");
  ASSERT_FALSE(it.has_value());
  EXPECT_TRUE(errors::Is(it.error(), block::ErrDataNotFound));
  EXPECT_TRUE(it.error().Message().starts_with("open sstable file ns absent: ")) << it.error().Message();

  auto get = manager_->GetValue(ctx_, kNs, "absent", "k");
  ASSERT_FALSE(get.has_value());
  EXPECT_TRUE(errors::Is(get.error(), block::ErrDataNotFound));
  // An absent file must stay distinct from an absent key: the first means the range cannot be
  // read, the second that it was read and lacks the key.
  EXPECT_FALSE(errors::Is(get.error(), graveler::ErrGravelerNotFound));
}

TEST_F(RangeManagerTest, DamagedFiles) {
  tu::Table t = Put("good", {{"a", "1"}});

  std::string bad_footer = t.bytes;
  // Footer damage is caught while the table is being opened, hence the reader prefix in the
  // message.
  bad_footer[bad_footer.size() - 1] ^= 0x01;  // the magic
  PutBytes("bad-footer", bad_footer);
  auto it = manager_->NewRangeIterator(ctx_, kNs, "bad-footer");
  ASSERT_FALSE(it.has_value());
  EXPECT_TRUE(it.error().Message().starts_with("open sstable reader ns bad-footer: ")) << it.error().Message();
  EXPECT_TRUE(errors::Is(it.error(), ::vexmor::sstable::ErrCorruption));

  std::string bad_index = t.bytes;
  // The footer is intact here, so the table opens, and the damage surfaces only when an iterator
  // is created.
  bad_index[t.index.offset] ^= 0x01;
  PutBytes("bad-index", bad_index);
  it = manager_->NewRangeIterator(ctx_, kNs, "bad-index");
  ASSERT_FALSE(it.has_value());
  EXPECT_TRUE(it.error().Message().starts_with("creating sstable iterator: ")) << it.error().Message();
  EXPECT_TRUE(errors::Is(it.error(), ::vexmor::sstable::ErrCorruption));
}

TEST_F(RangeManagerTest, DamagedDataBlockStopsTheWalkAfterTheRecordsBeforeIt) {
  std::vector<std::pair<std::string, std::string>> records;
  for (int i = 0; i < 200; ++i) records.emplace_back(fmt::format("k{:04}", i), std::string(30, 'v'));
  tu::TableOptions options;
  options.block_size = 256;
  tu::Table t = Put("r", records, options);
  ASSERT_GE(t.data_blocks.size(), 3u);
  std::string bytes = t.bytes;
  // Flips one bit in the second data block, leaving the footer, the index and the first block
  // readable, so the walk can start before it fails.
  bytes[t.data_blocks[1].offset + 3] ^= 0x40;
  PutBytes("r", bytes);

  auto it = Iter("r");
  ASSERT_TRUE(it);
  // Counts the records reported before the walk stops. As they come from the first block, n is
  // also the index of the first record in the damaged one.
  int n = 0;
  while (it->Next()) ++n;
  EXPECT_GT(n, 0);
  EXPECT_LT(n, 200);
  // Next returns false at the end and on failure alike; only Err tells the two apart.
  EXPECT_TRUE(errors::Is(it->Err(), ::vexmor::sstable::ErrCorruption)) << it->Err().Message();
  it->Close();
  // Closing must not wipe the error that ended the walk, as a caller may check it only afterwards.
  EXPECT_TRUE(errors::Is(it->Err(), ::vexmor::sstable::ErrCorruption));

  // The first record of the damaged block.
  const std::string& damaged = records[static_cast<size_t>(n)].first;
  // The lookup has to read the damaged block to find this key, so it fails with the read error
  // instead of not-found.
  auto get = manager_->GetValue(ctx_, kNs, "r", damaged);
  ASSERT_FALSE(get.has_value());
  EXPECT_TRUE(get.error().Message().starts_with("read key from sstable id r: ")) << get.error().Message();
  auto ge = manager_->GetValueGE(ctx_, kNs, "r", damaged);
  ASSERT_FALSE(ge.has_value());
  EXPECT_TRUE(ge.error().Message().starts_with("read metarange from sstable id r: ")) << ge.error().Message();
}

TEST_F(RangeManagerTest, ExistsAndURIComeFromTheFileSystem) {
  Put("r", {{"a", "1"}});
  EXPECT_EQ(manager_->Exists(ctx_, kNs, "r"), true);
  // A file that is not there is a plain false, not an error.
  EXPECT_EQ(manager_->Exists(ctx_, kNs, "other"), false);
  // LocalFS returns the name it is given as the URI, so this shows that the manager passes the id
  // through unchanged.
  EXPECT_EQ(manager_->GetURI(ctx_, "r"), "r");
}

}  // namespace
}  // namespace vexmor::graveler::sstable
