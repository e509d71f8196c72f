// The supporting units of the tiered file cache: names, open-file tracking, directory upkeep and
// the eviction.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/pyramid/directory.h"
#include "pkg/pyramid/errors.h"
#include "pkg/pyramid/eviction.h"
#include "pkg/pyramid/file_tracker.h"
#include "pkg/pyramid/names.h"

namespace vexmor::pyramid {
namespace {

namespace fs = std::filesystem;

// Gives a test its own directory and deletes the whole tree when the object goes out of scope, so
// tests leave nothing behind and cannot see each other's files.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "pyramid-XXXXXX").string();
    // mkdtemp overwrites the six X characters in place and returns a pointer into tmpl, so tmpl
    // must be a writable local string, and path_ takes its own copy before that string dies.
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void WriteFile(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  // The stream is a temporary, so it is flushed and closed at the end of this statement and the
  // content is on disk when the function returns.
  std::ofstream(p) << content;
}

TEST(NamesTest, NamespacePath) {
  struct Case {
    std::string storage_id, ns, want;
  };
  const Case cases[] = {
      {"", "s3://bucket/repos/r1", "bucket//repos/r1"},
      {"", "s3://bucket:9000/repos/r1", "bucket//repos/r1"},
      {"sid", "s3://bucket:9000/x", "sid:bucket//x"},
      {"", "local:///var/data/repo", "/var/data/repo"},
      {"", "mem://bucket", "bucket/"},
  };
  for (const auto& c : cases) {
    auto got = parseNamespacePath(c.storage_id, c.ns);
    ASSERT_TRUE(got.has_value()) << c.ns << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.ns;
  }
}

TEST(NamesTest, NamespacesThatWouldLeaveTheirPlaceAreRefused) {
  // Dot segments are refused in the host, in the middle and at the end. The check has to see the
  // decoded text too, since "%2e%2e" stands for ".." and "%00" for a NUL byte.
  for (const char* ns : {"s3://bucket/../../etc", "s3://bucket/a/./b", "s3://../x", "s3://bucket/%2e%2e/x",
                         "local:///data/..", "s3://bucket/a%00b"}) {
    auto got = parseNamespacePath("", ns);
    // The streamed text is evaluated only when the assertion fails, which is when got holds a
    // value, so *got is valid there.
    ASSERT_FALSE(got.has_value()) << ns << " gave " << *got;
    EXPECT_TRUE(errors::Is(got.error(), ErrUnsafePath)) << ns << ": " << got.error().Message();
  }
  // The storage id becomes part of the path as well, so it is held to the same rule as the
  // namespace.
  auto id = parseNamespacePath("../..", "s3://bucket/x");
  ASSERT_FALSE(id.has_value());
  EXPECT_TRUE(errors::Is(id.error(), ErrUnsafePath));
  EXPECT_FALSE(parseNamespacePath("", "not a uri").has_value());
}

TEST(NamesTest, ValidateFilename) {
  struct Case {
    std::string name;
    Error want;  // empty: accepted
  };
  // The cases also fix which error wins. "workspace//x" is reported as a workspace file, not as an
  // empty segment, and "/etc/passwd" as unsafe although its first segment is empty. Only a leading
  // "workspace" segment is reserved, so "a/workspace/x" passes, and one trailing slash ("m/") is
  // accepted. The NUL case needs the explicit length 3, or the string would end after "a".
  const Case cases[] = {
      {"", {}},
      {"abc", {}},
      {"_vexmor/0123abcd", {}},
      {"m/", {}},
      {"workspace/x", ErrFileInWorkspace},
      {"a/workspace/x", {}},
      {"a//b", ErrEmptyPathSegment},
      {"workspace//x", ErrFileInWorkspace},
      {"../x", ErrUnsafePath},
      {"a/../../x", ErrUnsafePath},
      {"a/./b", ErrUnsafePath},
      {"..", ErrUnsafePath},
      {"/etc/passwd", ErrUnsafePath},
      {std::string("a\0b", 3), ErrUnsafePath},
  };
  for (const auto& c : cases) {
    Error got = validateFilename(c.name);
    // A default-constructed Error tests as false and means success; this convention holds for the
    // other Error checks in these tests too.
    if (!c.want) {
      EXPECT_FALSE(got) << c.name << ": " << got.Message();
    } else {
      EXPECT_TRUE(errors::Is(got, c.want)) << c.name << ": " << errors::Text(got);
    }
  }
}

TEST(FileTrackerTest, DeletionWaitsForTheLastRelease) {
  std::vector<std::string> deleted;
  fileTracker tracker([&](const params::RelativePath& p) { deleted.push_back(p); });

  // With no open handle there is nothing to wait for, so the callback runs inside Delete itself.
  tracker.Delete("untracked");
  EXPECT_EQ(deleted, std::vector<std::string>{"untracked"});

  auto first = tracker.Open("f");
  auto second = tracker.Open("f");
  // Two handles are open, so this only marks the path. The count then goes from 2 to 1 with
  // first() and to 0 with second(), and the callback runs at 0.
  tracker.Delete("f");
  first();
  first();  // a second call of one release function must not drop the other handle's reference
  EXPECT_EQ(tracker.Refs("f"), 1);
  EXPECT_EQ(deleted.size(), 1u);
  second();
  EXPECT_EQ(deleted, (std::vector<std::string>{"untracked", "f"}));
  EXPECT_EQ(tracker.Refs("f"), 0);
}

TEST(FileTrackerTest, ReleaseWithoutDeleteForgetsThePath) {
  int deletions = 0;
  fileTracker tracker([&](const params::RelativePath&) { ++deletions; });
  // Opens and releases in one statement: the count reaches 0 with no deletion asked for, so the
  // entry goes away without a callback.
  tracker.Open("f")();
  EXPECT_EQ(deletions, 0);
  EXPECT_EQ(tracker.Refs("f"), 0);
  auto again = tracker.Open("f");
  EXPECT_EQ(tracker.Refs("f"), 1);
  again();
  EXPECT_EQ(deletions, 0) << "a new tracking starts with no deletion pending";
}

TEST(DirectoryTest, DeleteDirRecIfEmptyStopsAtNonEmptyAndCeiling) {
  TempDir tmp;
  // The ceiling lies one level below the temporary directory, which leaves room for a sibling,
  // "outside", that is not under it.
  const std::string ceiling = tmp.path() + "/range";
  fs::create_directories(ceiling + "/a/b/c");
  WriteFile(ceiling + "/a/keep", "x");
  directory dir(ceiling);

  // The walk goes upwards: c is empty and goes, then b, which has just become empty, and it stops
  // at a because "keep" is still there.
  ASSERT_FALSE(dir.deleteDirRecIfEmpty(ceiling + "/a/b/c"));
  EXPECT_FALSE(fs::exists(ceiling + "/a/b"));
  EXPECT_TRUE(fs::exists(ceiling + "/a/keep"));

  fs::remove(ceiling + "/a/keep");
  ASSERT_FALSE(dir.deleteDirRecIfEmpty(ceiling + "/a"));
  EXPECT_FALSE(fs::exists(ceiling + "/a"));
  EXPECT_TRUE(fs::exists(ceiling)) << "the ceiling is never removed";
  ASSERT_FALSE(dir.deleteDirRecIfEmpty(ceiling));
  EXPECT_TRUE(fs::exists(ceiling));

  EXPECT_FALSE(dir.deleteDirRecIfEmpty(ceiling + "/missing/dir")) << "a missing directory is no error";

  fs::create_directories(tmp.path() + "/outside/empty");
  ASSERT_FALSE(dir.deleteDirRecIfEmpty(tmp.path() + "/outside/empty"));
  EXPECT_TRUE(fs::exists(tmp.path() + "/outside/empty")) << "nothing outside the ceiling is removed";
}

TEST(DirectoryTest, TempFilesAndRenames) {
  TempDir tmp;
  const std::string ceiling = tmp.path() + "/range";
  fs::create_directories(ceiling);
  directory dir(ceiling);

  // Only the ceiling exists at this point, so createTempFile has to make ns/repo/_vexmor itself.
  // The temporary name extends the target's name in the same directory, which keeps the later
  // rename within one directory.
  const std::string target = ceiling + "/ns/repo/_vexmor/abc";
  auto file = dir.createTempFile(target);
  ASSERT_TRUE(file.has_value()) << file.error().Message();
  const std::string name = (*file)->Name();
  EXPECT_TRUE(name.starts_with(ceiling + "/ns/repo/_vexmor/abc.")) << name;
  EXPECT_TRUE(name.ends_with(".tmp")) << name;
  struct stat st;
  ASSERT_EQ(::stat(name.c_str(), &st), 0);
  // The mask strips the file type bits from st_mode and leaves the permissions: read and write for
  // the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE((*file)->Write(std::span<const char>("data", 4)).has_value());
  ASSERT_FALSE((*file)->Close());

  ASSERT_FALSE(dir.renameFile(name, target));
  EXPECT_EQ(fs::file_size(target), 4u);

  // A rename that fails while the target exists leaves the copy in place and drops the source.
  const std::string blocked = ceiling + "/blocked";
  // A non-empty directory stands at the target, and a plain file cannot be renamed over a
  // directory, which forces the failure.
  WriteFile(blocked + "/inside", "x");
  const std::string source = ceiling + "/source.tmp";
  WriteFile(source, "y");
  EXPECT_FALSE(dir.renameFile(source, blocked));
  EXPECT_FALSE(fs::exists(source));
  EXPECT_TRUE(fs::exists(blocked + "/inside"));

  // When the target does not exist, the rename error is returned.
  EXPECT_TRUE(dir.renameFile(ceiling + "/no-such-source", ceiling + "/dest"));
}

TEST(EvictionTest, NumberOfCounters) {
  // The count is capacity / 10240 with a floor of 1000, until the capacity reaches 104857600
  // (10240 * 10240), where it jumps to a fixed 10000000. One byte below that, 104857599 / 10240
  // still gives 10239.
  const std::pair<int64_t, int64_t> cases[] = {
      {0, 1000},
      {10240 * 1000 - 1, 1000},
      {10240 * 1000, 1000},
      {10240 * 1001, 1001},
      {10240 * 10239 + 10239, 10239},
      {104857599, 10239},
      {104857600, 10000000},
      {int64_t{1} << 40, 10000000},
  };
  for (auto [capacity, want] : cases) EXPECT_EQ(numCountersFor(capacity), want) << capacity;
}

TEST(EvictionTest, KeepsTotalSizeWithinCapacity) {
  std::mutex mu;
  std::map<std::string, int64_t> dropped;
  auto eviction = newBoundedEviction(100, [&](const params::RelativePath& p, int64_t size) {
                    // The callback may run on another thread, hence the lock; the test reads the
                    // map without it only after Wait has returned.
                    std::lock_guard lock(mu);
                    dropped.emplace(p, size);
                  }).value();
  EXPECT_FALSE(eviction->Store("too-big", 101)) << "a file larger than the capacity is refused at once";
  // A true result means that the file was taken in for consideration, not that it stays: all five
  // calls succeed, yet 5 * 40 = 200 bytes exceed 100, so three files are later reported as
  // dropped.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(eviction->Store("f" + std::to_string(i), 40));
  eviction->Wait();
  int64_t dropped_bytes = 0;
  for (const auto& [p, size] : dropped) {
    EXPECT_EQ(size, 40) << p;
    dropped_bytes += size;
  }
  EXPECT_EQ(dropped.size(), 3u) << "only two files of 40 bytes fit in 100";
  EXPECT_EQ(dropped.count("too-big"), 0u) << "an immediate refusal is reported to nobody";
}

TEST(EvictionTest, NoCallbackAfterClose) {
  int calls = 0;
  auto eviction = newBoundedEviction(10, [&](const params::RelativePath&, int64_t) { ++calls; }).value();
  // onEvict is called directly, so the callback has run by the time it returns and calls can be
  // checked without Wait.
  eviction->onEvict({"a", "a", 5});
  EXPECT_EQ(calls, 1);
  ASSERT_FALSE(eviction->Close());
  eviction->onEvict({"b", "b", 5});
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(eviction->Store("c", 1)) << "a closed eviction takes nothing";
}

TEST(EvictionTest, NegativeCapacityCannotBeBuilt) {
  EXPECT_FALSE(newBoundedEviction(-1, [](const params::RelativePath&, int64_t) {}).has_value());
}

}  // namespace
}  // namespace vexmor::pyramid
