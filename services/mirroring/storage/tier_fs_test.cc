/*
 * Runs the range file system over a real tiered cache in a temporary directory, with an in-memory
 * adapter as the remote storage. The tests cover reading a stored file, asking for an absent one,
 * and writing a file that is then stored or aborted. An Error converts to true when it holds a
 * failure, so EXPECT_FALSE on a call means that it succeeded.
 */
#include "services/mirroring/storage/tier_fs.h"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "pkg/block/mem/adapter.h"
#include "pkg/pyramid/errors.h"
#include "services/mirroring/storage/range_files_test_util.h"

namespace vexmor::mirroring::storage {
namespace {

namespace fs = std::filesystem;

const std::string kNamespace = "mem://bucket/repo";

class RangeFSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests that run at the same time out of each other's
    // directories.
    base_ = fs::temp_directory_path() /
            fmt::format("range-fs-{}-{}", ::getpid(), ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A crashed earlier run with the same process id could have left files that would be mixed
    // with this test's.
    fs::remove_all(base_);
    pyramid::params::FSParams params{.Logger = logging::DummyLogger(),
                                     .TotalAllocatedBytes = 1 << 20,
                                     .BaseDir = base_.string(),
                                     .Adapter = adapter_,
                                     .RemotePrefix = "",
                                     .Eviction = nullptr,
                                     .FSName = "range",
                                     .DiskAllocProportion = 1};
    auto tier = pyramid::NewFS(params);
    ASSERT_TRUE(tier) << tier.error().Message();
    tier_ = *tier;
    range_fs_ = NewRangeFS(tier_);
  }
  void TearDown() override {
    (void)tier_->Close();
    // The directory goes only after the tier is closed, so the tier is not working on files that
    // vanish beneath it.
    fs::remove_all(base_);
  }

  Context ctx_ = context::Background();
  fs::path base_;
  std::shared_ptr<block::mem::Adapter> adapter_ = block::mem::New(context::Background());
  std::shared_ptr<pyramid::FS> tier_;
  std::shared_ptr<graveler::sstable::FS> range_fs_;
};

TEST_F(RangeFSTest, CachedFilesServeExactReadsOnly) {
  // The object is put straight into the adapter, past the tier, so Open has to fetch it from
  // storage.
  ASSERT_FALSE(testutil::PutObject(ctx_, *adapter_, kNamespace, "_vexmor/r1", "0123456789"));
  auto file = range_fs_->Open(ctx_, "", kNamespace, "_vexmor/r1");
  ASSERT_TRUE(file) << file.error().Message();
  EXPECT_EQ(*(*file)->Size(), 10u);

  std::string buf(4, '\0');
  // Offset 6 plus 4 bytes ends exactly at 10, the file's size, so this is the last full read of
  // that length.
  EXPECT_FALSE((*file)->ReadAt(6, buf));
  EXPECT_EQ(buf, "6789");
  // A read that the end of the file cuts short fails instead of returning fewer bytes.
  Error past_end = (*file)->ReadAt(7, buf);
  ASSERT_TRUE(past_end);
  // The message names offset 10, where the data ran out after 3 bytes, and not the requested
  // offset 7.
  EXPECT_NE(past_end.Message().find("unexpected end of file at 10"), std::string::npos) << past_end.Message();

  EXPECT_FALSE((*file)->Close());
  EXPECT_FALSE((*file)->Close()) << "a second close does nothing";
}

TEST_F(RangeFSTest, MissingFileKeepsTheStorageNotFound) {
  auto file = range_fs_->Open(ctx_, "", kNamespace, "_vexmor/absent");
  ASSERT_FALSE(file);
  // The storage's own error must remain recognisable through both layers, so callers can tell an
  // absent file from a failed read.
  EXPECT_TRUE(errors::Is(file.error(), block::ErrDataNotFound)) << file.error().Message();

  auto exists = range_fs_->Exists(ctx_, "", kNamespace, "_vexmor/absent");
  // For Exists, absence is an answer and not a failure: the call succeeds and holds false.
  ASSERT_TRUE(exists);
  EXPECT_FALSE(*exists);
  EXPECT_EQ(*range_fs_->GetRemoteURI(ctx_, "_vexmor/absent"), "_vexmor/absent");
}

TEST_F(RangeFSTest, WrittenFilesAreUploadedAndReadBack) {
  auto created = range_fs_->Create(ctx_, "", kNamespace);
  ASSERT_TRUE(created) << created.error().Message();
  auto& file = **created;
  EXPECT_FALSE(file.Write("hello, "));
  EXPECT_FALSE(file.Write("range"));
  EXPECT_FALSE(file.Sync());
  EXPECT_FALSE(file.Close());
  EXPECT_FALSE(file.Close()) << "closing a closed workspace file is no error";
  // Store comes after Close and gives the file its name, which Create did not ask for.
  ASSERT_FALSE(file.Store(ctx_, "_vexmor/new"));
  EXPECT_TRUE(*range_fs_->Exists(ctx_, "", kNamespace, "_vexmor/new"));

  auto read = range_fs_->Open(ctx_, "", kNamespace, "_vexmor/new");
  ASSERT_TRUE(read) << read.error().Message();
  // The buffer is exactly 7 + 5 bytes, the two writes joined; one byte more would make the read
  // fail.
  std::string buf(12, '\0');
  EXPECT_FALSE((*read)->ReadAt(0, buf));
  EXPECT_EQ(buf, "hello, range");

  auto aborted = range_fs_->Create(ctx_, "", kNamespace);
  ASSERT_TRUE(aborted);
  EXPECT_FALSE((*aborted)->Write("never stored"));
  EXPECT_FALSE((*aborted)->Abort(ctx_));
  // Abort is final: a later Store is refused with its own error, and the check below confirms that
  // nothing appeared under the name.
  EXPECT_TRUE(errors::Is((*aborted)->Store(ctx_, "_vexmor/aborted"), pyramid::ErrFileAborted));
  EXPECT_FALSE(*range_fs_->Exists(ctx_, "", kNamespace, "_vexmor/aborted"));
}

}  // namespace
}  // namespace vexmor::mirroring::storage
