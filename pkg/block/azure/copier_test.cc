/*
 * Tests copyFromReader against an in-memory block writer that keeps the staged bodies, the
 * committed ids, the buffer addresses and the number of overlapping stagings. The cases check how
 * input is cut and ordered, that buffers and parallel stagings stay within the concurrency, and
 * that a staging failure, an ended context or a read failure ends the copy with no commit. Worker
 * threads call the writer concurrently, hence its mutex and atomics.
 */
#include "pkg/block/azure/copier.h"

#include <gtest/gtest.h>

// Options are written with only the fields a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <atomic>
#include <set>
#include <thread>

#include "platform/text/text.h"

namespace vexmor::block::azure {
namespace {

// Records what the copier stages and commits; its own interface, so no service is involved.
class RecordingWriter final : public blockWriter {
 public:
  Result<CommitResult> CommitBlockList(const Context&, const std::vector<std::string>& ids,
                                       const std::optional<std::string>&) override {
    std::lock_guard lock(mu_);
    committed = ids;
    return CommitResult{};
  }
  Result<StageResult> StageBlock(const Context&, const std::string& id, std::string_view body) override {
    const int now = ++in_flight;
    for (int seen = max_in_flight.load(); now > seen && !max_in_flight.compare_exchange_weak(seen, now);) {
    }
    // The sleep comes before the lock, so that other workers can enter and overlap with this one.
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    std::lock_guard lock(mu_);
    --in_flight;
    buffers.insert(body.data());
    staged[id] = std::string(body);
    // The new block is already counted: with fail_at 2 the third staging is the first to fail, and
    // it stays in staged.
    if (fail_at >= 0 && static_cast<int>(staged.size()) > fail_at) return Fail(errors::New("service says no"));
    return StageResult{};
  }

  std::mutex mu_;
  std::map<std::string, std::string> staged;
  std::optional<std::vector<std::string>> committed;
  std::set<const char*> buffers;
  std::atomic<int> in_flight{0}, max_in_flight{0};
  std::chrono::milliseconds delay{0};
  int fail_at = -1;  // stagings after this many fail
};

// Reads the big-endian block number from bytes 16 to 19 of a decoded id. An id of the wrong shape
// gives the largest uint32_t, which matches no index used here.
uint32_t Counter(const std::string& id) {
  const std::string raw = text::Base64Decode(id).value_or("");
  if (raw.size() != 64) return ~0u;
  uint32_t n = 0;
  for (int i = 16; i < 20; ++i) n = (n << 8) | static_cast<unsigned char>(raw[i]);
  return n;
}

TEST(Copier, InputIsCutIntoNumberedBlocksCommittedInOrder) {
  struct Case {
    size_t size;
    size_t blocks;
  };
  // Empty input must still commit, with an empty list; 2560 bytes end in a block of 512.
  for (const Case& c : {Case{0, 0}, Case{1024, 1}, Case{2560, 3}}) {
    RecordingWriter w;
    std::string data(c.size, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 13);
    StringReader r(data);
    auto done = copyFromReader(context::Background(), r, w, {.BlockSize = 1024, .Concurrency = 2});
    ASSERT_TRUE(done) << done.error().Message();
    ASSERT_TRUE(w.committed) << c.size;
    ASSERT_EQ(w.committed->size(), c.blocks) << c.size;
    std::string joined;
    for (size_t i = 0; i < c.blocks; ++i) {
      const std::string& id = (*w.committed)[i];
      EXPECT_EQ(id.size(), 88u);
      EXPECT_EQ(Counter(id), i);
      // Twenty base64 characters carry 15 bytes, all from the UUID; the next group of four would
      // already mix in counter bytes.
      EXPECT_EQ(id.substr(0, 20), (*w.committed)[0].substr(0, 20));  // one UUID per copier
      joined += w.staged[id];
    }
    EXPECT_TRUE(joined == data) << c.size;
  }
}

TEST(Copier, NeverHoldsMoreBuffersThanItsConcurrency) {
  RecordingWriter w;
  w.delay = std::chrono::milliseconds(2);
  // 100 full blocks and one of 5 bytes make the 101 ids expected below.
  StringReader r(std::string(100 * 1024 + 5, 'x'));
  auto done = copyFromReader(context::Background(), r, w, {.BlockSize = 1024, .Concurrency = 3});
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_EQ(w.committed->size(), 101u);
  EXPECT_LE(w.buffers.size(), 3u);
  EXPECT_LE(w.max_in_flight.load(), 3);
  EXPECT_GE(w.max_in_flight.load(), 2);  // stagings do overlap
}

TEST(Copier, AStagingFailureStopsTheCopyWithoutCommit) {
  RecordingWriter w;
  w.fail_at = 2;
  StringReader r(std::string(10 * 1024, 'x'));
  auto done = copyFromReader(context::Background(), r, w, {.BlockSize = 1024, .Concurrency = 1});
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().Message(), "write error: service says no");
  EXPECT_FALSE(w.committed);
  // With one buffer the reader waits for the third staging to hand it back, and the error is
  // recorded before that, so no fourth block is queued.
  EXPECT_LE(w.staged.size(), 4u);
}

TEST(Copier, AnEndedContextStagesNothingMore) {
  RecordingWriter w;
  auto [ctx, cancel] = context::WithCancel(context::Background());
  cancel();
  StringReader r(std::string(4096, 'x'));
  auto done = copyFromReader(ctx, r, w, {.BlockSize = 1024, .Concurrency = 2});
  ASSERT_FALSE(done);
  EXPECT_TRUE(errors::Is(done.error(), context::Canceled)) << done.error().Message();
  EXPECT_TRUE(w.staged.empty());
  EXPECT_FALSE(w.committed);
}

TEST(Copier, AReadFailureIsReturnedWithoutCommit) {
  class Broken final : public Reader {
   public:
    Result<size_t> Read(std::span<char> buf) override {
      // Claims a full buffer, so the first block is queued and the failure strikes while the
      // second is being filled.
      if (calls_++ == 0) return buf.size();
      return Fail(errors::New("disk on fire"));
    }

   private:
    int calls_ = 0;
  } r;
  RecordingWriter w;
  auto done = copyFromReader(context::Background(), r, w, {.BlockSize = 1024, .Concurrency = 1});
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().Message(), "disk on fire");
  EXPECT_FALSE(w.committed);
}

}  // namespace
}  // namespace vexmor::block::azure
