// An acknowledged write survives the writing process being killed with SIGKILL right after it.
//
// The test binary runs itself as the writer: with VEXMOR_LOCAL_WRITER_DIR set, the Writer test
// opens the directory, writes keys one after another and prints "acked N" after each write
// returned, until it is killed. The parent kills it mid-stream, reopens the directory and looks
// for every key the writer reported.

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "pkg/kv/local/local.h"
#include "pkg/kv/local/test_util.h"
#include "test/support/subprocess.h"

namespace vexmor::kv::local {
namespace {

constexpr const char* kWriterDirEnv = "VEXMOR_LOCAL_WRITER_DIR";

std::string Key(int n) { return fmt::format("key-{:08d}", n); }

TEST(LocalDurabilityWriter, Writer) {
  const char* dir = std::getenv(kWriterDirEnv);
  if (dir == nullptr) GTEST_SKIP() << "runs only as the child of LocalDurability.AcknowledgedWriteSurvivesSigkill";
  auto store = Driver().Open({}, LocalConfig(dir));
  ASSERT_TRUE(store) << store.error().Message();
  for (int n = 0;; ++n) {
    ASSERT_FALSE((*store)->Set({}, "p", Key(n), std::to_string(n)));
    std::printf("acked %d\n", n);
    std::fflush(stdout);
  }
}

TEST(LocalDurability, AcknowledgedWriteSurvivesSigkill) {
  TempDir dir;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  testing::Subprocess writer({
      .args = {self, "--gtest_filter=LocalDurabilityWriter.Writer"},
      .env = testing::MinimalEnv({{kWriterDirEnv, dir.path()}, {"ASAN_OPTIONS", "detect_leaks=0"}}),
      .cwd = {},
  });
  ASSERT_TRUE(writer.WaitForOutput("acked 200")) << writer.Stdout() << writer.Stderr();
  writer.Signal(SIGKILL);
  const auto status = writer.Wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 128 + SIGKILL);

  int last = -1;
  std::istringstream out(writer.Stdout());
  for (std::string line; std::getline(out, line);) {
    if (line.starts_with("acked ")) last = std::stoi(line.substr(6));
  }
  ASSERT_GE(last, 200);

  auto store = Driver().Open({}, LocalConfig(dir.path()));
  ASSERT_TRUE(store) << store.error().Message();
  for (int n = 0; n <= last; ++n) {
    auto got = (*store)->Get({}, "p", Key(n));
    ASSERT_TRUE(got) << "acknowledged write " << n << " of " << last << " lost: " << got.error().Message();
    EXPECT_EQ(got->value, std::to_string(n));
  }
  (*store)->Close();
}

}  // namespace
}  // namespace vexmor::kv::local
