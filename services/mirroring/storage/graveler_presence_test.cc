/*
 * Runs the metarange and range levels against real files: commits are written through a local
 * storage adapter into a temporary directory, read back through tiered disk caches and a shared
 * block cache, and checked down to the single object. Recorders sit below each file level, so a
 * test can compare the answer with the exact questions that led to it. Tests damage or remove
 * files in storage and expect the walk to stop at the right record with the right status. Since
 * fetched files stay in the disk caches, a removal or damage has to come before the first read, or
 * use a fresh namespace or file name.
 */
#include "services/mirroring/storage/graveler_presence.h"

#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/block/local/adapter.h"
#include "pkg/graveler/committed/committed.h"
#include "pkg/logging/capture_test_util.h"
#include "pkg/pyramid/tier_fs.h"
#include "platform/sstable/block_cache.h"
#include "services/mirroring/storage/range_files_test_util.h"
#include "services/mirroring/storage/tier_fs.h"

namespace vexmor::mirroring::storage {
namespace {

namespace fs = std::filesystem;
using testutil::CommitFiles;
using testutil::Object;
using Json = nlohmann::json;

// Forwards to the next level and notes what it was asked, so a test sees how far a walk went.
class Recorder final : public Presence {
 public:
  explicit Recorder(std::shared_ptr<Presence> next) : next_(std::move(next)) {}
  PresenceAnswer Has(const Context& ctx, const block::ObjectPointer& p) override {
    {
      // Held only for the note, not for the call below, so that concurrent walks still overlap in
      // the next level. Only Has is noted; hints given through Expect do not show up in the list.
      std::lock_guard lock(mu_);
      asked_.push_back(p);
    }
    return next_->Has(ctx, p);
  }
  std::vector<std::string> Identifiers() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& p : asked_) out.push_back(p.Identifier);
    return out;
  }
  // Returns a copy, so the caller can look through it after the lock is released.
  std::vector<block::ObjectPointer> Asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    asked_.clear();
  }

 private:
  std::shared_ptr<Presence> next_;
  std::mutex mu_;
  std::vector<block::ObjectPointer> asked_;
};

// The lines with this message among those captured as JSON.
std::vector<Json> LinesWith(const logging::testutil::LineCapture& capture, std::string_view msg) {
  std::vector<Json> out;
  for (const auto& line : capture.Lines()) {
    // Throws on a line that is not JSON, so the capture must have been set up with the "json"
    // format. A line without a "msg" field counts as having an empty one and is dropped.
    Json l = Json::parse(line);
    if (l.value("msg", "") == msg) out.push_back(std::move(l));
  }
  return out;
}

// The number in the path is padded to three digits so that the paths sort in the order of i, up to
// 1000 objects; a table's records then come back in the order of this list. The address is not
// padded: Objects("b", 3) starts with path "b/file-000" at address "data/b-0".
std::vector<Object> Objects(const std::string& dir, int n) {
  std::vector<Object> out;
  for (int i = 0; i < n; ++i) {
    out.push_back({.path = fmt::format("{}/file-{:03}", dir, i), .address = fmt::format("data/{}-{}", dir, i)});
  }
  return out;
}

class GravelerPresenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run at the same time in separate
    // directories. A leftover from an earlier process with the same id is removed first.
    root_ = fs::temp_directory_path() / fmt::format("graveler-presence-{}-{}", ::getpid(),
                                                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    adapter_ = *block::local::NewAdapter((root_ / "storage").string());
    // The order matters: Chain takes tiers_[0] for metaranges and tiers_[1] for ranges.
    for (const char* name : {"metarange", "range"}) {
      pyramid::params::FSParams params{.Logger = logging::DummyLogger(),
                                       .TotalAllocatedBytes = 64 << 20,
                                       .BaseDir = (root_ / "cache").string(),
                                       .Adapter = adapter_,
                                       .RemotePrefix = "",
                                       .Eviction = nullptr,
                                       .FSName = name,
                                       .DiskAllocProportion = 0.5};
      auto tier = pyramid::NewFS(params);
      ASSERT_TRUE(tier) << tier.error().Message();
      tiers_.push_back(*tier);
    }
    // Three ranges with 2, 3 and 2 objects. The expected counts in the tests below follow from
    // these sizes.
    commit_ = testutil::BuildCommit({Objects("a", 2), Objects("b", 3), Objects("c", 2)});
  }
  void TearDown() override {
    // The tiers are closed before the directory they work in is removed. If SetUp stopped early,
    // this closes just those that were made.
    for (auto& tier : tiers_) (void)tier->Close();
    fs::remove_all(root_);
  }

  // The file levels over the storage as the service assembles them, with recorders between levels.
  std::shared_ptr<Presence> Chain(const std::string& prefix) {
    // Built from the bottom up, since each level takes the next one when it is made. Every call
    // replaces both recorders, so objects_ and ranges_ belong to the latest chain and start empty.
    // The tiers and the block cache are shared by all chains of a test, so a later chain can find
    // files that an earlier one fetched.
    objects_ = std::make_shared<Recorder>(std::make_shared<AdapterPresence>(adapter_));
    ranges_ =
        std::make_shared<Recorder>(NewGravelerRangePresence(block_cache_, NewRangeFS(tiers_[1]), prefix, objects_));
    return NewGravelerMetaRangePresence(block_cache_, NewRangeFS(tiers_[0]), prefix, ranges_);
  }
  // A failed ASSERT leaves only this helper, not the test that called it, which then goes on with
  // an incomplete commit.
  void Store(const CommitFiles& commit, const std::string& prefix = "_vexmor/") {
    ASSERT_FALSE(testutil::PutCommitFiles(ctx_, *adapter_, ns_, prefix, commit));
    ASSERT_FALSE(testutil::PutObjects(ctx_, *adapter_, ns_, commit));
  }
  // Where the local adapter keeps an object of the current namespace.
  fs::path StoragePath(const std::string& identifier) const {
    return root_ / "storage" / ns_.substr(std::string_view("local://").size()) / identifier;
  }
  // A file's local copy in the tiered cache.
  fs::path CachePath(const std::string& tier, const std::string& identifier) const {
    return root_ / "cache" / tier / ns_.substr(std::string_view("local://").size()) / identifier;
  }
  // The metarange level reads only the namespace and the identifier for its lookup, so the type
  // left unknown here shows up just in error texts.
  block::ObjectPointer Metarange(const std::string& id) const {
    return {.StorageID = "", .StorageNamespace = ns_, .Identifier = id, .IdentifierType = block::IdentifierTypeUnknown};
  }
  // Built like the pointer that the metarange level makes from a record, so asking the range level
  // directly gives the same answer and the same error text.
  block::ObjectPointer Range(const std::string& id) const {
    return {
        .StorageID = "", .StorageNamespace = ns_, .Identifier = id, .IdentifierType = block::IdentifierTypeRelative};
  }
  // A metarange listing one range, stored under "_vexmor/" with the range's bytes (none: absent).
  std::string StoreOddRange(const std::string& metarange_id, const std::string& range_id,
                            const std::string& range_bytes) {
    // The level takes the range's id from the record's identity, not from its key, so the key "z"
    // can be anything.
    const std::string metarange = testutil::WriteTable({{"z", testutil::RangeRecordValue(range_id, {})}});
    // EXPECT, because gtest's ASSERT macros can only be used in functions that return void.
    EXPECT_FALSE(testutil::PutObject(ctx_, *adapter_, ns_, "_vexmor/" + metarange_id, metarange));
    if (!range_bytes.empty()) {
      EXPECT_FALSE(testutil::PutObject(ctx_, *adapter_, ns_, "_vexmor/" + range_id, range_bytes));
    }
    return metarange_id;
  }
  // The first n range ids in commit order; n must not exceed the number of ranges, as nothing
  // checks it.
  std::vector<std::string> RangeIDs(size_t n) const {
    std::vector<std::string> out;
    for (size_t i = 0; i < n; ++i) out.push_back(commit_.ranges[i].id);
    return out;
  }

  Context ctx_ = context::Background();
  // Each case of a table test takes a namespace of its own, so that no file cached by an earlier
  // case hides what a later one removed from storage.
  std::string ns_ = "local://repo";
  fs::path root_;
  std::shared_ptr<block::local::Adapter> adapter_;
  std::vector<std::shared_ptr<pyramid::FS>> tiers_;  // metarange, range
  // One block cache of 1 MiB for both file levels.
  std::shared_ptr<::vexmor::sstable::BlockCache> block_cache_ = ::vexmor::sstable::BlockCache::New(1 << 20);
  std::shared_ptr<Recorder> objects_;
  std::shared_ptr<Recorder> ranges_;
  CommitFiles commit_;
};

