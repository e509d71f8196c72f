/*
 * Drives the cache through the FS interface against real files in a temporary directory and an
 * in-memory object store. A test seeds objects or local files, builds an instance, opens or stores
 * files, and then compares three things: the bytes read, what is left on disk, and the counters of
 * adapter calls and metrics. Files meant for the start-up scan must be written before the instance
 * is built. Eviction and directory removal finish in the background, so tests settle the eviction
 * or poll before they judge the disk. The adapter's gate holds downloads in flight, which makes
 * the concurrent cases repeatable.
 */
#include "pkg/pyramid/tier_fs.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/block/mem/adapter.h"
#include "pkg/pyramid/errors.h"
#include "pkg/pyramid/eviction.h"
#include "pkg/pyramid/metrics.h"

namespace vexmor::pyramid {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Forwards to an in-memory adapter, counting calls of Get and holding them at a gate while asked.
class GatedAdapter final : public block::Adapter {
 public:
  // Atomic because downloads run on the opening threads while the test thread reads the count and
  // flips the gate.
  std::atomic<int> gets{0};
  // Starts open, so tests that don't care about timing pass straight through.
  std::atomic<bool> gate_open{true};

  Result<block::ReaderPtr> Get(const Context& ctx, const block::ObjectPointer& obj) override {
    // Counted before the wait at the gate, so a held call already shows in gets. Only Get is
    // counted and held; GetRange and the other calls go directly to the inner adapter.
    gets.fetch_add(1);
    while (!gate_open.load()) std::this_thread::yield();
    return inner_->Get(ctx, obj);
  }
  Result<bool> Exists(const Context& ctx, const block::ObjectPointer& obj) override { return inner_->Exists(ctx, obj); }
  Result<block::PutResponse> Put(const Context& ctx, const block::ObjectPointer& obj, int64_t size,
                                 block::Reader& reader, const block::PutOpts& opts) override {
    return inner_->Put(ctx, obj, size, reader, opts);
  }
  Error AbortMultiPartUpload(const Context& c, const block::ObjectPointer& o, const std::string& u) override {
    return inner_->AbortMultiPartUpload(c, o, u);
  }
  Result<block::BlockstoreMetadata> BlockstoreMetadata(const Context& c) override {
    return inner_->BlockstoreMetadata(c);
  }
  std::string BlockstoreType() const override { return inner_->BlockstoreType(); }
  Result<block::CompleteMultiPartUploadResponse> CompleteMultiPartUpload(
      const Context& c, const block::ObjectPointer& o, const std::string& u,
      const block::MultipartUploadCompletion& m) override {
    return inner_->CompleteMultiPartUpload(c, o, u, m);
  }
  Error Copy(const Context& c, const block::ObjectPointer& s, const block::ObjectPointer& d) override {
    return inner_->Copy(c, s, d);
  }
  Result<block::CreateMultiPartUploadResponse> CreateMultiPartUpload(
      const Context& c, const block::ObjectPointer& o, const block::CreateMultiPartUploadOpts& opts) override {
    return inner_->CreateMultiPartUpload(c, o, opts);
  }
  Result<block::PreSignedURL> GetPreSignedURL(const Context& c, const block::ObjectPointer& o, block::PreSignMode m,
                                              const std::string& f) override {
    return inner_->GetPreSignedURL(c, o, m, f);
  }
  Result<std::string> GetPresignUploadPartURL(const Context& c, const block::ObjectPointer& o, const std::string& u,
                                              int n) override {
    return inner_->GetPresignUploadPartURL(c, o, u, n);
  }
  Result<block::Properties> GetProperties(const Context& c, const block::ObjectPointer& o) override {
    return inner_->GetProperties(c, o);
  }
  Result<block::ReaderPtr> GetRange(const Context& c, const block::ObjectPointer& o, int64_t s, int64_t e) override {
    return inner_->GetRange(c, o, s, e);
  }
  Result<std::string> GetRegion(const Context& c, const std::string& id, const std::string& ns) override {
    return inner_->GetRegion(c, id, ns);
  }
  Result<std::map<std::string, std::string>> GetStorageCredentials(const Context& c,
                                                                   const std::vector<block::ObjectPointer>& o,
                                                                   block::AccessMode m) override {
    return inner_->GetStorageCredentials(c, o, m);
  }
  block::StorageNamespaceInfo GetStorageNamespaceInfo(const std::string& id) const override {
    return inner_->GetStorageNamespaceInfo(id);
  }
  Result<block::WalkerPtr> GetWalker(const std::string& id, const block::WalkerOptions& o) override {
    return inner_->GetWalker(id, o);
  }
  Result<block::ListMultipartUploadsResponse> ListMultipartUploads(
      const Context& c, const block::ObjectPointer& o, const block::ListMultipartUploadsOpts& opts) override {
    return inner_->ListMultipartUploads(c, o, opts);
  }
  Result<block::ListPartsResponse> ListParts(const Context& c, const block::ObjectPointer& o, const std::string& u,
                                             const block::ListPartsOpts& opts) override {
    return inner_->ListParts(c, o, u, opts);
  }
  Result<std::string> ResolveIcebergURI(const std::string& id, const std::string& uri) const override {
    return inner_->ResolveIcebergURI(id, uri);
  }
  Result<block::QualifiedKeyPtr> ResolveNamespace(const std::string& id, const std::string& ns,
                                                  const std::string& ident, block::IdentifierType t) const override {
    return inner_->ResolveNamespace(id, ns, ident, t);
  }
  std::optional<std::map<std::string, std::string>> RuntimeStats() const override { return inner_->RuntimeStats(); }
  Result<block::UploadPartResponse> UploadCopyPart(const Context& c, const block::ObjectPointer& s,
                                                   const block::ObjectPointer& d, const std::string& u,
                                                   int n) override {
    return inner_->UploadCopyPart(c, s, d, u, n);
  }
  Result<block::UploadPartResponse> UploadCopyPartRange(const Context& c, const block::ObjectPointer& s,
                                                        const block::ObjectPointer& d, const std::string& u, int n,
                                                        int64_t b, int64_t e) override {
    return inner_->UploadCopyPartRange(c, s, d, u, n, b, e);
  }
  Result<block::UploadPartResponse> UploadPart(const Context& c, const block::ObjectPointer& o, int64_t size,
                                               block::Reader& r, const std::string& u, int n) override {
    return inner_->UploadPart(c, o, size, r, u, n);
  }

