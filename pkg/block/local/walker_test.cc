/*
 * Tests the walker on a real temporary tree, reached either through the adapter or built directly
 * from settings. The fixture puts the root one level below the temporary directory, which leaves
 * room for files outside the root. Collect runs a walk and can break it off at a chosen entry,
 * after which the tests examine the mark and the listings left in the cache directory.
 */
#include "pkg/block/local/walker.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "pkg/block/digest.h"
#include "pkg/block/local/adapter.h"

namespace vexmor::block::local {
namespace {

namespace fs = std::filesystem;

void WriteFile(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  // The unnamed stream is destroyed at the end of the statement, so the data is flushed and the
  // file closed before the caller goes on.
  std::ofstream(p, std::ios::binary) << data;
}

class LocalWalkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "local-walker-XXXXXX").string();
    // mkdtemp writes the generated name over the X's in tmpl, which is why base_ is set
    // afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    base_ = tmpl;
    root_ = (base_ / "root").string();
    dir_ = root_ + "/import";
    WriteFile(dir_ + "/b", "bee");
    WriteFile(dir_ + "/a.txt", "text");
    WriteFile(dir_ + "/a/x", "ex");
    WriteFile(dir_ + "/.hidden", "h");
    WriteFile(dir_ + "/.hdir/y", "h");
    // The link points to a regular file within the root, so leaving it out of the results shows
    // that links themselves are not listed.
    fs::create_symlink(dir_ + "/b", dir_ + "/link");
    auto a = NewAdapter(root_);
    ASSERT_TRUE(a) << a.error().Message();
    adapter_ = *a;
  }
  void TearDown() override { fs::remove_all(base_); }

  URL DirURI(const std::string& dir) {
    auto url = ParseURI("local://" + dir);
    EXPECT_TRUE(url);
    return *url;
  }
  WalkerPtr NewWalker() {
    auto w = adapter_->GetWalker("", WalkerOptions{DirURI(dir_), false});
    EXPECT_TRUE(w) << w.error().Message();
    return std::move(*w);
  }
  // Walks and collects entries; `stop_at` (1-based) makes the callback fail on that entry.
  Error Collect(block::Walker& w, const WalkOptions& opts, std::vector<ObjectStoreEntry>& out, size_t stop_at = 0) {
    return w.Walk(ctx_, DirURI(dir_), opts, [&](const ObjectStoreEntry& e) -> Error {
      // With stop_at 2 the callback fails when one entry has been collected (1 + 1 == 2). The
      // default 0 never matches, as the sum is at least 1.
      if (out.size() + 1 == stop_at) return errors::New("stop");
      out.push_back(e);
      return {};
    });
  }
  std::vector<std::string> Keys(const std::vector<ObjectStoreEntry>& entries) {
    std::vector<std::string> keys;
    for (const auto& e : entries) keys.push_back(e.RelativeKey);
    return keys;
  }
  size_t CachedListings() {
    fs::path cache = fs::path(root_) / "_vexmor_cache";
    // The cache directory need not exist, and directory_iterator would throw on a missing one.
    if (!fs::exists(cache)) return 0;
    return static_cast<size_t>(std::distance(fs::directory_iterator(cache), fs::directory_iterator()));
  }

  Context ctx_;
  fs::path base_;
  std::string root_, dir_;
  std::shared_ptr<Adapter> adapter_;
};

TEST_F(LocalWalkerTest, ListsRegularVisibleFilesInFullPathOrder) {
  auto w = NewWalker();
  std::vector<ObjectStoreEntry> entries;
  ASSERT_FALSE(Collect(*w, {}, entries));
  // "a.txt" comes before "a/x" because '.' (0x2e) is less than '/' (0x2f), although directory "a"
  // sorts before "a.txt" by name.
  EXPECT_EQ(Keys(entries), (std::vector<std::string>{"a.txt", "a/x", "b"}));
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].FullKey, dir_ + "/a.txt");
  EXPECT_EQ(entries[0].Address, "local://" + dir_ + "/a.txt");
  EXPECT_EQ(entries[0].ETag, Md5Hex("text"));
  EXPECT_EQ(entries[0].Size, 4);
  EXPECT_EQ(w->Marker(), Mark{});
  // A finished walk removes the listing it stored, though the cache directory itself remains.
  EXPECT_EQ(CachedListings(), 0u);
}

TEST_F(LocalWalkerTest, AfterSkipsEarlierKeys) {
  auto w = NewWalker();
  std::vector<ObjectStoreEntry> entries;
  // The first option is After and the second the token. The key named by After is itself left out.
  ASSERT_FALSE(Collect(*w, {dir_ + "/a/x", ""}, entries));
  EXPECT_EQ(Keys(entries), std::vector<std::string>{"b"});
}

TEST_F(LocalWalkerTest, InterruptedWalkResumesFromItsMarkWithoutRescanning) {
  auto w = NewWalker();
  std::vector<ObjectStoreEntry> first;
  // The callback refuses "a/x", so only "a.txt" is collected.
  Error err = Collect(*w, {}, first, /*stop_at=*/2);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "stop");
  Mark mark = w->Marker();
  EXPECT_TRUE(mark.HasMore);
  // LastKey names the entry whose callback failed, so the resumed walk goes on with "b" and does
  // not offer "a/x" again.
  EXPECT_EQ(mark.LastKey, dir_ + "/a/x");
  EXPECT_TRUE(mark.ContinuationToken.starts_with(root_ + "/_vexmor_cache/"));
  EXPECT_TRUE(mark.ContinuationToken.ends_with("-import.json"));
  // The file name is a 21-character random ID followed by the fixed suffix.
  EXPECT_EQ(fs::path(mark.ContinuationToken).filename().string().size(), 21 + std::string("-import.json").size());

  // A file added after the listing was stored is not seen: the resumed walk uses the listing.
  WriteFile(dir_ + "/c", "late");
  auto resumed = NewWalker();
  std::vector<ObjectStoreEntry> rest;
  ASSERT_FALSE(Collect(*resumed, {mark.LastKey, mark.ContinuationToken}, rest));
  EXPECT_EQ(Keys(rest), std::vector<std::string>{"b"});
  EXPECT_FALSE(fs::exists(mark.ContinuationToken));
  EXPECT_EQ(resumed->Marker(), Mark{});
}