TEST_F(GravelerPresenceTest, CompleteCommitIsPresentAfterEveryRangeAndObjectWasAsked) {
  Store(commit_);
  auto presence = Chain("_vexmor/");
  auto answer = presence->Has(ctx_, Metarange(commit_.metarange.id));
  EXPECT_EQ(answer.status, StatusPresent);
  EXPECT_FALSE(answer.err) << answer.err.Message();

  // Compared as whole lists, so an extra, repeated or reordered question fails the test as well as
  // a skipped one.
  EXPECT_EQ(ranges_->Identifiers(), RangeIDs(3));
  std::vector<std::string> addresses;
  for (const auto& o : commit_.objects) addresses.push_back(o.address);
  EXPECT_EQ(objects_->Identifiers(), addresses);
  // A metarange record names a range only by its id; the namespace is carried down from the
  // metarange's own pointer and the type is set to relative.
  for (const auto& p : ranges_->Asked()) {
    EXPECT_EQ(p.StorageNamespace, ns_);
    EXPECT_EQ(p.IdentifierType, block::IdentifierTypeRelative);
  }
}

// The level answers before it puts the prefix in front of the id. Otherwise it would try to open a
// file named just "_vexmor/".
TEST_F(GravelerPresenceTest, EmptyMetarangeIdIsPresentWithoutReadingStorage) {
  auto presence = Chain("_vexmor/");
  auto answer = presence->Has(ctx_, Metarange(""));
  EXPECT_EQ(answer.status, StatusPresent);
  EXPECT_TRUE(ranges_->Asked().empty());
  // is_empty throws when the directory does not exist, so this also needs the tier to have made it
  // in SetUp.
  EXPECT_TRUE(fs::is_empty(root_ / "cache" / "metarange"));
}

