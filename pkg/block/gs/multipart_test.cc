/*
 * Checks multipart uploads at two levels. The ComposeAll tests run the composition tree against an
 * in-memory Composer that records each composition, so the plan, object names and joined content
 * can be compared without a service. The GSMultipartTest cases drive the adapter against a fake
 * storage endpoint, from creating an upload through its parts to completion, listing or abort, and
 * then look at the objects left in the namespace. Many uploads are small; the cases about
 * thousands of parts seed them at the fake directly.
 */
#include <gtest/gtest.h>

// Option records are written with only the fields a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <map>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pkg/block/digest.h"
#include "pkg/block/gs/adapter.h"
#include "pkg/block/gs/test_support.h"
#include "platform/httpclient/client.h"

namespace vexmor::block::gs {
namespace {

using testsupport::GSTest;

// An in-memory composition: each name's content, and the compositions made per level.
class Composer {
 public:
  // Each part's content is its own name and a semicolon, so the joined text shows which parts went
  // in and in what order.
  explicit Composer(const std::vector<std::string>& parts) {
    for (const auto& p : parts) content_[p] = p + ";";
  }
  // The function returned refers to this Composer, which must outlive it. It takes the lock for
  // its whole body because ComposeAll calls it from several threads.
  ComposeFunc Func() {
    return [this](const std::string& target, const std::vector<std::string>& sources) -> Result<gcs::ObjectAttrs> {
      std::lock_guard lock(mu_);
      // Holds ComposeAll to the limit on sources: one call must name between 1 and 32.
      if (sources.empty() || sources.size() > kMaxComposeSources) return Fail(errors::New("bad source count"));
      if (target == fail_on_) return Fail(errors::New("compose refused"));
      std::string joined;
      for (const auto& s : sources) {
        // A source must be a part or something composed earlier, so a level started before the
        // previous one had finished would fail here.
        if (!content_.contains(s)) return Fail(errors::Errorf("no source {}", s));
        joined += content_[s];
      }
      content_[target] = joined;
      // An intermediate is "<first source>_<level>"; the target is the level after the last.
      const auto us = target.rfind('_');
      // "t.part_00001_1" begins with its first source and an underscore; the target "t" doesn't.
      const bool intermediate = target.starts_with(sources.front() + "_");
      // The level is the number after the last underscore, so "t.part_00001_1_2" counts for level
      // 2. The target is counted under 0.
      per_level_[intermediate ? std::stoi(target.substr(us + 1)) : 0]++;
      calls_.emplace_back(target, sources);
      gcs::ObjectAttrs attrs;
      attrs.Name = target;
      return attrs;
    };
  }
  // Compositions per level in order, the target's last.
  std::vector<int> Plan() const {
    // The map iterates in ascending level order, which puts the target's 0 first; it is skipped in
    // the loop and appended at the end.
    std::vector<int> plan;
    for (const auto& [level, n] : per_level_) {
      if (level != 0) plan.push_back(n);
    }
    plan.push_back(per_level_.contains(0) ? per_level_.at(0) : 0);
    return plan;
  }
  // An unknown name gives an empty string. No lock is taken, so call it after ComposeAll has
  // returned and its threads have ended.
  std::string Content(const std::string& name) { return content_[name]; }
  void FailOn(std::string target) { fail_on_ = std::move(target); }
  // Targets with their sources, in the order the calls ran. Within a level that order depends on
  // the threads, so positions are predictable only where a level has a single composition.
  std::vector<std::pair<std::string, std::vector<std::string>>> calls_;