TEST_F(LocalWalkerTest, FileRemovedAfterTheScanFailsTheWalkAtItsTurn) {
  auto w = NewWalker();
  std::vector<ObjectStoreEntry> entries;
  Error err = w->Walk(ctx_, DirURI(dir_), {}, [&](const ObjectStoreEntry& e) {
    entries.push_back(e);
    // "b" is already in the listing when it is removed, so the walk still reaches it and fails
    // while hashing it.
    if (entries.size() == 1) fs::remove(dir_ + "/b");
    return Error();
  });
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find(dir_ + "/b"), std::string::npos) << err.Message();
  EXPECT_EQ(Keys(entries), (std::vector<std::string>{"a.txt", "a/x"}));
  EXPECT_TRUE(w->Marker().HasMore);
  // The failed walk leaves its listing on disk, so the token in the mark can still be used.
  EXPECT_TRUE(fs::exists(w->Marker().ContinuationToken));
}

TEST_F(LocalWalkerTest, TokensOutsideTheCacheOrUnreadableAreIgnored) {
  // A listing outside the cache directory naming a file the walk must not hand out.
  const std::string forged = (base_ / "forged-import.json").string();
  // Well-formed, so it is the token's location and not the content that must get it ignored.
  WriteFile(forged,
            R"([{"full_key":")" + (base_ / "secret").string() + R"(","mtime":"2024-01-01T00:00:00Z","size":1}])");
  WriteFile(base_ / "secret", "s");
  fs::create_directories(fs::path(root_) / "_vexmor_cache");
  WriteFile(fs::path(root_) / "_vexmor_cache" / "bad-import.json", "not json");
  // In turn: a file outside the cache directory, a path that leaves it through "..", a file that
  // is not JSON, and a missing file. Each must lead to a fresh scan with the normal result.
  for (const std::string& token : {forged, root_ + "/_vexmor_cache/../../forged-import.json",
                                   root_ + "/_vexmor_cache/bad-import.json", root_ + "/_vexmor_cache/gone.json"}) {
    SCOPED_TRACE(token);
    auto w = NewWalker();
    std::vector<ObjectStoreEntry> entries;
    ASSERT_FALSE(Collect(*w, {"", token}, entries));
    EXPECT_EQ(Keys(entries), (std::vector<std::string>{"a.txt", "a/x", "b"}));
  }
  // The walk deletes the listing it stored itself, not the file named by the ignored token.
  EXPECT_TRUE(fs::exists(forged));
}

TEST_F(LocalWalkerTest, RefusesOtherSchemesAndDirectoriesOutsideTheRoot) {
  auto w = NewWalker();
  auto s3 = ParseURI("s3://bucket/x");
  ASSERT_TRUE(s3);
  Error err = w->Walk(ctx_, *s3, {}, [](const ObjectStoreEntry&) { return Error(); });
  EXPECT_EQ(errors::Text(err), "syntax error in pattern");
  // base_ is the parent of the root, so it lies outside although the root is inside it.
  err = w->Walk(ctx_, DirURI(base_.string()), {}, [](const ObjectStoreEntry&) { return Error(); });
  EXPECT_TRUE(errors::Is(err, ErrForbidden));
  // This sibling shares the root's leading characters but not its last component, and the adapter
  // refuses it before any walk starts.
  auto outside = adapter_->GetWalker("", WalkerOptions{DirURI(root_ + "x/"), false});
  ASSERT_FALSE(outside);
  EXPECT_TRUE(errors::Is(outside.error(), ErrForbidden));
  auto wrong_type = adapter_->GetWalker("", WalkerOptions{*s3, false});
  ASSERT_FALSE(wrong_type);
  EXPECT_TRUE(errors::Is(wrong_type.error(), ErrInvalidAddress));
}

TEST_F(LocalWalkerTest, EmptyDirectoryGivesNoEntriesAndLeavesNoListing) {
  fs::create_directories(root_ + "/empty");
  auto w = NewLocalWalker(params::Local{root_, false, false, {}});
  size_t seen = 0;
  Error err = w->Walk(ctx_, DirURI(root_ + "/empty"), {}, [&](const ObjectStoreEntry&) {
    ++seen;
    return Error();
  });
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(seen, 0u);
  // A listing is stored even for zero entries, as an empty JSON array, and must be removed like
  // any other.
  EXPECT_EQ(CachedListings(), 0u);
  EXPECT_FALSE(w->Marker().HasMore);
}

TEST_F(LocalWalkerTest, HiddenEntriesAreListedOnlyWhenAsked) {
  // The third setting turns hidden names on, in contrast to the direct construction in the test
  // above.
  auto w = NewLocalWalker(params::Local{root_, false, true, {}});
  std::vector<ObjectStoreEntry> entries;
  ASSERT_FALSE(Collect(*w, {}, entries));
  // Names beginning with '.' sort before letters, and ".hdir/y" comes before ".hidden" since 'd'
  // is less than 'i'. The symbolic link stays out here too.
  EXPECT_EQ(Keys(entries), (std::vector<std::string>{".hdir/y", ".hidden", "a.txt", "a/x", "b"}));
}

}  // namespace
}  // namespace vexmor::block::local