TEST_F(GravelerPresenceTest, FirstMissingPieceAnswersMissingAndEndsTheWalk) {
  const std::string b1 = commit_.ranges[1].id;
  struct Case {
    std::string name;
    std::string remove;                     // from storage
    std::vector<std::string> ranges_asked;  // in order
    size_t objects_asked;                   // the first n objects of the commit
    // Expected debug lines: message, "type", and the "identifier" field.
    std::vector<std::tuple<std::string, std::string, std::string>> lines;
  };
  // The counts include the missing piece, since it has to be asked about. Without "data/b-1" the
  // walk asks for a-0, a-1, b-0 and b-1, which makes 4 objects, and never gets to the third range.
  // Without the second range file only the 2 objects of the first range are asked. Without the
  // metarange nothing below it is.
  const Case cases[] = {
      {"second object of the second range",
       "data/b-1",
       RangeIDs(2),
       4,
       {{"Element not found", "range", "data/b-1"}, {"Element not found", "metarange", b1}}},
      {"second range file",
       "_vexmor/" + b1,
       RangeIDs(2),
       2,
       {{"SSTable not found", "range", "_vexmor/" + b1}, {"Element not found", "metarange", b1}}},
      {"metarange file",
       "_vexmor/" + commit_.metarange.id,
       {},
       0,
       {{"SSTable not found", "metarange", "_vexmor/" + commit_.metarange.id}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ns_ = fmt::format("local://case-{}", n++);
    Store(commit_);
    // Has to happen before the first read: once fetched, a metarange or range file would be served
    // from the tier's local copy and its removal would go unnoticed.
    fs::remove(StoragePath(c.remove));
    auto presence = Chain("_vexmor/");
    // Must be in place before the question, because the levels put these lines together only when
    // debug logging is on.
    logging::testutil::CapturedLines lines("debug", "json");
    auto answer = presence->Has(ctx_, Metarange(commit_.metarange.id));
    EXPECT_EQ(answer.status, StatusMissing);
    EXPECT_FALSE(answer.err) << answer.err.Message();
    EXPECT_EQ(ranges_->Identifiers(), c.ranges_asked);
    EXPECT_EQ(objects_->Identifiers().size(), c.objects_asked);

    // Grouped by message rather than by time, with "SSTable not found" first, so the expected
    // lines are listed in that order. Within one message the range level's line comes before the
    // metarange level's, as the inner call returns first.
    std::vector<std::tuple<std::string, std::string, std::string>> got;
    for (const char* msg : {"SSTable not found", "Element not found"}) {
      for (const auto& l : LinesWith(lines.Capture(), msg)) {
        got.emplace_back(msg, l.value("type", ""), l.value("identifier", ""));
      }
    }
    EXPECT_EQ(got, c.lines);
    // The file each element was listed in.
    for (const auto& l : LinesWith(lines.Capture(), "Element not found")) {
      // The "r-" fields name the file being read, with the prefix, while "identifier" names the
      // element as its record gives it. Only the second range loses anything in these cases, so a
      // range level's line can only come from b1.
      const bool metarange = l.value("type", "") == "metarange";
      EXPECT_EQ(l.value("r-identifier", ""), "_vexmor/" + (metarange ? commit_.metarange.id : b1));
      EXPECT_EQ(l.value("r-namespace", ""), ns_);
      EXPECT_EQ(l.value("namespace", ""), ns_);
    }
  }
}

TEST_F(GravelerPresenceTest, UnreadableRangeIsAnErrorNeverPresent) {
  const std::string good = testutil::BuildRange(Objects("d", 50)).bytes;
  std::string flipped = good;
  // Flips one bit and keeps the length, so the damage lies in the content and not in the file's
  // size.
  flipped[20] = static_cast<char>(flipped[20] ^ 0x40);  // inside the first data block
  // Wraps the bytes in a well-formed value, so that the value decodes and the failure comes one
  // step later, when its data is read as an entry.
  auto entry_value = [](std::string data) {
    std::string out;
    graveler::committed::MarshalValue(out, {"id", std::move(data)});
    return out;
  };
  // The braces are doubled because fmt would otherwise take them as placeholders. The identifier
  // carries the prefix, since the level describes the file it opened, and the type is 1 for a
  // relative pointer.
  auto in_file = [](std::string_view range_id) {
    return fmt::format("in {{StorageID: StorageNamespace:local://repo Identifier:_vexmor/{} IdentifierType:1}}: ",
                       range_id);
  };
  // An empty message_start or message_end matches every text, so those cases check only that there
  // is an error.
  struct Case {
    std::string range_id;
    std::string bytes;          // empty: not stored
    std::string message_start;  // of the error's text
    Error identity;             // the error must match it, when set
    std::string message_end;
  };
  // The cases follow the reading steps: opening the table, reading a block, decoding the value,
  // decoding the entry and mapping its address type. In "bad-value" the byte 0x03 is read as
  // length -2. In "bad-entry" the value prints as byte lists, "id" as [105 100] and 0xff as [255].
  // The last case stores no range, yet it must be an error and not missing, because opening that
  // path fails with something other than "data not found".
  const Case cases[] = {
      {"truncated", good.substr(0, good.size() / 2), "open sstable reader local://repo _vexmor/truncated: ", {}, ""},
      {"not-a-table", std::string(100, 'x'), "open sstable reader local://repo _vexmor/not-a-table: ", {}, ""},
      {"flipped", flipped, "", {}, ""},
      {"bad-value", testutil::WriteTable({{"k", "\x03"}}),
       "unmarshal k " + in_file("bad-value") + "identity field: impossible negative length -2: ",
       graveler::committed::ErrBadValueBytes, "bad bytes format for graveler.Value"},
      {"bad-entry",
       testutil::WriteTable({{"k", entry_value("\xff")}}),
       "extract path from k for {Identity:[105 100] Data:[255]} " + in_file("bad-entry"),
       {},
       ""},
      {"address-type-7",
       testutil::WriteTable(
           {{"k", testutil::ObjectRecordValue({.path = "k", .address = "data/k", .address_type = 7})}}),
       "extract path from k for {Identity:[", ErrUnknownSerializedAddressType, "unknown serialized address type 7"},
      {"../../outside", "", "open sstable file local://repo _vexmor/../../outside: ", {}, ""},
  };
  auto presence = Chain("_vexmor/");
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range_id);
    // A new metarange id for each case, as the chain and its caches are shared and a repeated name
    // could bring back the file of an earlier case.
    const std::string metarange_id = StoreOddRange(fmt::format("odd-{}", n++), c.range_id, c.bytes);
    // The range level's answer, then the same answer as the metarange level passes it on.
    for (auto answer : {ranges_->Has(ctx_, Range(c.range_id)), presence->Has(ctx_, Metarange(metarange_id))}) {
      EXPECT_EQ(answer.status, StatusError);
      ASSERT_TRUE(answer.err);
      EXPECT_TRUE(answer.err.Message().starts_with(c.message_start)) << answer.err.Message();
      EXPECT_TRUE(answer.err.Message().ends_with(c.message_end)) << answer.err.Message();
      if (c.identity) {
        EXPECT_TRUE(errors::Is(answer.err, c.identity)) << answer.err.Message();
      }
    }
  }
  // Looks at all cases together, since the recorder is not cleared between them. Each damaged file
  // fails at or before its first record, which leaves the read-ahead batch empty.
  EXPECT_TRUE(objects_->Asked().empty()) << "no object of a damaged range counts";
}

