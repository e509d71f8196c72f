/*
 * Checks that ReadAtMost returns a body within its limit whole and refuses a longer one with
 * ErrBodyTooLarge after taking at most one byte too many, and that ReadAll returns a long body
 * unchanged.
 */
#include "pkg/httputil/request.h"

#include <algorithm>
#include <cstring>

#include <gtest/gtest.h>

namespace vexmor::httputil {
namespace {

// Hands out its bytes in reads of at most `chunk`, counting what was taken.
class ChunkedBody final : public Body {
 public:
  ChunkedBody(std::string bytes, size_t chunk) : bytes_(std::move(bytes)), chunk_(chunk) {}
  Result<size_t> Read(char* buf, size_t size) override {
    // The remainder caps n as well, so taken cannot pass the end, and a finished body reads 0
    // bytes.
    const size_t n = std::min({size, chunk_, bytes_.size() - taken});
    std::memcpy(buf, bytes_.data() + taken, n);
    taken += n;
    return n;
  }
  size_t taken = 0;

 private:
  std::string bytes_;
  size_t chunk_;
};

TEST(ReadAtMost, ReadsNoMoreThanOneBytePastTheLimit) {
  struct Case {
    size_t size, limit, chunk;
    bool fits;
  };
  const Case cases[] = {
      {0, 0, 7, true},
      {5, 5, 7, true},
      {6, 5, 7, false},
      {1, 0, 7, false},
      {100'000, 100'000, 4096, true},
      {100'001, 100'000, 65536, false},
      {1'000'000, 40'000, 65536, false},
  };
  for (const Case& c : cases) {
    const std::string bytes(c.size, 'x');
    ChunkedBody body(bytes, c.chunk);
    auto got = ReadAtMost(&body, c.limit);
    ASSERT_EQ(got.has_value(), c.fits) << c.size << " " << c.limit;
    if (c.fits) {
      EXPECT_EQ(*got, bytes);
    } else {
      EXPECT_TRUE(errors::Is(got.error(), ErrBodyTooLarge));
      // The one extra byte tells a body that just fits from one that goes on: at limit 40'000 at
      // most 40'001 bytes are taken, though a chunk would allow 65'536.
      EXPECT_LE(body.taken, c.limit + 1) << c.size << " " << c.limit;
    }
  }
  EXPECT_EQ(ReadAtMost(nullptr, 0).value(), "");
  EXPECT_EQ(ReadAll(StringBody(std::string(70'000, 'y')).get()).value(), std::string(70'000, 'y'));
}

}  // namespace
}  // namespace vexmor::httputil
