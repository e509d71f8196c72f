// The tiered cache over the S3 adapter against a peer that stops sending: the one download of a
// file fails with a time-out, and every caller waiting on it gets that error, within seconds.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/block/s3/adapter.h"
#include "pkg/pyramid/tier_fs.h"
#include "platform/httpclient/errors.h"
#include "test/httptest/scripted_server.h"

namespace vexmor::pyramid {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::httptest::ScriptedServer;

// Answers every GET with the head of a 1000-byte body and 10 bytes of it, then falls silent until
// the client hangs up.
void StallAfterTenBytes(int fd, std::atomic<int>& requests, std::atomic<int>& hang_ups) {
  // A connection that brings no request head is not counted as a download.
  if (ScriptedServer::ReadHead(fd).empty()) return;
  ++requests;
  ScriptedServer::Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nETag: \"e\"\r\n\r\n0123456789");
  // Keeps the connection open and silent; closing it here would give the client a truncated body
  // at once instead of a stall.
  ScriptedServer::AwaitHangUp(fd);
  ++hang_ups;
}

// Each test gets its own temporary directory, scripted server and cache. Make must run first in
// the test body, since it fills tfs_.
class StalledStorageTest : public ::testing::Test {
 protected:
  StalledStorageTest() {
    std::string tmpl = (fs::temp_directory_path() / "stall-XXXXXX").string();
    // mkdtemp replaces the X characters in place, hence the writable string.
    base_ = ::mkdtemp(tmpl.data());
  }
  ~StalledStorageTest() override {
    // Closed before its directory is removed, so the cache's worker thread no longer touches the
    // tree.
    if (tfs_) (void)tfs_->Close();
    fs::remove_all(base_);
  }

  // Builds the S3 adapter and a cache over it, with the given time allowed for a silent peer. The
  // cache gets the whole 1 MiB budget, far more than the 1000-byte body announced.
  std::shared_ptr<FS> Make(std::chrono::nanoseconds stall) {
    block::params::S3 settings;
    settings.Region = "us-east-1";
    settings.Endpoint = server_.URL();
    settings.ForcePathStyle = true;
    settings.Credentials = {"AKID", "SECRET", ""};
    settings.StallTimeout = stall;
    // Region discovery is off, so no extra request reaches the server and disturbs the request
    // count.
    auto adapter = block::s3::NewAdapter(context::Background(), settings, {block::s3::WithDiscoverBucketRegion(false)});
    EXPECT_TRUE(adapter) << adapter.error().Message();
    params_ = params::FSParams{.Logger = logging::Logger(),
                               .TotalAllocatedBytes = 1 << 20,
                               .BaseDir = base_,
                               .Adapter = *adapter,
                               .RemotePrefix = "",
                               .Eviction = nullptr,
                               .FSName = ::testing::UnitTest::GetInstance()->current_test_info()->name(),
                               .DiskAllocProportion = 1.0};
    auto built = NewFS(params_);
    EXPECT_TRUE(built) << built.error().Message();
    tfs_ = built.value_or(nullptr);
    return tfs_;
  }

  // Declared before the server, whose handler uses them: members are destroyed in reverse order,
  // so the counters outlive it.
  std::atomic<int> requests_{0}, hang_ups_{0};
  ScriptedServer server_{[this](int fd) { StallAfterTenBytes(fd, requests_, hang_ups_); }};
  std::string base_;
  params::FSParams params_;
  std::shared_ptr<FS> tfs_;
};

TEST_F(StalledStorageTest, EveryWaiterOfAStalledDownloadGetsTheTimeout) {
  auto tfs = Make(1s);
  constexpr int kCallers = 4;
  std::vector<Error> errs(kCallers);
  const auto start = std::chrono::steady_clock::now();
  {
    // The jthreads join at the end of this block, so errs is read only after the callers have
    // finished writing their own slots.
    std::vector<std::jthread> callers;
    for (int i = 0; i < kCallers; ++i) {
      callers.emplace_back([&, i] {
        auto f = tfs->Open(context::Background(), "", "s3://bucket/repo", "_vexmor/range1");
        errs[i] = f ? Error() : f.error();
      });
    }
  }
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, 8s);
  // The request count is what proves sharing. Four downloads in a row, each stalling for one
  // second, would still fit within the 8 seconds above.
  EXPECT_EQ(requests_.load(), 1) << "one download for all callers";
  for (const auto& err : errs) {
    ASSERT_TRUE(err);
    EXPECT_TRUE(errors::Is(err, httpclient::ErrTimeout)) << err.Message();
  }
  // The ten bytes received went to a temporary file, which the failed copy has to remove.
  for (const auto& e : fs::recursive_directory_iterator(base_)) {
    EXPECT_FALSE(e.is_regular_file()) << e.path() << ": no partial file is left";
  }
}

TEST_F(StalledStorageTest, CallersThatGiveUpLeaveAtOnceAndTheLastOneEndsTheDownload) {
  // A stall time longer than the test's own waits, so cancellation and not the time-out ends the
  // download.
  auto tfs = Make(60s);
  auto [runner_ctx, cancel_runner] = context::WithCancel(context::Background());
  auto [waiter_ctx, cancel_waiter] = context::WithCancel(context::Background());
  std::atomic<bool> runner_done{false}, waiter_done{false};
  Error runner_err, waiter_err;
  std::jthread runner([&, ctx = runner_ctx] {
    auto f = tfs->Open(ctx, "", "s3://bucket/repo", "_vexmor/range2");
    runner_err = f ? Error() : f.error();
    runner_done = true;
  });
  while (requests_.load() == 0) std::this_thread::sleep_for(1ms);
  // Started once the server has counted a request, so the runner's download is under way and this
  // caller joins it.
  std::jthread waiter([&, ctx = waiter_ctx] {
    auto f = tfs->Open(ctx, "", "s3://bucket/repo", "_vexmor/range2");
    waiter_err = f ? Error() : f.error();
    waiter_done = true;
  });
  // Gives the waiter time to reach the shared download before it is cancelled.
  std::this_thread::sleep_for(100ms);
  cancel_waiter();
  waiter.join();
  // The waiter leaves with its context's own error, while the runner below gets the HTTP client's,
  // which comes from the download itself.
  EXPECT_TRUE(errors::Is(waiter_err, context::Canceled)) << waiter_err.Message();
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(runner_done.load()) << "the download goes on while its first caller waits";
  // No hang-up yet: one caller leaving must not cut the connection the other still depends on.
  EXPECT_EQ(hang_ups_.load(), 0);

  const auto start = std::chrono::steady_clock::now();
  cancel_runner();
  runner.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(errors::Is(runner_err, httpclient::ErrCanceled)) << runner_err.Message();
  // The server notices the closed connection on its own thread, some time after the client
  // returns, so the count is polled for up to 5 seconds.
  for (auto until = std::chrono::steady_clock::now() + 5s;
       hang_ups_.load() == 0 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(hang_ups_.load(), 1) << "the connection of the cancelled download is closed";
  EXPECT_EQ(requests_.load(), 1);
}

}  // namespace
}  // namespace vexmor::pyramid