TEST_F(GravelerPresenceTest, DamageAfterGoodRecordsStopsTheWalkWithAnError) {
  auto objects = Objects("e", 400);
  auto range = testutil::BuildRange(objects);
  std::string bytes = range.bytes;
  // Two thirds into the file there are whole blocks before the damage, and with 400 objects the
  // records in them can be read.
  const size_t late = bytes.size() * 2 / 3;  // a later data block
  bytes[late] = static_cast<char>(bytes[late] ^ 0x01);
  const std::string metarange_id = StoreOddRange("late-damage", range.id, bytes);
  // The objects must exist, or the walk would end with missing at the first one and never reach
  // the damage.
  ASSERT_FALSE(testutil::PutObjects(ctx_, *adapter_, ns_, {.metarange = {}, .ranges = {}, .objects = objects}));
  auto answer = Chain("_vexmor/")->Has(ctx_, Metarange(metarange_id));
  EXPECT_EQ(answer.status, StatusError);
  EXPECT_TRUE(answer.err);
  // Only bounds are checked, because how many records precede the damaged block depends on how the
  // table lays out its blocks.
  EXPECT_FALSE(objects_->Asked().empty()) << "records before the damage are asked about";
  EXPECT_LT(objects_->Asked().size(), objects.size());
}

// The walk reads records a batch ahead of its questions: a record that cannot be read still decides
// the answer only once every element before it was found present, within the first batch or past it.
TEST_F(GravelerPresenceTest, UnreadableRecordCountsOnlyAfterTheElementsBeforeIt) {
  auto bad_entry = [] {
    std::string out;
    graveler::committed::MarshalValue(out, {"id", "\xff"});
    return out;
  };
  struct Case {
    std::string name;
    int good;          // readable records before the unreadable one
    bool last_stored;  // the object the last readable record points to (the others are stored)
    Status want;
  };
  // Records are read 32 at a time. With 40 good ones, the first batch is full and the second holds
  // 8 before the unreadable record ends the reading. Those 8 are still asked about, and only if
  // all are present does the stored read error become the answer. If the last of them is missing,
  // that is returned and the error is dropped.
  const Case cases[] = {{"present, then unreadable", 1, true, StatusError},
                        {"missing, then unreadable", 1, false, StatusMissing},
                        {"a batch and more present, then unreadable", 40, true, StatusError},
                        {"a batch and more, the last missing, then unreadable", 40, false, StatusMissing}};
  auto presence = Chain("_vexmor/");
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases use one chain, so the questions of the case before have to be forgotten.
    objects_->Clear();
    std::vector<Object> good;
    std::vector<std::pair<std::string, std::string>> records;
    for (int i = 0; i < c.good; ++i) {
      // The case number is part of the address, so an object stored for an earlier case cannot
      // stand in for one that should be missing.
      good.push_back({.path = fmt::format("a{:03}", i), .address = fmt::format("data/good-{}-{}", n, i)});
      records.emplace_back(good.back().path, testutil::ObjectRecordValue(good.back()));
    }
    // Table keys must ascend, and "b" sorts after "a000" to "a039", so the unreadable record comes
    // last.
    records.emplace_back("b", bad_entry());
    std::vector<Object> stored = good;
    if (!c.last_stored) stored.pop_back();
    ASSERT_FALSE(testutil::PutObjects(ctx_, *adapter_, ns_, {.metarange = {}, .ranges = {}, .objects = stored}));
    const std::string range_id = fmt::format("ahead-{}", n);
    const std::string metarange_id =
        StoreOddRange(fmt::format("odd-ahead-{}", n++), range_id, testutil::WriteTable(records));
    auto answer = presence->Has(ctx_, Metarange(metarange_id));
    EXPECT_EQ(answer.status, c.want);
    EXPECT_EQ(static_cast<bool>(answer.err), c.want == StatusError) << answer.err.Message();
    std::vector<std::string> addresses;
    for (const auto& o : good) addresses.push_back(o.address);
    // The same list is right for the missing cases too: the object left out is the last one, so
    // every readable record has been asked about by then.
    EXPECT_EQ(objects_->Identifiers(), addresses);
  }
}