 private:
  // Belongs to this adapter alone, and the fixture makes a new adapter per test, so objects put by
  // one test are not visible to another.
  std::shared_ptr<block::Adapter> inner_ = block::mem::New(context::Background());
};

// Its local counterpart below the instance directory is bucket/repos/r1, without the scheme;
// LocalPath and the expected paths in the tests rely on that.
constexpr const char* kNamespace = "mem://bucket/repos/r1";

// Polls the condition about every millisecond and gives up after 10 seconds. The condition is
// tested before the clock, so one that already holds returns true without sleeping. It runs many
// times and should have no side effects.
bool Eventually(const std::function<bool()>& done) {
  auto give_up = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Reads from offset 0 into a 64 KiB buffer and trims it to the count returned, so longer content
// would come back cut off. A failed read yields its message in angle brackets, which makes the
// comparison in the test fail with the reason in view.
std::string ReadWhole(File& f) {
  std::string out(64 * 1024, '\0');
  auto n = f.ReadAt(std::span<char>(out.data(), out.size()), 0);
  if (!n) return "<" + n.error().Message() + ">";
  out.resize(*n);
  return out;
}

// Plants a file behind the cache's back, creating its parent directories. The temporary stream is
// destroyed at the end of the statement, so the content is flushed and the file closed before a
// start-up scan can look at it.
void WriteLocal(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << content;
}

class TierFSTest : public ::testing::Test {
 protected:
  TierFSTest() {
    // mkdtemp replaces the six X characters in place, so it needs a writable string; the result is
    // copied into base_.
    std::string tmpl = (fs::temp_directory_path() / "tierfs-XXXXXX").string();
    base_ = ::mkdtemp(tmpl.data());
    // Metric series are per instance name; a name per test keeps the counts apart.
    name_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }
  ~TierFSTest() override {
    // Close comes before the removal because it stops the threads that still work on the
    // directory. Files a test opened are locals of its body and are destroyed before this
    // destructor runs, which meets the rule that handed-out files go first. The pointer is null
    // when a test built no instance through Make.
    if (tfs_) (void)tfs_->Close();
    fs::remove_all(base_);
  }

  // Builds the instance; capacity in bytes, all of it for this instance.
  std::shared_ptr<FS> Make(int64_t capacity) {
    // Kept in the fixture and not in a local, because NewFS writes the eviction it builds into
    // Eviction and SettleEviction fetches it from there. The proportion of 1.0 makes the
    // instance's byte budget equal to capacity.
    params_ = params::FSParams{.Logger = logging::Logger(),
                               .TotalAllocatedBytes = capacity,
                               .BaseDir = base_,
                               .Adapter = adapter_,
                               .RemotePrefix = "",
                               .Eviction = nullptr,
                               .FSName = name_,
                               .DiskAllocProportion = 1.0};
    auto built = NewFS(params_);
    EXPECT_TRUE(built.has_value()) << built.error().Message();
    tfs_ = built.value_or(nullptr);
    return tfs_;
  }
  // Lets the eviction apply everything registered so far.
  void SettleEviction() { std::dynamic_pointer_cast<boundedEviction>(params_.Eviction)->Wait(); }

  // Puts the object directly into storage, bypassing the cache, so a following Open has to miss.
  // ASSERT_TRUE leaves only this helper on failure; the calling test carries on and fails at its
  // own checks.
  void PutObject(const std::string& ns, const std::string& name, const std::string& content) {
    block::StringReader r(content);
    ASSERT_TRUE(adapter_->Put(ctx_, {"", ns, name, block::IdentifierTypeRelative}, -1, r, {}));
  }
  std::string InstanceDir() const { return base_ + "/" + name_; }
  // Valid for files of kNamespace only, since the namespace's directories are spelled out here.
  std::string LocalPath(const std::string& name) const { return InstanceDir() + "/bucket/repos/r1/" + name; }
  double Hits(const char* status) const { return CacheHitsTotal()->WithLabelValues({name_, status})->Value(); }
  double Errors(const char* type) const { return ErrorsTotal()->WithLabelValues({name_, type})->Value(); }
  // The cache's files; listed again when the cleanup thread removes a directory during the walk.
  std::vector<std::string> RegularFiles() const {
    // A directory that vanishes during the walk makes the iterator throw. The list is local to the
    // attempt, so a partial one is discarded and the walk starts over.
    for (;;) {
      try {
        std::vector<std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(InstanceDir())) {
          if (e.is_regular_file()) out.push_back(fs::relative(e.path(), InstanceDir()).string());
        }
        // Directory iteration has no defined order; sorting lets tests compare whole lists.
        std::sort(out.begin(), out.end());
        return out;
      } catch (const fs::filesystem_error&) {
      }
    }
  }

  Context ctx_;
  std::string base_, name_;
  std::shared_ptr<GatedAdapter> adapter_ = std::make_shared<GatedAdapter>();
  params::FSParams params_;
  std::shared_ptr<FS> tfs_;
};

// The first round misses and downloads, the second is served from disk, so two opens leave one
// Get, one Miss and one Hit.
TEST_F(TierFSTest, MissDownloadsOnceThenHits) {
  auto tfs = Make(1 << 20);
  PutObject(kNamespace, "_vexmor/abc", "range bytes");
  for (int round = 0; round < 2; ++round) {
    auto f = tfs->Open(ctx_, "", kNamespace, "_vexmor/abc");
    ASSERT_TRUE(f.has_value()) << f.error().Message();
    EXPECT_EQ(ReadWhole(**f), "range bytes");
    // An Error tests true when it holds a failure, so EXPECT_FALSE here asserts that the close
    // succeeded.
    EXPECT_FALSE((*f)->Close());
  }
  EXPECT_EQ(adapter_->gets.load(), 1);
  EXPECT_EQ(Hits("Miss"), 1);
  EXPECT_EQ(Hits("Hit"), 1);
  EXPECT_EQ(RegularFiles(), std::vector<std::string>{"bucket/repos/r1/_vexmor/abc"});
}

TEST_F(TierFSTest, ConcurrentOpensOfOneMissingFileDownloadOnce) {
  auto tfs = Make(1 << 20);
  PutObject(kNamespace, "m/abc", "shared content");
  adapter_->gate_open = false;
  constexpr int kCallers = 8;
  // Sized before the threads start, so each caller writes its own element and no lock is needed.
  std::vector<std::string> read(kCallers);
  {
    // The jthreads join at the end of this block, which is why the results and the Get count are
    // read only after it.
    std::vector<std::jthread> callers;
    for (int i = 0; i < kCallers; ++i) {
      callers.emplace_back([&, i] {
        auto f = tfs->Open(ctx_, "", kNamespace, "m/abc");
        read[i] = f ? ReadWhole(**f) : f.error().Message();
      });
    }
    // Holds the download until all 8 callers have recorded a miss. Opening the gate earlier could
    // let a late caller find the finished file and count as a hit, and the test would no longer
    // cover callers sharing one download.
    ASSERT_TRUE(Eventually([&] { return Hits("Miss") == kCallers; }));
    adapter_->gate_open = true;
  }
  EXPECT_EQ(adapter_->gets.load(), 1);
  for (const auto& r : read) EXPECT_EQ(r, "shared content");
}

// Files of one name in two namespaces are different files: each is downloaded on its own, even at
// the same moment.
TEST_F(TierFSTest, SameNameInTwoNamespacesDownloadsBoth) {
  auto tfs = Make(1 << 20);
  const std::string other = "mem://bucket/repos/r2";
  PutObject(kNamespace, "m/abc", "from r1");
  PutObject(other, "m/abc", "from r2");
  adapter_->gate_open = false;
  std::string first, second;
  {
    std::jthread a([&] {
      auto f = tfs->Open(ctx_, "", kNamespace, "m/abc");
      first = f ? ReadWhole(**f) : f.error().Message();
    });
    std::jthread b([&] {
      auto f = tfs->Open(ctx_, "", other, "m/abc");
      second = f ? ReadWhole(**f) : f.error().Message();
    });
    // Both misses are recorded while the gate is shut, so neither download can have finished. If
    // downloads were shared by file name alone, one caller would receive the other namespace's
    // bytes and gets would stay at 1.
    ASSERT_TRUE(Eventually([&] { return Hits("Miss") == 2; }));
    adapter_->gate_open = true;
  }
  EXPECT_EQ(first, "from r1");
  EXPECT_EQ(second, "from r2");
  EXPECT_EQ(adapter_->gets.load(), 2);
}

// A failed download must not be remembered: the Get count follows the attempt number, 1 and then
// 2, and no file is left on disk.
TEST_F(TierFSTest, MissingObjectIsNotFoundAndAskedAgain) {
  auto tfs = Make(1 << 20);
  for (int attempt = 1; attempt <= 2; ++attempt) {
    auto f = tfs->Open(ctx_, "", kNamespace, "m/absent");
    ASSERT_FALSE(f.has_value());
    EXPECT_TRUE(errors::Is(f.error(), block::ErrDataNotFound)) << f.error().Message();
    EXPECT_TRUE(f.error().Message().starts_with("read from block storage: ")) << f.error().Message();
    EXPECT_EQ(adapter_->gets.load(), attempt);
  }
  EXPECT_TRUE(RegularFiles().empty());
}

TEST_F(TierFSTest, RefusedNamesTouchNeitherDiskNorStorage) {
  auto tfs = Make(1 << 20);
  struct Case {
    std::string ns, name;
    Error want;
  };
  // The climbing name is built to leave the instance directory: from bucket/repos/r1, four steps
  // up pass r1, repos, bucket and the instance directory itself, ending at base_/outside. The last
  // case climbs through the namespace while its file name is harmless, so both parts have to be
  // checked.
  const Case cases[] = {
      {kNamespace, "workspace/x", ErrFileInWorkspace},    {kNamespace, "m//x", ErrEmptyPathSegment},
      {kNamespace, "../../../../outside", ErrUnsafePath}, {kNamespace, "/etc/passwd", ErrUnsafePath},
      {"mem://bucket/../../..", "m/x", ErrUnsafePath},
  };
  for (const auto& c : cases) {
    auto f = tfs->Open(ctx_, "", c.ns, c.name);
    ASSERT_FALSE(f.has_value()) << c.name;
    EXPECT_TRUE(errors::Is(f.error(), c.want)) << c.ns << " " << c.name << ": " << f.error().Message();
  }
  // Create takes no file name, so the namespace is the only thing it can refuse here.
  auto bad_ns = tfs->Create(ctx_, "", "mem://bucket/..");
  ASSERT_FALSE(bad_ns.has_value());
  EXPECT_TRUE(bad_ns.error().Message().starts_with("parse namespace: ")) << bad_ns.error().Message();
  EXPECT_EQ(adapter_->gets.load(), 0);
  // Zero misses as well as zero Gets shows that a name is refused before the cache lookup is
  // counted.
  EXPECT_EQ(Hits("Miss"), 0);
  EXPECT_FALSE(fs::exists(base_ + "/outside"));
}

// A file larger than the whole cache is refused at once: it stays readable through every open
// handle, and goes when the last one is closed (a second close of one handle changes nothing).
TEST_F(TierFSTest, RefusedFileLivesUntilLastClose) {
  auto tfs = Make(100);
  PutObject(kNamespace, "d/big", std::string(150, 'b'));
  auto first = tfs->Open(ctx_, "", kNamespace, "d/big");
  auto second = tfs->Open(ctx_, "", kNamespace, "d/big");
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_FALSE((*first)->Close());
  // The second close reports ErrFileClosed and must not release another reference. If it did, the
  // count would reach zero while the second handle is open, and the file would already be gone at
  // the next check.
  EXPECT_TRUE(errors::Is((*first)->Close(), ErrFileClosed));
  EXPECT_TRUE(fs::exists(LocalPath("d/big")));
  EXPECT_EQ(ReadWhole(**second), std::string(150, 'b'));
  EXPECT_FALSE((*second)->Close());
  EXPECT_FALSE(fs::exists(LocalPath("d/big")));
  // The file goes during the last close, but its directory is removed by the cleanup thread, hence
  // the polling. Removal of emptied directories stops below the instance directory, which has to
  // survive.
  EXPECT_TRUE(Eventually([&] { return !fs::exists(LocalPath("d")); })) << "the emptied directory is removed";
  EXPECT_TRUE(fs::exists(InstanceDir()));
}

// Four files of 40 bytes pass through a cache of 100. Two fit with 80 bytes, a third would make
// 120, so two have to be dropped by the end.
TEST_F(TierFSTest, EvictionKeepsDiskWithinCapacity) {
  auto tfs = Make(100);
  std::vector<std::unique_ptr<File>> open;
  for (int i = 0; i < 4; ++i) {
    std::string name = "d" + std::to_string(i) + "/f";
    PutObject(kNamespace, name, std::string(40, 'x'));
    auto f = tfs->Open(ctx_, "", kNamespace, name);
    ASSERT_TRUE(f.has_value()) << f.error().Message();
    // Settled in every round, so the eviction decides about one new file at a time and the outcome
    // doesn't depend on how registrations are batched.
    SettleEviction();
    if (i == 0) {
      open.push_back(std::move(*f));  // held open while others push it out
    } else {
      EXPECT_FALSE((*f)->Close());
    }
  }
  SettleEviction();
  // The held file stays readable whatever the eviction chose.
  EXPECT_EQ(ReadWhole(*open[0]), std::string(40, 'x'));
  // Must come before the disk is measured: if the held file was chosen for removal, it leaves the
  // disk only on this close.
  EXPECT_FALSE(open[0]->Close());
  int64_t on_disk = 0;
  for (const auto& f : RegularFiles()) on_disk += static_cast<int64_t>(fs::file_size(InstanceDir() + "/" + f));
  EXPECT_LE(on_disk, 100);
  // The budget check alone would also pass with an empty cache; this one shows that no more was
  // dropped than needed.
  EXPECT_EQ(RegularFiles().size(), 2u);
  metrics::Sample evicted;
  EvictionBytes()->WithLabelValues({name_})->Snapshot(evicted);
  EXPECT_EQ(evicted.count, 2u) << "one observation per dropped file";
  // 160 bytes came in and 80 stayed, so the two dropped files account for 80.
  EXPECT_EQ(evicted.sum, 80);
}

// The files are planted before Make because the scan runs while the instance is being built. The
// three regular files total 120 bytes against a budget of 100, so one must go, while workspace
// directories are removed at whatever depth they lie.
TEST_F(TierFSTest, StartupScanTakesOverFilesAndDropsWorkspaces) {
  WriteLocal(InstanceDir() + "/bucket/repos/r1/a", std::string(40, 'a'));
  WriteLocal(InstanceDir() + "/bucket/repos/r1/b", std::string(40, 'b'));
  WriteLocal(InstanceDir() + "/bucket/repos/r1/c", std::string(40, 'c'));
  WriteLocal(InstanceDir() + "/bucket/repos/r1/workspace/0000-1111", "half written");
  WriteLocal(InstanceDir() + "/bucket/workspace/x/y", "half written");
  auto tfs = Make(100);
  SettleEviction();
  EXPECT_FALSE(fs::exists(InstanceDir() + "/bucket/repos/r1/workspace"));
  EXPECT_FALSE(fs::exists(InstanceDir() + "/bucket/workspace"));
  EXPECT_EQ(RegularFiles().size(), 2u) << "two files of 40 bytes fit in 100";

  // A kept file is served from disk without storage.
  for (const char* name : {"a", "b", "c"}) {
    // Which of the three files is dropped is left to the eviction, so the loop checks those that
    // remain.
    if (!fs::exists(LocalPath(name))) continue;
    auto f = tfs->Open(ctx_, "", kNamespace, name);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(adapter_->gets.load(), 0);
  }
}

// Removals made before the cleanup thread runs fill its queue; past 1000 queued directories a
// removal counts DirDeleteQueueFull and leaves its directory. Queued ones go, with their emptied
// parents.
TEST_F(TierFSTest, DirectoryCleanupQueueBound) {
  // Makes 1001 directories, d0000 to d1000. The zero padding makes name order equal numeric order,
  // so d1000 comes last among them.
  for (int i = 0; i <= 1000; ++i) {
    WriteLocal(fmt::format("{}/bucket/n/d{:04}/f", InstanceDir(), i), "1");
  }
  WriteLocal(InstanceDir() + "/other/e/f", "1");  // file 1002: its directory is not queued either
  // A capacity of 0 refuses every scanned file, so the scan removes all 1002 files and offers
  // their directories. The first 1000 fill the queue; d1000 and other/e find it full, which gives
  // the count of 2. The count is checked without polling because the scan is over when NewFS
  // returns.
  auto tfs = Make(0);
  EXPECT_EQ(Errors("DirDeleteQueueFull"), 2);
  // d0999 takes the thousandth and last place in the queue.
  ASSERT_TRUE(Eventually([&] { return !fs::exists(InstanceDir() + "/bucket/n/d0999"); }));
  // A full queue costs only the directory's cleanup; the file itself is still deleted.
  EXPECT_TRUE(RegularFiles().empty());
  EXPECT_TRUE(fs::exists(InstanceDir() + "/bucket/n/d1000")) << "its removal found the queue full";
  EXPECT_TRUE(fs::exists(InstanceDir() + "/other/e"));
  // bucket/n still holds d1000 and has to stay, and leaving a non-empty parent in place must not
  // count as a failed removal.
  EXPECT_EQ(Errors("DirRemoval"), 0);
}

TEST_F(TierFSTest, ExistsAsksStorageEvenWhenCached) {
  auto tfs = Make(1 << 20);
  PutObject(kNamespace, "m/abc", "x");
  // The returned handle is a temporary, so it is destroyed and thereby closed at the end of the
  // statement, leaving the file cached.
  ASSERT_TRUE(tfs->Open(ctx_, "", kNamespace, "m/abc").has_value());
  EXPECT_EQ(tfs->Exists(ctx_, "", kNamespace, "m/abc").value(), true);
  EXPECT_EQ(tfs->Exists(ctx_, "", kNamespace, "m/other").value(), false);
  // Counted once per call whatever the answer: one object present, one absent.
  EXPECT_EQ(Hits("Exists"), 2);
  // With an empty RemotePrefix the join yields the file name alone.
  EXPECT_EQ(tfs->GetRemoteURI(ctx_, "m/abc").value(), "m/abc");
}

TEST_F(TierFSTest, StoreUploadsAndCaches) {
  auto tfs = Make(1 << 20);
  auto w = tfs->Create(ctx_, "", kNamespace);
  ASSERT_TRUE(w.has_value()) << w.error().Message();
  const std::string workspace_file = (*w)->Name();
  EXPECT_TRUE(workspace_file.starts_with(InstanceDir() + "/bucket/repos/r1/workspace/")) << workspace_file;
  // The explicit length of 9 leaves out the literal's terminating zero, which would otherwise end
  // up in the stored object.
  ASSERT_TRUE((*w)->Write(std::span<const char>("new range", 9)).has_value());
  ASSERT_FALSE((*w)->Store(ctx_, "_vexmor/new"));
  // Store moves the workspace file into the cache, so its old path is gone. From then on the
  // handle is settled, and a further Store or Abort is refused with ErrFilePersisted.
  EXPECT_FALSE(fs::exists(workspace_file));
  EXPECT_TRUE(errors::Is((*w)->Store(ctx_, "_vexmor/new"), ErrFilePersisted));
  EXPECT_TRUE(errors::Is((*w)->Abort(ctx_), ErrFilePersisted));
  EXPECT_TRUE(adapter_->Exists(ctx_, {"", kNamespace, "_vexmor/new", block::IdentifierTypeRelative}).value());

  auto f = tfs->Open(ctx_, "", kNamespace, "_vexmor/new");
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(ReadWhole(**f), "new range");
  // A hit with no Get at all shows that the reader receives the file Store left on disk and not a
  // download of the uploaded object.
  EXPECT_EQ(Hits("Hit"), 1);
  EXPECT_EQ(adapter_->gets.load(), 0);
}

// A workspace file is settled by its first Store or Abort, and the error of a later call tells
// which of the two came first.
TEST_F(TierFSTest, StoreAndAbortHappenOnce) {
  auto tfs = Make(1 << 20);
  {
    auto w = tfs->Create(ctx_, "", kNamespace).value();
    const std::string workspace_file = w->Name();
    ASSERT_FALSE(w->Abort(ctx_));
    EXPECT_FALSE(fs::exists(workspace_file));
    EXPECT_TRUE(errors::Is(w->Store(ctx_, "m/x"), ErrFileAborted));
  }
  {
    auto w = tfs->Create(ctx_, "", kNamespace).value();
    // The refused name makes this Store fail, yet the attempt settles the handle, so neither a
    // retry under a good name nor an Abort is accepted afterwards.
    EXPECT_TRUE(errors::Is(w->Store(ctx_, "workspace/x"), ErrFileInWorkspace));
    EXPECT_TRUE(errors::Is(w->Store(ctx_, "m/x"), ErrFilePersisted)) << "a failed store still counts";
    EXPECT_TRUE(errors::Is(w->Abort(ctx_), ErrFilePersisted));
  }
  {
    std::string workspace_file;
    {
      // Neither stored nor aborted, so the cleanup is left to the destructor at the end of this
      // inner block.
      auto w = tfs->Create(ctx_, "", kNamespace).value();
      workspace_file = w->Name();
      EXPECT_TRUE(fs::exists(workspace_file));
    }
    EXPECT_FALSE(fs::exists(workspace_file)) << "a workspace file dropped unsettled is removed";
  }
}

// Calls NewFS directly because Make expects success. tfs_ stays null, and the fixture has nothing
// to close.
TEST_F(TierFSTest, ConstructionFailures) {
  params::FSParams negative{.Logger = logging::Logger(),
                            .TotalAllocatedBytes = 100,
                            .BaseDir = base_,
                            .Adapter = adapter_,
                            .RemotePrefix = "",
                            .Eviction = nullptr,
                            .FSName = name_,
                            .DiskAllocProportion = -0.5};
  // 100 bytes times -0.5 gives a capacity of -50, which the eviction refuses; NewFS passes that on
  // with its own prefix.
  auto bad = NewFS(negative);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Message().starts_with("creating eviction control: ")) << bad.error().Message();

  // A regular file stands where the base directory should be, so the instance directory below it
  // cannot be created. The proportion is set back to 1 first, so that the capacity is valid and
  // the directory is the only cause of failure.
  WriteLocal(base_ + "/plainfile", "x");
  params::FSParams blocked = negative;
  blocked.DiskAllocProportion = 1;
  blocked.BaseDir = base_ + "/plainfile";
  auto no_dir = NewFS(blocked);
  ASSERT_FALSE(no_dir.has_value());
  EXPECT_TRUE(no_dir.error().Message().starts_with("creating base dir: " + base_ + "/plainfile/" + name_ + " - "))
      << no_dir.error().Message();
}

}  // namespace
}  // namespace vexmor::pyramid
