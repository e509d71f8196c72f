/*
 * Runs one shared set of expectations against the bucket drivers and adds tests for what is
 * particular to local files and to the URL mux. Helpers write and read whole objects, so most
 * checks compare plain strings. The file tests work in temporary directories named after the
 * process id, removed before and after use, while the S3 test needs a running server and otherwise
 * skips. An Error is true when it holds a failure and a Result is false when it does, so
 * EXPECT_FALSE on a write means that it succeeded.
 */
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "deltorn/blob/mux.h"
#include "deltorn/blob/s3.h"
#include "deltorn/logtest/servers.h"
#include "pkg/block/params/s3.h"
#include "pkg/block/s3/adapter.h"
#include "pkg/block/s3/client.h"
#include "test/peer/peer.h"

namespace deltorn::blob {
namespace {

using logtest::Env;
using logtest::kNoS3;

using vexmor::block::StringReader;
using vexmor::context::Background;

// A failed open is returned as text starting with "error: ", so a comparison with the expected
// content fails and shows the reason.
std::string Read(Bucket& b, const std::string& key) {
  auto r = b.NewReader(Background(), key);
  if (!r) return "error: " + r.error().Message();
  return *vexmor::block::ReadAll(**r);
}

// Conditional writes go through the BeforeWrite hook, the same way a real caller sets IfNotExists.
// The empty Error returned by the hook means "go on".
Error Put(Bucket& b, const std::string& key, std::string data, bool if_not_exists = false) {
  StringReader r(std::move(data));
  WriterOptions opts;
  if (if_not_exists)
    opts.BeforeWrite = [](UploadOptions& o) {
      o.IfNotExists = true;
      return Error();
    };
  return b.Write(Background(), key, r, opts);
}

// The contract every driver keeps, run on the file driver and on S3 (s3rver).
void Conformance(Bucket& b, bool conditional_writes) {
  EXPECT_FALSE(Put(b, "a/1.json", "one"));
  EXPECT_EQ(Read(b, "a/1.json"), "one");
  EXPECT_TRUE(*b.Exists(Background(), "a/1.json"));
  EXPECT_FALSE(*b.Exists(Background(), "a/2.json"));
  // NewReader has to report the missing object itself, not later on the first read, and with the
  // portable code rather than just some failure.
  auto missing = b.NewReader(Background(), "a/2.json");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(vexmor::errors::Is(missing.error(), ErrNotFound)) << missing.error().Message();

  EXPECT_FALSE(Put(b, "a/1.json", "uno"));  // overwrite
  EXPECT_EQ(Read(b, "a/1.json"), "uno");
  if (conditional_writes) {
    Error e = Put(b, "a/1.json", "again", true);
    EXPECT_TRUE(vexmor::errors::Is(e, ErrFailedPrecondition)) << vexmor::errors::Text(e);
    // The refused write must also leave the stored content alone.
    EXPECT_EQ(Read(b, "a/1.json"), "uno");
  }
  // The key is new, so this conditional write succeeds whether or not the storage honours the
  // condition. It also checks that an object of length zero can be stored and read back.
  EXPECT_FALSE(Put(b, "a/3.json", "", true));
  EXPECT_EQ(Read(b, "a/3.json"), "");

  for (int i = 0; i < 7; ++i) ASSERT_FALSE(Put(b, fmt::format("p/{:02d}", i), "x"));
  std::vector<std::string> keys;
  std::string token;
  // Seven objects at three a page come as 3, 3 and 1, and the third page carries no token. The
  // limit of ten pages stops the loop if a driver's token never moves forward.
  for (int pages = 0;; ++pages) {
    ASSERT_LT(pages, 10);
    auto page = b.List(Background(), "p/", token, 3);
    ASSERT_TRUE(page) << page.error().Message();
    for (const auto& o : page->Objects) {
      keys.push_back(o.Key);
      EXPECT_EQ(o.Size, 1u);
      EXPECT_GT(o.ModTime.time_since_epoch().count(), 0);
    }
    if (!page->NextPageToken) break;
    token = *page->NextPageToken;
  }
  // Zero-padded names sort the same as text and as numbers, so one comparison proves the order and
  // that paging neither repeats nor skips a key.
  EXPECT_EQ(keys, (std::vector<std::string>{"p/00", "p/01", "p/02", "p/03", "p/04", "p/05", "p/06"}));
}

TEST(FileBucketTest, Conformance) {
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("blob-test-{}", ::getpid());
  std::filesystem::remove_all(dir);
  // The directory was just removed, so opening succeeds only if create_dir=true reaches the driver
  // through the URL.
  auto bucket = DefaultURLMux().OpenBucket(Background(), "file://" + dir.string() + "/?create_dir=true&metadata=skip");
  ASSERT_TRUE(bucket) << bucket.error().Message();
  Conformance(**bucket, true);
  std::filesystem::remove_all(dir);
}

TEST(FileBucketTest, RefusesKeysLeavingTheDirectoryAndHidesTemporaryFiles) {
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("blob-keys-{}", ::getpid());
  std::filesystem::remove_all(dir);
  auto bucket = OpenFileBucket(dir.string(), true);
  ASSERT_TRUE(bucket);
  for (const char* key : {"../x", "/etc/passwd", "a/./b", ""}) {
    EXPECT_TRUE(Put(**bucket, key, "x")) << key;
    // This expects a failed Result, not an answer of "no": a key that breaks the rules is an error
    // even for a mere existence query.
    EXPECT_FALSE((*bucket)->Exists(Background(), key)) << key;
  }
  // The name begins with the driver's temporary prefix, as if a write were still in progress. The
  // listing must leave it out.
  std::ofstream(dir / ".tmp-vexmor-123") << "partial";
  auto page = (*bucket)->List(Background(), "", "", 100);
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->Objects.empty());
  EXPECT_FALSE(OpenFileBucket((dir / "missing").string(), false));
  std::filesystem::remove_all(dir);
}

TEST(FileBucketTest, ConcurrentConditionalWritersHaveOneWinner) {
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("blob-race-{}", ::getpid());
  std::filesystem::remove_all(dir);
  auto bucket = OpenFileBucket(dir.string(), true);
  ASSERT_TRUE(bucket);
  // Each round uses a new key, so six writers compete afresh twenty times. One must win, and the
  // other five must get ErrFailedPrecondition rather than some other error.
  for (int round = 0; round < 20; ++round) {
    std::atomic<int> wins = 0, refused = 0;
    std::vector<std::jthread> writers;
    for (int w = 0; w < 6; ++w) {
      writers.emplace_back([&, w] {
        // Separate bucket objects: nothing shared but the file system.
        auto own = OpenFileBucket(dir.string(), false);
        Error e = Put(**own, fmt::format("{}.json", round), fmt::format("writer {}\n", w), true);
        if (!e) ++wins;
        if (vexmor::errors::Is(e, ErrFailedPrecondition)) ++refused;
      });
    }
    // Clearing the vector joins the threads. Without it the counters would be read while writers
    // were still running.
    writers.clear();
    EXPECT_EQ(wins, 1);
    EXPECT_EQ(refused, 5);
  }
  std::filesystem::remove_all(dir);
}

TEST(MuxTest, RegistrationAndPrefixes) {
  URLMux mux;
  EXPECT_FALSE(mux.OpenBucket(Background(), "mem://x"));
  struct Opener final : BucketURLOpener {
    Result<BucketPtr> OpenBucketURL(const Context&, const vexmor::httpclient::URL& url) override {
      seen_query = url.raw_query;
      return OpenFileBucket(dir, true);
    }
    std::string dir, seen_query;
  };
  auto opener = std::make_shared<Opener>();
  opener->dir = (std::filesystem::temp_directory_path() / fmt::format("blob-mux-{}", ::getpid())).string();
  EXPECT_FALSE(mux.RegisterBucket("mem", opener));
  EXPECT_TRUE(mux.RegisterBucket("mem", opener));  // the first opener stays
  // A URL scheme must begin with a letter, so the mux refuses this name at registration.
  EXPECT_TRUE(mux.RegisterBucket("1bad", opener));
  // The mux takes prefix out of the query for itself and passes on the rest, so the opener sees
  // only "other=1".
  auto bucket = mux.OpenBucket(Background(), "mem://x?prefix=t/_delta_log/&other=1");
  ASSERT_TRUE(bucket) << bucket.error().Message();
  EXPECT_EQ(opener->seen_query, "other=1");
  ASSERT_FALSE(Put(**bucket, "0.json", "v"));
  // The prefix is put before the key on the way in, giving t/_delta_log/0.json on disk, and taken
  // off again in the listing, which returns 0.json.
  EXPECT_TRUE(std::filesystem::exists(opener->dir + "/t/_delta_log/0.json"));
  auto page = (*bucket)->List(Background(), "", "", 10);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->Objects.size(), 1u);
  EXPECT_EQ(page->Objects[0].Key, "0.json");
  std::filesystem::remove_all(opener->dir);
}

TEST(S3BucketTest, Conformance) {
  if (!logtest::HaveS3()) VEXMOR_SKIP_WITHOUT_PEER() << kNoS3;
  setenv("AWS_ACCESS_KEY_ID", "S3RVER", 1);
  setenv("AWS_SECRET_ACCESS_KEY", "S3RVER", 1);
  // The process id and a clock reading give each run its own prefix. The test does not delete its
  // objects, so a fixed prefix would let one run meet the objects of another.
  const std::string prefix =
      fmt::format("blob-test-{}-{}/", ::getpid(), std::chrono::steady_clock::now().time_since_epoch().count());
  auto bucket = DefaultURLMux().OpenBucket(
      Background(), fmt::format("s3://{}?prefix={}&endpoint={}&s3ForcePathStyle=true", Env("VEXMOR_TEST_S3_BUCKET"),
                                prefix, Env("VEXMOR_TEST_S3_ENDPOINT")));
  ASSERT_TRUE(bucket) << bucket.error().Message();
  // s3rver ignores If-None-Match; the log stores guard their writes themselves there.
  Conformance(**bucket, false);
}

}  // namespace
}  // namespace deltorn::blob