TEST_F(GravelerPresenceTest, AddressTypesReachStorageUnchanged) {
  // The full address names the file where the adapter keeps "data/full" of this namespace, so the
  // object put under the relative name below is the one it leads to.
  const std::string full = "local://" + StoragePath("data/full").string();
  auto commit = testutil::BuildCommit({{
      {.path = "p/by-prefix", .address = "data/by-prefix", .address_type = 0},
      {.path = "p/full", .address = full, .address_type = 2},
      {.path = "p/relative", .address = "data/relative", .address_type = 1},
  }});
  ASSERT_FALSE(testutil::PutCommitFiles(ctx_, *adapter_, ns_, "_vexmor/", commit));
  for (const char* id : {"data/by-prefix", "data/full", "data/relative"}) {
    ASSERT_FALSE(testutil::PutObject(ctx_, *adapter_, ns_, id, "bytes"));
  }
  auto presence = Chain("_vexmor/");
  EXPECT_EQ(presence->Has(ctx_, Metarange(commit.metarange.id)).status, StatusPresent);
  auto asked = objects_->Asked();
  // Ends the test here on a wrong count, since the lines below index into the list.
  ASSERT_EQ(asked.size(), 3u);
  // In key order, "p/by-prefix", "p/full" and "p/relative", the stored types 0, 2 and 1 become
  // unknown, full and relative.
  EXPECT_EQ(asked[0].IdentifierType, block::IdentifierTypeUnknown);
  EXPECT_EQ(asked[1].IdentifierType, block::IdentifierTypeFull);
  EXPECT_EQ(asked[1].Identifier, full);
  EXPECT_EQ(asked[2].IdentifierType, block::IdentifierTypeRelative);

  // The first walk could also succeed if the full address were not looked up properly. Turning
  // missing when its file goes shows that it was this file that was checked.
  fs::remove(StoragePath("data/full"));
  EXPECT_EQ(presence->Has(ctx_, Metarange(commit.metarange.id)).status, StatusMissing);
}

