/*
 * Runs the disk writer through a range manager on a throwaway local directory and checks the files
 * it leaves. Write() takes records through to a stored file and returns the result; Open() reads
 * that file from its path with the table reader, bypassing the manager, to see its properties.
 * Range ids are compared with fixed digests, with a separately computed hash and with each other.
 */
#include "pkg/graveler/sstable/disk_writer.h"

#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "pkg/graveler/sstable/local_fs_test_util.h"
#include "pkg/graveler/sstable/range_manager.h"
#include "pkg/ident/ident.h"
#include "platform/sstable/file.h"
#include "platform/sstable/reader.h"

namespace vexmor::graveler::sstable {
namespace {

namespace fs = std::filesystem;
using Records = std::vector<committed::Record>;

constexpr const char* kNs = "ns";

class DiskWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and a counter shared by the tests keep parallel runs and successive tests in
    // separate directories.
    root_ = fs::temp_directory_path() / fmt::format("disk-writer-{}-{}", ::getpid(), n_++);
    fs::create_directories(root_ / "workspace");
    fs_ = std::make_shared<testutil::LocalFS>(root_);
    manager_ = NewSSTableRangeManager(nullptr, fs_, block::HashAlgorithm::kSHA256, "");
  }
  void TearDown() override {
    EXPECT_FALSE(manager_->Close());
    fs::remove_all(root_);
  }

  std::unique_ptr<committed::RangeWriter> Writer(const Metadata& metadata = {}) {
    auto w = manager_->GetWriter(ctx_, kNs, metadata);
    EXPECT_TRUE(w) << w.error().Message();
    return std::move(*w);
  }

  committed::WriteResult Write(const Records& records, const Metadata& metadata = {}) {
    auto w = Writer(metadata);
    for (const auto& r : records) EXPECT_FALSE(w->WriteRecord(r));
    auto res = w->Close();
    EXPECT_TRUE(res) << res.error().Message();
    // A failed Close has already marked the test as failed; the empty result lets the caller carry
    // on without touching a missing value.
    return res ? *res : committed::WriteResult{};
  }

  std::unique_ptr<::vexmor::sstable::Reader> Open(const std::string& id) {
    auto file = ::vexmor::sstable::OpenLocalFile(fs_->PathOf(kNs, id).string());
    EXPECT_TRUE(file);
    auto r = ::vexmor::sstable::Reader::Open(std::move(*file), nullptr);
    EXPECT_TRUE(r) << r.error().Message();
    return std::move(*r);
  }

  size_t WorkspaceFiles() const {
    return static_cast<size_t>(std::distance(fs::directory_iterator(fs_->WorkspaceDir()), fs::directory_iterator()));
  }

  static inline int n_ = 0;
  fs::path root_;
  std::shared_ptr<testutil::LocalFS> fs_;
  std::shared_ptr<RangeManager> manager_;
  Context ctx_ = context::Background();
};

// The id is SHA-256 over "<len>key|<len>value|" per record, then the metadata as an encoded map.
TEST_F(DiskWriterTest, RangeIDsOfKnownInputs) {
  struct Case {
    Records records;
    Metadata metadata;
    std::string id;
  };
  // The second case hashes 3abc|2xy|, and in the third the record with an empty value adds 1b|0|.
  // The writer keeps metadata in a sorted map, so "k" before "a" in the input makes no difference.
  // The last value holds a zero byte and 0xff, which must count as ordinary data.
  const std::vector<Case> cases = {
      {{}, {}, "6f5d7303742c471d55e85e4205ae5d475dd4a53e43d74468c345fea9eae7534b"},
      {{{"abc", "xy"}}, {}, "33e9cd64e0a87dc02442d4d2aed6cc7563b36d4e7206dfbfd853e71c793b946c"},
      {{{"abc", "xy"}, {"b", ""}},
       {{"k", "v"}, {"a", ""}},
       "4dcd9a2c2037e2f590f4a93319e9ef1e8f302bd3b37f43f4c2a13cd22ec83507"},
      {{{"0123456789", std::string("\0\xff", 2)}},
       {{"type", "ranges"}},
       "566fb3cfb4a10788d08cc502e7472048cab652368f41b4aad8e8cbffe80b69df"},
  };
  for (const auto& c : cases) {
    const auto res = Write(c.records, c.metadata);
    EXPECT_EQ(res.RangeID, c.id);
    EXPECT_EQ(res.Count, static_cast<int64_t>(c.records.size()));
    EXPECT_TRUE(fs::exists(fs_->PathOf(kNs, c.id)));
  }
}