 private:
  // Guards the recording done inside Func while a level's tasks run at once.
  std::mutex mu_;
  std::map<std::string, std::string> content_;
  // Number of compositions by level, with 0 standing for the final target.
  std::map<int, int> per_level_;
  std::string fail_on_;
};

// Names for an upload called "t", padded to five digits as the adapter's part names are.
std::vector<std::string> PartNames(int n) {
  std::vector<std::string> names;
  for (int i = 1; i <= n; ++i) names.push_back(fmt::format("t.part_{:05d}", i));
  return names;
}

TEST(ComposeAll, PlansFollowTheTreeOfThirtyTwoSources) {
  struct Case {
    int parts;
    std::vector<int> plan;  // compositions per level, the target's last
  };
  // For 10000 parts, level 1 makes 312 full chunks and one of 16, giving 313 objects. Level 2
  // makes 9 full chunks and one of 25; 9 + 25 exceeds 32, so that one is composed as well, giving
  // 10. The target takes those 10.
  const std::vector<Case> cases{
      {1, {1}},
      {32, {1}},
      {33, {1, 1}},        // parts 1-32 into one object, the target from it and part 33
      {63, {1, 1}},        // one intermediate object and parts 33-63: 32 sources
      {1000, {32, 1}},     // the last chunk (8 parts) is composed: 31 + 8 exceeds 32
      {1025, {32, 1, 1}},  // part 1025 is carried through two levels
      {10000, {313, 10, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.parts);
    const auto parts = PartNames(c.parts);
    Composer composer(parts);
    auto attrs = ComposeAll("t", parts, composer.Func());
    ASSERT_TRUE(attrs) << attrs.error().Message();
    ASSERT_TRUE(*attrs);
    EXPECT_EQ((*attrs)->Name, "t");
    EXPECT_EQ(composer.Plan(), c.plan);
    // The target must hold each part once and in order, including names carried over between
    // levels.
    std::string all;
    for (const auto& p : parts) all += p + ";";
    EXPECT_EQ(composer.Content("t"), all);
  }
}

TEST(ComposeAll, ThirtyThreePartsGoThroughOneNamedIntermediateObject) {
  const auto parts = PartNames(33);
  Composer composer(parts);
  ASSERT_TRUE(ComposeAll("t", parts, composer.Func()));
  ASSERT_EQ(composer.calls_.size(), 2u);
  EXPECT_EQ(composer.calls_[0].first, "t.part_00001_1");
  EXPECT_EQ(composer.calls_[0].second, std::vector<std::string>(parts.begin(), parts.begin() + 32));
  // Index 32 is part 33, which goes to the target under its own name.
  EXPECT_EQ(composer.calls_[1], (std::pair<std::string, std::vector<std::string>>{"t", {"t.part_00001_1", parts[32]}}));
}

TEST(ComposeAll, AFailedCompositionEndsTheLevelWithItsError) {
  const auto parts = PartNames(100);
  Composer composer(parts);
  // With 100 parts this is the object made from the second chunk, parts 33 to 64. Parts 97 to 100
  // are carried over, so three compositions run side by side and one of them fails.
  composer.FailOn("t.part_00033_1");
  auto attrs = ComposeAll("t", parts, composer.Func());
  ASSERT_FALSE(attrs);
  // The error comes through unchanged, with no wrapping text.
  EXPECT_EQ(attrs.error().Message(), "compose refused");
  EXPECT_EQ(composer.Content("t"), "");  // the target was never composed
}

TEST(PartNames, NumbersComeFromTheLastFiveCharacters) {
  EXPECT_EQ(extractPartNumber("data/obj.part_00042").value_or(-1), 42);
  EXPECT_EQ(extractPartNumber("x.part_99999").value_or(-1), 99999);
  // Six digits or a level suffix move ".part_" away from its expected place, and "part_00001" has
  // only 10 characters, one too few.
  for (const std::string name : {"data/obj.part_100000", "obj.part_00001_1", "obj.multipart", "part_00001"}) {
    auto n = extractPartNumber(name);
    ASSERT_FALSE(n) << name;
    EXPECT_TRUE(errors::Is(n.error(), ErrInvalidPartName));
    EXPECT_EQ(n.error().Message(), "invalid part name '" + name + "': invalid part name");
  }
  // The shape of this name is right, so it passes the name check and fails at the digits, with a
  // different message.
  auto garbled = extractPartNumber("obj.part_00x01");
  ASSERT_FALSE(garbled);
  EXPECT_TRUE(garbled.error().Message().starts_with("invalid part number in filename: "));
}

class GSMultipartTest : public GSTest {
 protected:
  // Uses EXPECT because ASSERT macros return without a value and so can't be used in a function
  // that returns one. A failed creation yields an empty ID.
  std::string Create(const std::string& id) {
    auto upload = adapter_->CreateMultiPartUpload(ctx_, Obj(id), {});
    EXPECT_TRUE(upload) << upload.error().Message();
    return upload ? upload->UploadID : "";
  }
  // Uploads data and returns the entry a completion list needs, with the ETag the adapter
  // reported.
  MultipartPart Part(const std::string& id, const std::string& upload_id, int number, const std::string& data) {
    StringReader r(data);
    auto part = adapter_->UploadPart(ctx_, Obj(id), static_cast<int64_t>(data.size()), r, upload_id, number);
    EXPECT_TRUE(part) << part.error().Message();
    return MultipartPart{.ETag = part ? part->ETag : "", .PartNumber = number};
  }
  // Stores count parts of upload_id at the fake directly, each holding its number.
  void Seed(const std::string& upload_id, int count) {
    // A single request stores all the parts, which keeps the cases with thousands of them
    // practical.
    auto url = httpclient::ParseURL(testsupport::Endpoint() + "/_fake/seed");
    auto rsp = httpclient::NewClient({})->Do(httpclient::Request{
        "POST",
        *url,
        {},
        httpclient::BytesBody(
            nlohmann::json{{"bucket", testsupport::kBucket}, {"prefix", upload_id}, {"count", count}}.dump()),
        ctx_});
    // A failed ASSERT leaves only this helper; the calling test carries on.
    ASSERT_TRUE(rsp);
    ASSERT_EQ((*rsp)->status_code, 204);
    (void)httpclient::ReadAllAndClose((*rsp)->body.get());
  }
  // Upload IDs are object names within the bucket, so the scheme and bucket are cut off the
  // namespace. It relies on namespace_ beginning with exactly that prefix.
  std::string NamespacePath() const { return namespace_.substr(std::string("gs://vexmor-test/").size()); }
};

TEST_F(GSMultipartTest, CompletionOfThirtyThreePartsLeavesOnlyTheTarget) {
  const std::string upload_id = Create("big");
  EXPECT_EQ(upload_id, NamespacePath() + "/big");
  EXPECT_EQ(Create("big"), upload_id);  // the same object gives the same upload
  MultipartUploadCompletion completion;
  std::string expected;
  for (int i = 1; i <= 33; ++i) {
    completion.Part.push_back(Part("big", upload_id, i, fmt::format("<{}>", i)));
    expected += fmt::format("<{}>", i);
  }
  // This is part 6; its quotes must be stripped before the comparison with the stored MD5.
  completion.Part[5].ETag = "\"" + completion.Part[5].ETag + "\"";  // quoted ETags are accepted
  auto done = adapter_->CompleteMultiPartUpload(ctx_, Obj("big"), upload_id, completion);
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_EQ(done->ContentLength, static_cast<int64_t>(expected.size()));
  EXPECT_FALSE(done->ETag.empty());
  EXPECT_EQ(Slurp(adapter_->Get(ctx_, Obj("big"))).value_or("?"), expected);
  // Neither the 33 parts, the intermediate object nor the marker may remain.
  EXPECT_EQ(ListNames(), std::vector<std::string>{"big"});
  EXPECT_EQ(Count("CompleteMultiPartUpload", "false"), 1u);
}

TEST_F(GSMultipartTest, ThousandsOfPartsComposeThroughTheTree) {
  const std::string upload_id = Create("huge");
  // 1025 is the smallest count that needs two levels of intermediate objects: 32 chunks of 32 and
  // one part over.
  Seed(upload_id, 1025);
  auto parts = adapter_->ListParts(ctx_, Obj("huge"), upload_id, {});
  ASSERT_TRUE(parts) << parts.error().Message();
  ASSERT_EQ(parts->Parts.size(), 1025u);
  // The listed parts are passed on unchanged, so the order and ETags that ListParts returns must
  // be accepted by completion.
  auto done = adapter_->CompleteMultiPartUpload(ctx_, Obj("huge"), upload_id, {parts->Parts});
  ASSERT_TRUE(done) << done.error().Message();
  std::string expected;
  // Each seeded part holds its own number, so the target reads "123" and so on up to "1025".
  for (int i = 1; i <= 1025; ++i) expected += std::to_string(i);
  EXPECT_EQ(Slurp(adapter_->Get(ctx_, Obj("huge"))).value_or("?"), expected);
  EXPECT_EQ(ListNames(), std::vector<std::string>{"huge"});
}

TEST_F(GSMultipartTest, PartListingStopsPastTenThousandAndOneParts) {
  const std::string accepted = NamespacePath() + "/most", refused = NamespacePath() + "/too-many";
  // The two counts sit on either side of the limit: the listing fails when it meets another part
  // while already holding more than 10000.
  Seed(accepted, 10001);
  Seed(refused, 10002);
  // The completion list is empty on purpose. A mismatch error that states 10001 shows that the
  // listing itself went through.
  auto most = adapter_->CompleteMultiPartUpload(ctx_, Obj("most"), accepted, {});
  ASSERT_FALSE(most);
  EXPECT_TRUE(errors::Is(most.error(), ErrPartListMismatch)) << most.error().Message();
  EXPECT_EQ(most.error().Message(), "part list mismatch - expected 10001 parts, got 0: multipart part list mismatch");
  auto too_many = adapter_->CompleteMultiPartUpload(ctx_, Obj("too-many"), refused, {});
  ASSERT_FALSE(too_many);
  EXPECT_TRUE(errors::Is(too_many.error(), ErrMaximumMultipartObjectReached));
  EXPECT_EQ(too_many.error().Message(), fmt::format("listing bucket 'vexmor-test' upload '{}': maximum multipart "
                                                    "object reached",
                                                    refused));
}

TEST_F(GSMultipartTest, CompletionChecksThePartListAgainstTheStoredParts) {
  const std::string upload_id = Create("obj");
  const MultipartPart p1 = Part("obj", upload_id, 1, "one"), p2 = Part("obj", upload_id, 2, "two"),
                      p3 = Part("obj", upload_id, 3, "three");
  MultipartPart wrong_etag = p2;
  wrong_etag.ETag = std::string(32, '0');
  struct Case {
    std::string name;
    std::vector<MultipartPart> parts;
    Error identity;
    std::string text;
  };
  // The descending list has the right count and so fails on the name at position 0, where part 3
  // stands in place of part 1. The short list fails on the count before any name is compared.
  const std::vector<Case> cases{
      {"descending", {p3, p2, p1}, ErrMismatchPartName, "invalid part at position 0: mismatch part name"},
      {"two of three",
       {p1, p2},
       ErrPartListMismatch,
       "part list mismatch - expected 3 parts, got 2: multipart part list mismatch"},
      {"wrong etag", {p1, wrong_etag, p3}, ErrMismatchPartETag, "invalid part at position 1: mismatch part ETag"},
  };
  // The cases share one upload, which works because a rejected completion leaves the stored parts
  // as they were.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto done = adapter_->CompleteMultiPartUpload(ctx_, Obj("obj"), upload_id, {c.parts});
    ASSERT_FALSE(done);
    EXPECT_TRUE(errors::Is(done.error(), c.identity));
    EXPECT_EQ(done.error().Message(), c.text);
  }
  // A part number past five digits is stored but never listed.
  Part("obj", upload_id, 100000, "ignored");
  auto listed = adapter_->ListParts(ctx_, Obj("obj"), upload_id, {});
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->Parts.size(), 3u);
  // Four parts are requested but three are listed, so completion fails on the count.
  auto with_big = adapter_->CompleteMultiPartUpload(
      ctx_, Obj("obj"), upload_id, {{p1, p2, p3, MultipartPart{.ETag = p1.ETag, .PartNumber = 100000}}});
  ASSERT_FALSE(with_big);
  EXPECT_TRUE(errors::Is(with_big.error(), ErrPartListMismatch));
}

TEST_F(GSMultipartTest, CompletionWithoutPartsFailsAtComposition) {
  const std::string upload_id = Create("empty");
  // No parts stored and none requested pass validation. ComposeAll then calls for a composition
  // without sources, and the client's error for that comes back.
  auto done = adapter_->CompleteMultiPartUpload(ctx_, Obj("empty"), upload_id, {});
  ASSERT_FALSE(done);
  EXPECT_TRUE(errors::Is(done.error(), gcs::ErrNoComposeSources)) << done.error().Message();
  EXPECT_EQ(Count("CompleteMultiPartUpload", "true"), 1u);
}

// Part and target names follow the upload ID, not the object pointer given in the call. No upload
// was created under this ID: completion doesn't look for a marker beforehand, and a failure to
// delete one is only logged.
TEST_F(GSMultipartTest, AnotherUploadIDComposesUnderItsOwnName) {
  const std::string other = NamespacePath() + "/elsewhere";
  const MultipartPart p = Part("pointer", other, 1, "bytes");
  auto done = adapter_->CompleteMultiPartUpload(ctx_, Obj("pointer"), other, {{p}});
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_EQ(Slurp(adapter_->Get(ctx_, Obj("elsewhere"))).value_or("?"), "bytes");
  EXPECT_FALSE(adapter_->Exists(ctx_, Obj("pointer")).value_or(true));
}

TEST_F(GSMultipartTest, ListPartsPagesByMarkerAndNeedsTheMarkerObject) {
  const std::string upload_id = Create("listed");
  // Part i is i bytes long, so sizes and ETags can be worked out from the part number further
  // down.
  for (int i = 1; i <= 5; ++i) Part("listed", upload_id, i, std::string(static_cast<size_t>(i), 'x'));
  // A limit of 0 returns no parts but still names the first one as the marker, so the listing
  // counts as truncated.
  auto none = adapter_->ListParts(ctx_, Obj("listed"), upload_id, {.MaxParts = 0});
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_TRUE(none->Parts.empty());
  EXPECT_TRUE(none->IsTruncated);
  EXPECT_EQ(none->NextPartNumberMarker.value_or(""), upload_id + ".part_00001");

  std::vector<int> numbers;
  std::optional<std::string> marker;
  // Three pages are enough: parts 1 and 2, 3 and 4, then 5. The bound stops the test if the marker
  // fails to advance.
  for (int page = 0; page < 5; ++page) {
    // The marker names the next part to return, not the last one returned; the check on numbers
    // below would show a repeated or skipped part.
    auto listed = adapter_->ListParts(ctx_, Obj("listed"), upload_id, {.MaxParts = 2, .PartNumberMarker = marker});
    ASSERT_TRUE(listed) << listed.error().Message();
    for (const auto& p : listed->Parts) {
      numbers.push_back(p.PartNumber);
      EXPECT_EQ(p.Size, p.PartNumber);
      EXPECT_EQ(p.ETag, Md5Hex(std::string(static_cast<size_t>(p.PartNumber), 'x')));
    }
    EXPECT_EQ(listed->IsTruncated, listed->NextPartNumberMarker.has_value());
    marker = listed->NextPartNumberMarker;
    if (!marker) break;
  }
  EXPECT_EQ(numbers, (std::vector<int>{1, 2, 3, 4, 5}));

  // No marker was written for this ID, so the call must fail rather than return an empty list. The
  // error is the client's own and isn't mapped to ErrDataNotFound.
  auto unknown = adapter_->ListParts(ctx_, Obj("never-created"), NamespacePath() + "/never-created", {});
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(errors::Is(unknown.error(), gcs::ErrObjectNotExist));
  EXPECT_FALSE(errors::Is(unknown.error(), ErrDataNotFound));
}

TEST_F(GSMultipartTest, AbortRemovesOnlyTheUploadsObjects) {
  // These names all begin with the upload ID, so they share the prefix that abort lists by, yet
  // none belongs to the upload.
  for (const char* neighbour : {"target", "target2", "target.csv", "target/below"}) PutString(Obj(neighbour), "keep");
  const std::string upload_id = Create("target");
  Part("target", upload_id, 1, "a");
  Part("target", upload_id, 2, "b");
  // The level suffix hides this object from part listings, but abort matches on the beginning
  // "<upload>.part_" and must remove it.
  PutString(Obj("target.part_00001_1"), "intermediate");  // left by a failed completion
  EXPECT_FALSE(adapter_->AbortMultiPartUpload(ctx_, Obj("target"), upload_id));
  // The names are in byte order, where "." comes before "/" and "/" before "2".
  EXPECT_EQ(ListNames(), (std::vector<std::string>{"target", "target.csv", "target/below", "target2"}));
  EXPECT_FALSE(adapter_->AbortMultiPartUpload(ctx_, Obj("target"), upload_id));  // nothing left: no error
}

TEST_F(GSMultipartTest, CopiedPartsComeFromWholeObjectsAndRanges) {
  PutString(Obj("source"), "0123456789");
  const std::string upload_id = Create("assembled");
  auto whole = adapter_->UploadCopyPart(ctx_, Obj("source"), Obj("assembled"), upload_id, 1);
  // The arguments after the upload ID are part number 2, then the range 2 to 4 with both ends
  // included, hence "234".
  auto range = adapter_->UploadCopyPartRange(ctx_, Obj("source"), Obj("assembled"), upload_id, 2, 2, 4);
  ASSERT_TRUE(whole && range);
  EXPECT_EQ(whole->ETag, Md5Hex("0123456789"));
  EXPECT_EQ(range->ETag, Md5Hex("234"));
  // The range is read before anything is stored, so a missing source shows up as a GetRange error
  // that still matches ErrDataNotFound.
  auto missing = adapter_->UploadCopyPartRange(ctx_, Obj("absent"), Obj("assembled"), upload_id, 3, 0, 1);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(errors::Is(missing.error(), ErrDataNotFound));
  EXPECT_TRUE(missing.error().Message().starts_with("GetRange: "));
  auto missing_copy = adapter_->UploadCopyPart(ctx_, Obj("absent"), Obj("assembled"), upload_id, 3);
  ASSERT_FALSE(missing_copy);
  // Copying a whole object opens no reader, so a missing source is reported by the copy itself,
  // under another prefix.
  EXPECT_TRUE(missing_copy.error().Message().starts_with("CopierFrom: "));
}

}  // namespace
}  // namespace vexmor::block::gs
