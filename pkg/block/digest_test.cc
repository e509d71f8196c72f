/*
 * Checks the hashing reader, the hexadecimal decoder and two small helpers from the adapter
 * header: modification times and default namespace settings. A stepping reader controls how input
 * is split and whether the stream ends in an error, so digests are tested across several reads and
 * after a failure.
 */
#include "pkg/block/digest.h"

#include <gtest/gtest.h>

#include "pkg/block/adapter.h"

namespace vexmor::block {
namespace {

// Hands out its data in pieces of at most `step` bytes, then fails when asked to.
class SteppingReader final : public Reader {
 public:
  SteppingReader(std::string data, size_t step, bool fail_at_end = false)
      : data_(std::move(data)), step_(step), fail_at_end_(fail_at_end) {}
  Result<size_t> Read(std::span<char> buf) override {
    // The error comes only once all data has been handed out, so the bytes before it are still
    // counted and hashed.
    if (pos_ == data_.size() && fail_at_end_) return Fail(errors::New("disk on fire"));
    // The smallest of buffer room, step and remaining data. With nothing left this is 0, which
    // marks the end of the stream.
    size_t n = std::min({buf.size(), step_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  size_t step_;
  bool fail_at_end_;
  size_t pos_ = 0;
};

TEST(HashingReader, DigestsEverythingReadOnce) {
  // With a step of 1 the digests are fed one byte at a time and must equal those of "abc" hashed
  // whole. MD5 is listed twice to show that a repeat neither adds nor disturbs a digest.
  SteppingReader source("abc", 1);
  auto r = NewHashingReader(source, {HashTypeMD5, HashTypeMD5, HashTypeSHA256});
  auto all = ReadAll(*r);
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, "abc");
  EXPECT_EQ(r->CopiedSize, 3);
  ASSERT_TRUE(r->Md5 && r->Sha256);
  EXPECT_EQ(r->Md5->HexSum(), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(r->Sha256->HexSum(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(HashingReader, OnlyRequestedDigestsAndErrorsPassThrough) {
  // The step exceeds the two bytes of data, so it does not split them; the read after the last
  // byte fails.
  SteppingReader source("xy", 8, /*fail_at_end=*/true);
  auto r = NewHashingReader(source, {HashTypeSHA256});
  EXPECT_FALSE(r->Md5);
  auto all = ReadAll(*r);
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().Message(), "disk on fire");
  EXPECT_EQ(r->CopiedSize, 2);
}

TEST(HashingReaderDeathTest, UnknownHashTypeAborts) {
  SteppingReader source("", 1);
  // EXPECT_DEATH runs the call in a child process and matches the message on its standard error.
  EXPECT_DEATH(NewHashingReader(source, {2}), "wrong hash type number 2");
}

TEST(HexDecode, KeepsBytesBeforeAFault) {
  std::string out;
  // No value returned means the text decoded in full.
  EXPECT_FALSE(HexDecode("0aFF", out));
  EXPECT_EQ(out, std::string("\x0a\xff", 2));
  // "0a" decodes first, then 'x' at offset 2 stops the decoder, leaving one byte.
  auto err = HexDecode("0axyz", out);
  ASSERT_TRUE(err);
  EXPECT_EQ(out, "\x0a");
  EXPECT_TRUE(HexDecode("abc", out));
}

TEST(PutResponse, MtimeFallsBackToNow) {
  // Taken before the calls, so a time filled in from the clock cannot be earlier.
  auto before = std::chrono::system_clock::now();
  EXPECT_GE(GetMtime(nullptr), before);
  PutResponse without;
  EXPECT_GE(without.GetMtime(), before);
  PutResponse with{Time(std::chrono::seconds(42))};
  EXPECT_EQ(with.GetMtime(), Time(std::chrono::seconds(42)));
}

TEST(DefaultStorageNamespaceInfo, StartingPoint) {
  auto info = DefaultStorageNamespaceInfo("s3");
  EXPECT_EQ(info.ValidityRegex, "^s3://");
  EXPECT_EQ(info.Example, "s3://example-bucket/");
  EXPECT_EQ(info.ImportValidityRegex, "^s3://");
  EXPECT_TRUE(info.PreSignSupport);
  EXPECT_TRUE(info.ImportSupport);
  EXPECT_FALSE(info.PreSignSupportUI || info.PreSignSupportMultipart);
  EXPECT_EQ(info.DefaultNamespacePrefix, "");
}

}  // namespace
}  // namespace vexmor::block