// Megabytes of records, hashed in pieces while the table is written: the id is still the digest of
// the whole stream.
TEST_F(DiskWriterTest, RangeIDOfALargeRange) {
  block::Hasher want(block::HashAlgorithm::kSHA256);
  Records records;
  // The values alone come to 4,485,000 bytes, 100 rounds of lengths 0 to 299, so the writer's 1
  // MiB buffer is handed to the hashing thread several times and a rest is left for Close.
  for (int i = 0; i < 30000; ++i) {
    records.push_back({fmt::format("key/{:06}", i), std::string(static_cast<size_t>(i % 300), 'v')});
    const auto& r = records.back();
    ASSERT_FALSE(want.Update(fmt::format("{}{}|{}{}|", r.key.size(), r.key, r.value.size(), r.value)));
  }
  ident::MarshalStringMap(want, {{"m", "1"}});
  EXPECT_EQ(Write(records, {{"m", "1"}}).RangeID, want.HexSum());
}

TEST_F(DiskWriterTest, IDFollowsContentNotLayout) {
  Records records;
  for (int i = 0; i < 2000; ++i) records.push_back({fmt::format("path/{:05}", i), std::string(60, 'v')});
  const std::string id = Write(records, {{"m", "1"}}).RangeID;
  // Metadata set on the way reaches the id like metadata given at the start.
  auto w = Writer();
  for (const auto& r : records) ASSERT_FALSE(w->WriteRecord(r));
  w->SetMetadata("m", "1");
  EXPECT_EQ((*w->Close()).RangeID, id);

  EXPECT_NE(Write(records, {{"m", "2"}}).RangeID, id);
  Records changed = records;
  // One byte differs and the lengths stay the same, so the change must be seen in the bytes
  // themselves.
  changed[1500].value[3] = 'w';
  EXPECT_NE(Write(changed, {{"m", "1"}}).RangeID, id);
}

TEST_F(DiskWriterTest, TableHoldsRecordsAndRangeProperties) {
  const Records records = {{"a", "1"}, {"b", "22"}, {"c", "333"}};
  const auto res = Write(records, {{"type", "ranges"}});
  EXPECT_EQ(res.First, "a");
  EXPECT_EQ(res.Last, "c");
  EXPECT_GT(res.EstimatedRangeSizeBytes, 0u);

  auto it = *manager_->NewRangeIterator(ctx_, kNs, res.RangeID);
  Records got;
  while (it->Next()) got.push_back(*it->Value());
  EXPECT_FALSE(it->Err());
  it->Close();
  EXPECT_EQ(got, records);

  auto reader = Open(res.RangeID);
  const auto& p = reader->GetProperties();
  EXPECT_EQ(p.index_type, 0u);
  EXPECT_EQ(p.num_data_blocks, 1u);
  const std::map<std::string, std::string, std::less<>> want = {
      {"count", "3"},
      {"estimated_size_bytes", std::to_string(res.EstimatedRangeSizeBytes)},
      {"max_key", "c"},
      {"min_key", "a"},
      {"type", "ranges"}};
  std::map<std::string, std::string, std::less<>> user;
  for (const auto& [k, v] : p.user_properties) {
    // The table format adds properties of its own under "rocksdb."; leaving them out allows an
    // exact comparison with the given metadata and the four properties Close adds.
    if (!k.starts_with("rocksdb.")) user[k] = v;
  }
  EXPECT_EQ(user, want);
  // The properties block is stored uncompressed, so its string values show in the file's bytes.
  std::ifstream in(fs_->PathOf(kNs, res.RangeID), std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(bytes.find("[static]"), std::string::npos);
  EXPECT_NE(bytes.find("Snappy"), std::string::npos);
  EXPECT_FALSE(reader->Close());
}

TEST_F(DiskWriterTest, EmptyRange) {
  const auto res = Write({}, {});
  auto reader = Open(res.RangeID);
  const auto& u = reader->GetProperties().user_properties;
  // at() throws for a missing key, so this also shows that an empty range still carries min_key
  // and max_key, with empty values.
  EXPECT_EQ(u.at("min_key"), "");
  EXPECT_EQ(u.at("max_key"), "");
  EXPECT_EQ(u.at("count"), "0");
  EXPECT_FALSE(reader->Close());
  auto it = *manager_->NewRangeIterator(ctx_, kNs, res.RangeID);
  EXPECT_FALSE(it->Next());
  EXPECT_FALSE(it->Err());
  it->Close();
}

TEST_F(DiskWriterTest, KeyOutOfOrderIsRefusedAndChangesNothing) {
  auto w = Writer();
  ASSERT_FALSE(w->WriteRecord({"a", "1"}));
  // A key equal to the last one is refused, so keys must rise strictly.
  Error err = w->WriteRecord({"a", "2"});
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("setting key and value: ")) << err.Message();
  ASSERT_FALSE(w->WriteRecord({"b", "2"}));
  // The refused record left no trace in the id: it equals that of a range holding just the two
  // accepted records.
  EXPECT_EQ((*w->Close()).RangeID, Write({{"a", "1"}, {"b", "2"}}).RangeID);
}

