// The table writer's own decisions: index separators, properties, key order, the size estimate and
// failures of the file. That other readers read its tables is the interop test's concern.

#include "platform/sstable/writer.h"

#include <gtest/gtest.h>

#include "platform/sstable/iterator.h"
#include "platform/sstable/properties.h"
#include "platform/sstable/reader.h"

namespace vexmor::sstable {
namespace {

// Collects the table in memory; fails every write once fail_after bytes were accepted.
class MemSink final : public WritableFile {
 public:
  MemSink(std::string* out, size_t fail_after) : out_(out), fail_after_(fail_after) {}
  Error Write(std::string_view bytes) override {
    if (out_->size() + bytes.size() > fail_after_) return errors::New("disk full");
    out_->append(bytes);
    return {};
  }
  Error Sync() override { return {}; }
  Error Close() override { return {}; }

 private:
  std::string* out_;
  size_t fail_after_;
};

class NamedCollector final : public PropertyCollector {
 public:
  std::string Name() const override { return "static"; }
  void Add(std::string_view, std::string_view) override { ++n_; }
  void Finish(std::map<std::string, std::string>& props) override {
    props["seen"] = std::to_string(n_);
    props["rocksdb.num.entries"] = "shadowed";  // a standard name keeps its standard value
  }

 private:
  int n_ = 0;
};

TEST(WriterTest, SeparatorsAndSuccessors) {
  struct Case {
    std::string a, b, separator;
  };
  const std::vector<Case> cases = {
      {"abc", "abe", "abd"},
      {"abc", "abd", "abc"},    // a[n]+1 == b[n] at b's last byte, and no byte of a after n
      {"abcx", "abd", "abcy"},  // ... so a's next byte that is not 0xff grows
      {std::string("ab\xff\x05", 4), "ac", std::string("ab\xff\x06", 4)},
      {std::string("ab\xff", 3), "ac", std::string("ab\xff", 3)},
      {"ab", "abc", "ab"},  // a prefix of b
      {"", "a", ""},
      {"abc", "abcd", "abc"},
      {"a", "c", "b"},
      {"a1", "b2", "b"},
  };
  for (const auto& c : cases) EXPECT_EQ(Separator(c.a, c.b), c.separator) << c.a << " " << c.b;
  EXPECT_EQ(Successor("abc"), "b");
  EXPECT_EQ(Successor(std::string("\xff\xff\x01", 3)), std::string("\xff\xff\x02", 3));
  EXPECT_EQ(Successor(std::string("\xff\xff", 2)), std::string("\xff\xff", 2));
  EXPECT_EQ(Successor(""), "");
}

TEST(WriterTest, FewRecordsMakeOneBlockAndTheStandardProperties) {
  std::string bytes;
  WriterOptions o;
  o.property_collectors.push_back([] { return std::make_unique<NamedCollector>(); });
  MemSink sink(&bytes, SIZE_MAX);
  TableWriter w(sink, o);
  ASSERT_FALSE(w.Set("a", "1"));
  ASSERT_FALSE(w.Set("b", "22"));
  ASSERT_FALSE(w.Close());
  EXPECT_TRUE(w.Close());  // a finished table refuses a second close

  auto reader = Reader::Open(NewMemFile(bytes), nullptr);
  ASSERT_TRUE(reader) << reader.error().Message();
  const Properties& p = (*reader)->GetProperties();
  EXPECT_EQ((*reader)->Format(), 2);
  EXPECT_EQ((*reader)->GetFooter().checksum, ChecksumType::kCRC32c);
  EXPECT_EQ(p.index_type, 0u);
  EXPECT_EQ(p.num_data_blocks, 1u);
  EXPECT_EQ(p.num_entries, 2u);
  EXPECT_EQ(p.raw_key_size, 18u);
  EXPECT_EQ(p.raw_value_size, 3u);
  EXPECT_EQ(p.comparator_name, kComparatorName);
  EXPECT_EQ(p.merge_operator_name, kMergeOperatorName);
  EXPECT_EQ(p.column_family_id, 2147483647u);
  EXPECT_EQ(p.external_sst_file_version, 2u);
  EXPECT_EQ(p.user_properties.at("seen"), "2");
  EXPECT_FALSE(p.user_properties.contains("rocksdb.num.entries"));
  auto it = std::move(*(*reader)->NewIterator());
  ASSERT_TRUE(it->Next());
  EXPECT_EQ(it->Key(), std::string("a\x01\0\0\0\0\0\0\0", 9));
  ASSERT_TRUE(it->Next());
  EXPECT_EQ(*it->Value(), "22");
  EXPECT_FALSE(it->Next());
  EXPECT_FALSE(it->Close());
  EXPECT_FALSE((*reader)->Close());
}

TEST(WriterTest, RefusesKeysOutOfOrderAndGoesOn) {
  std::string bytes;
  MemSink sink(&bytes, SIZE_MAX);
  TableWriter w(sink, {});
  ASSERT_FALSE(w.Set("b", "1"));
  const uint64_t before = w.EstimatedSize();
  EXPECT_TRUE(w.Set("b", "2"));
  EXPECT_TRUE(w.Set("a", "2"));
  EXPECT_EQ(w.EstimatedSize(), before);
  ASSERT_FALSE(w.Set("c", "3"));
  ASSERT_FALSE(w.Close());
  auto reader = Reader::Open(NewMemFile(bytes), nullptr);
  ASSERT_TRUE(reader);
  EXPECT_EQ((*reader)->GetProperties().num_entries, 2u);
  EXPECT_FALSE((*reader)->Close());
}

TEST(WriterTest, EstimateNeverDecreasesAndCoversTheFile) {
  std::string bytes;
  MemSink sink(&bytes, SIZE_MAX);
  TableWriter w(sink, {});
  uint64_t last = 0;
  for (int i = 0; i < 5000; ++i) {
    ASSERT_FALSE(w.Set(fmt::format("key{:08}", i), std::string(50, static_cast<char>('a' + i % 3))));
    ASSERT_GE(w.EstimatedSize(), last);
    last = w.EstimatedSize();
  }
  ASSERT_FALSE(w.Close());
  // Compressed blocks made the file smaller than the estimate, never much larger.
  EXPECT_LE(bytes.size(), last + 4096);
}

TEST(WriterTest, AFailedWriteSticks) {
  std::string bytes;
  WriterOptions o;
  o.compression = CompressionType::kNone;
  MemSink sink(&bytes, 10000);
  TableWriter w(sink, o);
  Error err;
  int i = 0;
  for (; i < 10000 && !err; ++i) err = w.Set(fmt::format("key{:08}", i), std::string(100, 'x'));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "disk full");
  EXPECT_EQ(w.Set(fmt::format("key{:08}", i + 1), "x").Message(), "disk full");
  EXPECT_EQ(w.Close().Message(), "disk full");
}

}  // namespace
}  // namespace vexmor::sstable
