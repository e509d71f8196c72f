// The real service with its mirrors database and its local storage on a small volume of their own
// that fills up: creates fail with a clean 500 that names no file, /_health says the service cannot
// write, and once space returns the next create succeeds, without a restart. The volume is a tmpfs
// mounted in a user and mount namespace of the service's own (unshare -rm), which needs no root
// where the kernel allows user namespaces; the test reaches it through /proc/PID/root.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <linux/magic.h>

#include "test/peer/peer.h"
#include "test/service/service.h"
#include "test/support/raw_client.h"
#include "test/support/subprocess.h"

namespace vexmor::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kVolumeBytes = 8 << 20;

// Mounts the volume on $VEXMOR_TEST_VOLUME, then runs the command that follows in the same process.
const std::string kMountThenRun =
    fmt::format("mount -t tmpfs -o size={}k tmpfs \"$VEXMOR_TEST_VOLUME\" && exec \"$0\" \"$@\"", kVolumeBytes / 1024);

std::string FindProgram(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/bin:/bin";
  while (!dirs.empty()) {
    const size_t colon = dirs.find(':');
    const std::string candidate = fmt::format("{}/{}", dirs.substr(0, colon), name);
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return {};
}

std::vector<std::string> MountingLauncher(const std::string& unshare) {
  return {unshare, "-rm", "sh", "-c", kMountThenRun};
}

// Whether a tmpfs can be mounted on dir in namespaces of a child's own.
bool CanMountPrivately(const std::string& unshare, const std::string& dir) {
  std::vector<std::string> args = MountingLauncher(unshare);
  args.push_back(FindProgram("true"));
  Subprocess probe({.args = args, .env = MinimalEnv({{"VEXMOR_TEST_VOLUME", dir}})});
  return probe.Wait() == 0;
}

// A file that fills the service's volume, written through the service's own view of its files.
class Filler {
 public:
  Filler(pid_t pid, const std::string& volume)
      : dir_(fmt::format("/proc/{}/root{}", pid, volume)), path_(dir_ + "/filler") {}

  // Fills the volume, once it is sure the file lands on it (a tmpfs no larger than the one
  // mounted), and never writes more than that volume holds. Returns why it did not fill it.
  std::string Fill() const {
    struct statfs volume {};
    if (::statfs(dir_.c_str(), &volume) != 0) return fmt::format("statfs {}: {}", dir_, std::strerror(errno));
    if (volume.f_type != TMPFS_MAGIC || volume.f_blocks * volume.f_bsize > kVolumeBytes) {
      return fmt::format("{} is not the service's small volume", dir_);
    }
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return fmt::format("create {}: {}", path_, std::strerror(errno));
    const std::string block(64 * 1024, 'f');
    uint64_t written = 0;
    int failure = 0;
    while (written <= kVolumeBytes) {
      const ssize_t n = ::write(fd, block.data(), block.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        failure = n < 0 ? errno : 0;
        break;
      }
      written += static_cast<uint64_t>(n);
    }
    ::close(fd);
    if (failure != ENOSPC) return fmt::format("the volume did not fill: {}", std::strerror(failure));
    return {};
  }
  void Free() const { std::filesystem::remove(path_); }

 private:
  std::string dir_;
  std::string path_;
};

int StatusOf(const std::string& answer) {
  if (!answer.starts_with("HTTP/1.1 ") || answer.size() < 12) return 0;
  return std::atoi(answer.substr(9, 3).c_str());
}

std::string BodyOf(const std::string& answer) {
  const size_t end = answer.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

std::string CreateRequest(int n, const std::string& authorization) {
  const std::string body =
      fmt::format(R"({{"name":"copy-{}","region":"eu","storage_namespace":"s3://bucket/copy-{}"}})", n, n);
  return fmt::format(
      "POST /service/replication/v1/repositories/src/mirrors HTTP/1.1\r\nHost: full\r\nConnection: close\r\n"
      "Authorization: {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
      authorization, body.size(), body);
}

TEST(FullDiskService, CreatesAgainOnceSpaceReturns) {
  std::string volume = (std::filesystem::temp_directory_path() / "vexmor-volume-XXXXXX").string();
  ASSERT_NE(::mkdtemp(volume.data()), nullptr);
  struct Remove {
    std::string dir;
    ~Remove() {
      std::error_code ignored;
      std::filesystem::remove_all(dir, ignored);
    }
  } remove{volume};
  const std::string unshare = FindProgram("unshare");
  if (unshare.empty() || !CanMountPrivately(unshare, volume)) {
    VEXMOR_SKIP_WITHOUT_PEER() << "mounting a tmpfs needs unshare and user namespaces (unshare -rm mount -t tmpfs)";
  }

  Service service({.binary = VEXMOR_REPLICATION_BINARY,
                   .env = {{"VEXMOR_TEST_VOLUME", volume},
                           {"REPLICATION_MIRRORS_DATABASE_TYPE", "local"},
                           {"REPLICATION_MIRRORS_DATABASE_LOCAL_PATH", volume + "/mirrors"},
                           {"REPLICATION_BLOCKSTORE_TYPE", "local"},
                           {"REPLICATION_BLOCKSTORE_LOCAL_PATH", volume + "/storage"}},
                   .launcher = MountingLauncher(unshare)});
  ASSERT_EQ(service.StartError(), "");
  const int port = service.Port();
  const std::string authorization = service.OperatorAuthorization();
  std::string answer = RawExchange(port, CreateRequest(0, authorization));
  ASSERT_EQ(StatusOf(answer), 201) << answer;

  const Filler filler(service.Pid(), volume);
  ASSERT_EQ(filler.Fill(), "");
  int n = 1;
  for (; n < 100 && StatusOf(answer = RawExchange(port, CreateRequest(n, authorization))) == 201; ++n) {
  }
  ASSERT_EQ(StatusOf(answer), 500) << "creates kept succeeding on a full volume: " << answer;
  EXPECT_EQ(BodyOf(answer), "{\"message\":\"internal server error\"}\n") << answer;
  EXPECT_EQ(answer.find(volume), std::string::npos) << answer;
  answer = RawExchange(port, SimpleGet("/_health"));
  EXPECT_EQ(StatusOf(answer), 503) << answer;
  EXPECT_EQ(BodyOf(answer), "unhealthy") << answer;
  EXPECT_EQ(StatusOf(RawExchange(port, CreateRequest(n, authorization))), 500);

  // Longer than the store waits between two recoveries, so that the next create is not held back
  // by the failed attempt just made.
  std::this_thread::sleep_for(300ms);
  filler.Free();
  const auto freed = Clock::now();
  answer = RawExchange(port, CreateRequest(n, authorization));
  const auto took = Clock::now() - freed;
  EXPECT_EQ(StatusOf(answer), 201) << "the first create after space returned: " << answer;
  EXPECT_LT(took, 1s) << "the first create after space returned took "
                      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  EXPECT_EQ(StatusOf(RawExchange(port, SimpleGet("/_health"))), 200);
  EXPECT_EQ(StatusOf(RawExchange(port, CreateRequest(n + 1, authorization))), 201);
  EXPECT_EQ(service.Stop(), 0) << service.Output();
}

}  // namespace
}  // namespace vexmor::testing