TEST_F(DiskWriterTest, ShouldBreakAtKey) {
  auto w = Writer();
  const committed::Params ragged1{100, 1000, 1, 0};
  const committed::Params ragged19{100, 1000, 1.9, 0};
  int i = 0;
  // Until the estimate reaches the minimum of 100 no key ends the range, although a raggedness of
  // 1 would let any hash do so.
  while (w->GetApproximateSize() < 100) {
    EXPECT_FALSE(w->ShouldBreakAtKey("k", ragged1));
    ASSERT_FALSE(w->WriteRecord({fmt::format("key{:04}", i++), "value"}));
  }
  EXPECT_TRUE(w->ShouldBreakAtKey("k", ragged1));
  // 1.9 is truncated to 1, and every hash is divisible by 1.
  EXPECT_TRUE(w->ShouldBreakAtKey("k", ragged19));
  const uint64_t s = w->GetApproximateSize();
  const double never = 1e19;  // no short key's hash is a multiple of it... and none of these is
  // The maximum is inclusive and is tested before the hash, so the huge divisor plays no part.
  // With a maximum of s + 1 the hash decides, and 1e19, still below 2 to the power 64, is used as
  // the divisor.
  EXPECT_TRUE(w->ShouldBreakAtKey("k", {0, s, never, 0}));        // at the maximum
  EXPECT_FALSE(w->ShouldBreakAtKey("k", {s + 1, s + 10, 1, 0}));  // below the minimum
  EXPECT_FALSE(w->ShouldBreakAtKey("k", {0, s + 1, never, 0}));
  // FNV-1a of "a" is 0xaf63dc4c8601ec8c: even, and not a multiple of 3.
  EXPECT_TRUE(w->ShouldBreakAtKey("a", {0, s + 1, 2, 0}));
  EXPECT_FALSE(w->ShouldBreakAtKey("a", {0, s + 1, 3, 0}));
  EXPECT_TRUE(w->ShouldBreakAtKey("a", {0, s + 1, 0, 0}));  // no divisor: every key ends the range
  // A negative raggedness cannot become an unsigned divisor, so it also counts as 1.
  EXPECT_TRUE(w->ShouldBreakAtKey("a", {0, s + 1, -5, 0}));
  ASSERT_FALSE(w->Abort());
}

TEST_F(DiskWriterTest, AbortAndFailedStore) {
  {
    auto w = Writer();
    ASSERT_FALSE(w->WriteRecord({"a", "1"}));
    EXPECT_EQ(WorkspaceFiles(), 1u);
    EXPECT_FALSE(w->Abort());
    EXPECT_EQ(WorkspaceFiles(), 0u);
    // Nothing was stored, so not even the namespace directory may exist.
    EXPECT_FALSE(fs::exists(root_ / kNs));
  }
  {
    auto w = Writer();
    auto res = w->Close();
    ASSERT_TRUE(res);
    EXPECT_FALSE(w->Abort());  // after a successful Close: nothing, the file stays
    EXPECT_TRUE(fs::exists(fs_->PathOf(kNs, res->RangeID)));
  }
  {
    auto w = Writer();
    ASSERT_FALSE(w->WriteRecord({"a", "1"}));
    fs_->FailNextStore();
    auto res = w->Close();
    ASSERT_FALSE(res);
    EXPECT_TRUE(res.error().Message().starts_with("sstable store (")) << res.error().Message();
    // The table was closed before the store failed, so Abort's own attempt to close it fails, and
    // that error is returned ahead of the outcome of removing the workspace file.
    Error err = w->Abort();
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Message().starts_with("sstable file close: ")) << err.Message();
  }
}

}  // namespace
}  // namespace vexmor::graveler::sstable