TEST_F(GravelerPresenceTest, MetadataPrefixIsPutBeforeEveryFileId) {
  int n = 0;
  // The prefix is put in front of the id with nothing between them: "meta-" gives "meta-" plus the
  // id in the same directory, and only a prefix ending in a slash makes a directory.
  for (const std::string prefix : {"_vexmor/", "", "meta-", "deep/er/"}) {
    SCOPED_TRACE(prefix);
    ns_ = fmt::format("local://prefix-{}", n++);
    Store(commit_, prefix);
    EXPECT_TRUE(fs::exists(StoragePath(prefix + commit_.ranges[0].id)));
    EXPECT_EQ(Chain(prefix)->Has(ctx_, Metarange(commit_.metarange.id)).status, StatusPresent);
    // The local copy is kept under the prefixed name too, so files under two prefixes do not mix
    // in the cache.
    EXPECT_TRUE(fs::exists(CachePath("range", prefix + commit_.ranges[0].id)));
    // The commit is stored and already cached under the first prefix. Asking with another one must
    // still miss, which shows that the prefix is part of the lookup.
    const std::string other = prefix == "_vexmor/" ? "_other/" : "_vexmor/";
    EXPECT_EQ(Chain(other)->Has(ctx_, Metarange(commit_.metarange.id)).status, StatusMissing);
  }
}

TEST_F(GravelerPresenceTest, FilesAreFetchedOnceIntoTheTieredCachesObjectsAskedEveryTime) {
  Store(commit_);
  auto presence = Chain("_vexmor/");
  ASSERT_EQ(presence->Has(ctx_, Metarange(commit_.metarange.id)).status, StatusPresent);
  EXPECT_GT(block_cache_->Usage(), 0u) << "both levels read their blocks through the shared cache";
  EXPECT_LE(block_cache_->Usage(), block_cache_->Capacity());
  EXPECT_TRUE(fs::exists(CachePath("metarange", "_vexmor/" + commit_.metarange.id)));
  for (const auto& r : commit_.ranges) EXPECT_TRUE(fs::exists(CachePath("range", "_vexmor/" + r.id)));

  // The files now come from local disk; objects are still asked of storage.
  fs::remove(StoragePath("_vexmor/" + commit_.metarange.id));
  // With the metarange and all ranges gone from storage, the next walk can succeed only from the
  // local copies.
  for (const auto& r : commit_.ranges) fs::remove(StoragePath("_vexmor/" + r.id));
  EXPECT_EQ(presence->Has(ctx_, Metarange(commit_.metarange.id)).status, StatusPresent);
  // The last object in record order, so the walk still goes through every cached file and all the
  // other objects before it ends.
  fs::remove(StoragePath(commit_.objects.back().address));
  EXPECT_EQ(presence->Has(ctx_, Metarange(commit_.metarange.id)).status, StatusMissing);
}

TEST_F(GravelerPresenceTest, ConcurrentChecksOfOneCommitAgree) {
  Store(commit_);
  auto presence = Chain("_vexmor/");
  std::atomic<int> present{0};
  {
    // The inner scope joins the workers before the count is read, and before the chain they refer
    // to goes away.
    std::vector<std::jthread> workers;
    for (int i = 0; i < 8; ++i) {
      workers.emplace_back([&] {
        for (int round = 0; round < 5; ++round) {
          if (presence->Has(ctx_, Metarange(commit_.metarange.id)).status == StatusPresent) ++present;
        }
      });
    }
  }
  // 8 workers with 5 rounds each. A single answer other than present, even from the first walks
  // that compete to fetch the files, leaves the count below 40.
  EXPECT_EQ(present, 40);
}

}  // namespace
}  // namespace vexmor::mirroring::storage
