/*
 * Runs the line reader, the byte stream adapter and the collecting helpers over in-memory input.
 * End of input and real failure are checked apart, since callers tell them apart only by the
 * identity of ErrEOF.
 */
#include "deltorn/iter/iter.h"

#include <gtest/gtest.h>

#include "deltorn/iter/lines.h"

namespace deltorn::iter {
namespace {

using vexmor::block::StringReader;

// Drains a reader and returns the lines read before it stopped. A clean end sets failure to the
// empty string and anything else to its message, so one call checks both.
std::vector<std::string> Lines(std::string data, size_t max_line = 65536, std::string* failure = nullptr) {
  LineReader r(std::make_unique<StringReader>(std::move(data)), max_line);
  std::vector<std::string> out;
  for (;;) {
    auto line = r.Next();
    if (!line) {
      if (failure) *failure = IsEOF(line.error()) ? "" : line.error().Message();
      return out;
    }
    out.push_back(*line);
  }
}

TEST(LineReaderTest, SplitsAtLineFeedsAndDropsCarriageReturns) {
  struct Case {
    std::string data;
    std::vector<std::string> lines;
  } cases[] = {
      {"", {}},
      {"a\nb\n", {"a", "b"}},
      {"a\nb", {"a", "b"}},  // the last line needs no line ending
      {"a\r\nb\r\n", {"a", "b"}},
      {"\n\n", {"", ""}},
      {"a\rb\n", {"a\rb"}},  // only a carriage return before the line feed is dropped
  };
  for (const auto& c : cases) {
    std::string failure;
    EXPECT_EQ(Lines(c.data, 65536, &failure), c.lines) << c.data;
    EXPECT_EQ(failure, "");
  }
}

TEST(LineReaderTest, LineOverTheLimitFailsTheRead) {
  std::string failure;
  // Four bytes just fit; the fifth byte of "abcde" fails the read, and "x" is never reached.
  EXPECT_EQ(Lines("abcd\nabcde\nx\n", 4, &failure), std::vector<std::string>{"abcd"});
  EXPECT_EQ(failure, "a line holds more than 4 bytes: line too long");
  // The limit applies after the carriage return is dropped: five bytes precede the feed, four
  // count.
  EXPECT_EQ(Lines("abcd\r\n", 4, &failure), std::vector<std::string>{"abcd"});
  EXPECT_EQ(failure, "");
  EXPECT_TRUE(Lines("abcde", 4, &failure).empty());  // unterminated last line too
  EXPECT_EQ(failure, "a line holds more than 4 bytes: line too long");
  // A line far longer than a read buffer, within the limit, is read whole.
  const std::string big(100000, 'x');
  // 100000 bytes take at least four reads of 32 KiB before the line feed is found.
  EXPECT_EQ(Lines(big + "\ny", 200000), (std::vector<std::string>{big, "y"}));
}

// Lines that cross the boundary of a read buffer after earlier lines were handed out.
TEST(LineReaderTest, LinesAcrossReadBuffers) {
  std::vector<std::string> want;
  std::string data;
  for (int i = 0; i < 5000; ++i) {
    // Text lengths cycle from 0 to 96, so line ends fall at shifting offsets from the buffer
    // edges, and the index makes each line distinct. The whole is about 262,000 bytes, some eight
    // read buffers.
    want.push_back(std::string(static_cast<size_t>(i % 97), 'a' + i % 26) + std::to_string(i));
    data += want.back() + "\n";
  }
  EXPECT_EQ(Lines(data), want);
}

TEST(ReadCloserTest, StreamsLinesWithLineFeeds) {
  SliceIter<std::string> lines({"a", "bc"});
  ReadCloser rc(lines, true);
  auto all = vexmor::block::ReadAll(rc);
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, "a\nbc\n");

  // Without the added line feed the second text stays empty and "b" is never served; with it the
  // text would be "\n" and the stream would go on.
  SliceIter<std::string> raw({"a", "", "b"});  // an empty text ends the stream
  ReadCloser plain(raw, false);
  EXPECT_EQ(*vexmor::block::ReadAll(plain), "a");
}

// Gives one element and then fails on each later call, recording whether it was closed.
class FailingIter final : public Iter<std::string> {
 public:
  Error Close() override {
    closed = true;
    return {};
  }
  Result<std::string> Next() override {
    if (n++ == 0) return std::string("x");
    return vexmor::Fail(vexmor::errors::New("disk gone"));
  }
  int n = 0;
  bool closed = false;
};

TEST(CollectTest, ToSliceAndMap) {
  auto empty = ToSlice(NewSliceIter<int>({}));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(ToSlice<int>(nullptr).error().Message(), "nil iterator");
  EXPECT_EQ(*ToSlice(NewSliceIter<int>({1, 2})), (std::vector<int>{1, 2}));

  auto failing = std::make_unique<FailingIter>();
  auto* raw = failing.get();
  EXPECT_EQ(ToSlice<std::string>(std::move(failing)).error().Message(), "disk gone");
  (void)raw;  // closed and destroyed by ToSlice

  SliceIter<int> it({1, 2, 3});
  auto mapped = Map(it, [](const int& v) -> Result<int> {
    // Failing on 2 also drops the 10 already mapped from 1: the caller gets the error, not a
    // partial list.
    if (v == 2) return vexmor::Fail(vexmor::errors::New("two"));
    return v * 10;
  });
  EXPECT_EQ(mapped.error().Message(), "mapping value 2: two");
  SliceIter<int> ok({1, 2});
  EXPECT_EQ(*Map(ok, [](const int& v) -> Result<int> { return v + 1; }), (std::vector<int>{2, 3}));
  EXPECT_TRUE(IsEOF(ok.Next().error()));  // an exhausted list iterator stays at its end
}

TEST(CollectTest, MapIterMapsOnDemandAndClosesInner) {
  auto inner = std::make_unique<FailingIter>();
  auto* raw = inner.get();
  MapIter<std::string, size_t> m(std::move(inner), [](const std::string& s) -> Result<size_t> { return s.size(); });
  EXPECT_EQ(*m.Next(), 1u);
  EXPECT_EQ(m.Next().error().Message(), "disk gone");
  // An Error tests true when it holds a failure, so false means the close succeeded.
  EXPECT_FALSE(m.Close());
  EXPECT_TRUE(raw->closed);
}

}  // namespace
}  // namespace deltorn::iter
