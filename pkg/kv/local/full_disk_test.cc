// A store on a volume that fills up: writes fail, with no file path in their error, and succeed
// again within a second of space being freed, without reopening the store; nothing acknowledged
// is lost. The volume is a small tmpfs, which needs the right to mount (root).

#include <sys/mount.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/kv/local/local.h"
#include "pkg/kv/local/test_util.h"
#include "pkg/logging/capture_test_util.h"
#include "test/peer/peer.h"

namespace vexmor::kv::local {
namespace {

using namespace std::chrono_literals;

// A 4 MiB tmpfs mounted on a fresh directory while the object lives.
class SmallVolume {
 public:
  SmallVolume() { mounted_ = ::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, "size=4m") == 0; }
  ~SmallVolume() {
    if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& path() const { return dir_.path(); }

  // Writes a file until the volume has no room left.
  void Fill() {
    std::ofstream out(Filler(), std::ios::binary);
    const std::string block(64 * 1024, 'f');
    while (out.write(block.data(), static_cast<std::streamsize>(block.size())) && out.flush()) {
    }
  }
  void Free() { std::filesystem::remove(Filler()); }

 private:
  std::string Filler() const { return dir_.path() + "/filler"; }
  TempDir dir_;
  bool mounted_ = false;
};

std::string FullDiskKey(int n) { return fmt::format("key-{:06d}", n); }

TEST(LocalFullDisk, WritesResumeOnceSpaceIsFreed) {
  struct Case {
    const char* name;
    int written_before;  // acknowledged writes before the volume fills: 0 fails the very first
  };
  const Case cases[] = {{"first write after open", 0}, {"after earlier writes", 50}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SmallVolume volume;
    if (!volume.mounted()) {
      VEXMOR_SKIP_WITHOUT_PEER() << "mounting a tmpfs needs root (run the test command as root)";
    }
    logging::testutil::CapturedLines logs("error", "text");
    const std::string db_path = volume.path() + "/db";
    auto store = Driver().Open({}, LocalConfig(db_path));
    ASSERT_TRUE(store) << store.error().Message();
    const std::string value(2000, 'v');
    int acked = 0;
    for (; acked < c.written_before; ++acked) ASSERT_FALSE((*store)->Set({}, "p", FullDiskKey(acked), value));

    volume.Fill();
    Error err;
    for (int tries = 0; tries < 100 && !err; ++tries) {
      err = (*store)->Set({}, "p", FullDiskKey(acked), value);
      if (!err) ++acked;
    }
    ASSERT_TRUE(err) << "writes kept succeeding on a full volume";
    Error health = (*store)->WriteHealth();
    EXPECT_TRUE(health) << "healthy while writes fail";
    EXPECT_EQ(health.Message().find(volume.path()), std::string::npos) << health.Message();
    EXPECT_EQ(err.Message().find(volume.path()), std::string::npos) << err.Message();
    EXPECT_NE(err.Message().find("No space left on device"), std::string::npos) << err.Message();
    // Still full: still failing, and the store stays usable for reads.
    std::this_thread::sleep_for(Database::kRetryInterval * 2);
    EXPECT_TRUE((*store)->Set({}, "p", "while-full", value));
    if (acked > 0) {
      EXPECT_TRUE((*store)->Get({}, "p", FullDiskKey(0)));
    }
    // The log keeps the whole text, path included.
    EXPECT_NE(logs.Capture().Text().find(db_path), std::string::npos) << logs.Capture().Text();

    volume.Free();
    const auto freed = std::chrono::steady_clock::now();
    // Recovery takes one retry interval (100 ms); the margin is for a test machine busy with others,
    // against the two minutes and more it took before. Asking for the health, as a probe does, is
    // enough to recover when no write comes.
    while ((health = (*store)->WriteHealth()) && std::chrono::steady_clock::now() - freed < 3s) {
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_FALSE(health) << "still unhealthy three seconds after space returned: " << health.Message();
    while ((err = (*store)->Set({}, "p", FullDiskKey(acked), value)) && std::chrono::steady_clock::now() - freed < 3s) {
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_FALSE(err) << "no write within three seconds of space returning: " << err.Message() << logs.Capture().Text();
    ++acked;
    for (int n = acked; n < acked + 20; ++n) ASSERT_FALSE((*store)->Set({}, "p", FullDiskKey(n), value));
    acked += 20;
    EXPECT_FALSE((*store)->SetIf({}, "p", "conditional", "v", Predicate()));
    (*store)->Close();

    // Everything acknowledged is there after the store is opened again.
    store = Driver().Open({}, LocalConfig(db_path));
    ASSERT_TRUE(store) << store.error().Message();
    for (int n = 0; n < acked; ++n) {
      auto got = (*store)->Get({}, "p", FullDiskKey(n));
      ASSERT_TRUE(got) << "acknowledged write " << n << " lost: " << got.error().Message();
      EXPECT_EQ(got->value, value);
    }
    EXPECT_TRUE((*store)->Get({}, "p", "conditional"));
    (*store)->Close();
  }
}

}  // namespace
}  // namespace vexmor::kv::local
