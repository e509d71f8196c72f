/*
 * Checks the in-memory adapter twice over: through a parameterized adapter suite, and through
 * tests of its own behavior. The fixture gives each test a new adapter, and its helpers write,
 * read and upload short strings. The tests go through public methods and pin down error texts,
 * paging markers and key forms.
 */
#include "pkg/block/mem/adapter.h"

#include <gtest/gtest.h>

#include "pkg/block/blocktest/adapter_suite.h"
#include "pkg/block/digest.h"

namespace vexmor::block::mem {
namespace {

using blocktest::AdapterHarness;
using blocktest::AdapterSuite;

INSTANTIATE_TEST_SUITE_P(Mem, AdapterSuite,
                         ::testing::Values(AdapterHarness{
                             "Mem", [](const std::string&) -> AdapterPtr { return New(context::Background()); },
                             "mem://bucket/prefix"}),
                         blocktest::AdapterHarnessName);

class MemAdapterTest : public ::testing::Test {
 protected:
  ObjectPointer Obj(const std::string& id, const std::string& storage_id = "") {
    return {storage_id, "mem://bucket", id, IdentifierTypeRelative};
  }
  // ASSERT macros return from the enclosing function, so this helper must return void; a failure
  // here does not by itself stop the calling test.
  void PutString(const ObjectPointer& obj, const std::string& data) {
    StringReader r(data);
    ASSERT_TRUE(adapter_->Put(ctx_, obj, -1, r, {}));
  }
  // Turns failures into text in angle brackets, so a comparison that fails shows the error
  // message.
  std::string GetString(const ObjectPointer& obj) {
    auto r = adapter_->Get(ctx_, obj);
    if (!r) return "<" + r.error().Message() + ">";
    return ReadAll(**r).value_or("<read failed>");
  }
  // Returns a value and so cannot use ASSERT; a failed creation is recorded and gives an empty id.
  std::string Upload(const ObjectPointer& obj) {
    auto upload = adapter_->CreateMultiPartUpload(ctx_, obj, {});
    EXPECT_TRUE(upload);
    return upload ? upload->UploadID : "";
  }
  void UploadString(const ObjectPointer& obj, const std::string& id, int part, const std::string& data) {
    StringReader r(data);
    ASSERT_TRUE(adapter_->UploadPart(ctx_, obj, -1, r, id, part));
  }

  // Declared before adapter_, whose initializer uses it; members are initialized in declaration
  // order.
  Context ctx_;
  std::shared_ptr<Adapter> adapter_ = New(ctx_);
};

TEST_F(MemAdapterTest, PointerChecks) {
  struct Case {
    ObjectPointer obj;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {{"", "s3://bucket", "k", IdentifierTypeRelative},
       "mem block adapter: invalid address storage namespace: s3://bucket"},
      {{"", "MEM://bucket", "k", IdentifierTypeRelative},
       "mem block adapter: invalid address storage namespace: MEM://bucket"},
      {{"", "", "k", IdentifierTypeRelative}, "mem block adapter: invalid address identifier: k"},
      {{"", "", "mem://bucket/k", IdentifierTypeFull}, ""},
  };
  for (const auto& c : cases) {
    // On an empty adapter an accepted pointer gives a result holding false, so the check below is
    // for a value, not for an object.
    auto exists = adapter_->Exists(ctx_, c.obj);
    if (c.error.empty()) {
      EXPECT_TRUE(exists);
      continue;
    }
    ASSERT_FALSE(exists);
    EXPECT_EQ(exists.error().Message(), c.error);
    EXPECT_TRUE(errors::Is(exists.error(), ErrInvalidAddress));
  }
}

// Writes through one address form and reads through the other, in both directions, then shows that
// equal keys under two storage ids stay apart.
TEST_F(MemAdapterTest, RelativeAndFullIdentifiersNameOneObjectPerStorageID) {
  PutString(Obj("a/b"), "relative");
  EXPECT_EQ(GetString({"", "", "mem://bucket/a/b", IdentifierTypeFull}), "relative");
  PutString({"", "", "mem://bucket/c", IdentifierTypeFull}, "full");
  EXPECT_EQ(GetString(Obj("c")), "full");
  PutString(Obj("a/b", "other"), "other storage");
  EXPECT_EQ(GetString(Obj("a/b")), "relative");
  EXPECT_EQ(GetString(Obj("a/b", "other")), "other storage");
  auto missing = adapter_->Get(ctx_, Obj("c", "other"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(errors::Is(missing.error(), ErrNoDataForKey));
  EXPECT_EQ(missing.error().Message(), "no data for key: not found");
}

// The second Put swaps the map's string for a new one, while the open stream still holds the old.
TEST_F(MemAdapterTest, StreamsKeepTheBytesTheyStartedWith) {
  PutString(Obj("k"), "old");
  auto r = adapter_->Get(ctx_, Obj("k"));
  ASSERT_TRUE(r);
  PutString(Obj("k"), "new");
  EXPECT_EQ(ReadAll(**r).value_or(""), "old");
}

TEST_F(MemAdapterTest, RangeCuts) {
  PutString(Obj("ten"), "0123456789");
  struct Case {
    int64_t start, end;
    std::string want;
  };
  // The ranges cover an inner cut, an end past the object (8..20 is cut to 8..9), an end before
  // the start, and a start past the object.
  for (const Case& c : std::vector<Case>{{2, 4, "234"}, {8, 20, "89"}, {5, 3, ""}, {12, 20, ""}}) {
    auto r = adapter_->GetRange(ctx_, Obj("ten"), c.start, c.end);
    ASSERT_TRUE(r);
    EXPECT_EQ(ReadAll(**r).value_or("<err>"), c.want) << c.start << ".." << c.end;
  }
  // The request succeeds and only reading fails, so both halves are asserted.
  auto negative = adapter_->GetRange(ctx_, Obj("ten"), -1, 3);
  ASSERT_TRUE(negative);
  EXPECT_FALSE(ReadAll(**negative));
}

TEST_F(MemAdapterTest, CopyKeepsTheSourceProperties) {
  EXPECT_TRUE(errors::Is(adapter_->Copy(ctx_, Obj("missing"), Obj("dst")), ErrNoDataForKey));
  PutString(Obj("src"), "bytes");
  auto before = adapter_->GetProperties(ctx_, Obj("src"));
  ASSERT_TRUE(before);
  // An Error converts to true when it holds a failure, so ASSERT_FALSE means success. The
  // destination differs in storage id as well as key.
  ASSERT_FALSE(adapter_->Copy(ctx_, Obj("src"), Obj("dst", "elsewhere")));
  auto after = adapter_->GetProperties(ctx_, Obj("dst", "elsewhere"));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->ETag, before->ETag);
  // Equal times show that Copy carries the source's time over instead of stamping its own.
  EXPECT_EQ(after->LastModified, before->LastModified);
}

// Parts arrive as 3, 1, 2 and the completion names only 3, yet the object is abc: order comes from
// part numbers and content from all stored parts.
TEST_F(MemAdapterTest, CompletionAssemblesByPartNumberOnce) {
  const std::string id = Upload(Obj("obj"));
  UploadString(Obj("obj"), id, 3, "c");
  UploadString(Obj("obj"), id, 1, "a");
  UploadString(Obj("obj"), id, 2, "b");
  auto done = adapter_->CompleteMultiPartUpload(ctx_, Obj("obj"), id, {{{"x", 3, {}, 1}}});
  ASSERT_TRUE(done);
  EXPECT_EQ(done->ETag, Md5Hex("abc"));
  EXPECT_EQ(GetString(Obj("obj")), "abc");
  auto again = adapter_->CompleteMultiPartUpload(ctx_, Obj("obj"), id, {});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "multipart ID not found");
  StringReader r("x");
  EXPECT_TRUE(errors::Is(adapter_->UploadPart(ctx_, Obj("obj"), 1, r, "nope", 1).error(), ErrMultipartIDNotFound));
}

TEST_F(MemAdapterTest, ListPartsPages) {
  const std::string id = Upload(Obj("obj"));
  // Part n holds n bytes, so size and digest identify it: index 2 below is part 3 with xxx.
  for (int part = 1; part <= 5; ++part) UploadString(Obj("obj"), id, part, std::string(part, 'x'));
  struct Page {
    std::optional<std::string> marker;
    std::vector<int> parts;
    std::optional<std::string> next;
  };
  // With a limit of 2, five parts make pages of 2, 2 and 1; a next marker is the last number
  // returned, and the last page has none.
  const std::vector<Page> pages = {{std::nullopt, {1, 2}, "2"}, {"2", {3, 4}, "4"}, {"4", {5}, std::nullopt}};
  for (const auto& page : pages) {
    auto got = adapter_->ListParts(ctx_, Obj("obj"), id, {2, page.marker});
    ASSERT_TRUE(got) << got.error().Message();
    std::vector<int> numbers;
    for (const auto& p : got->Parts) numbers.push_back(p.PartNumber);
    EXPECT_EQ(numbers, page.parts);
    EXPECT_EQ(got->NextPartNumberMarker, page.next);
    EXPECT_EQ(got->IsTruncated, page.next.has_value());
  }
  auto all = adapter_->ListParts(ctx_, Obj("obj"), id, {});
  ASSERT_TRUE(all);
  ASSERT_EQ(all->Parts.size(), 5u);
  EXPECT_EQ(all->Parts[2].Size, 3);
  EXPECT_EQ(all->Parts[2].ETag, Md5Hex("xxx"));
  auto bad = adapter_->ListParts(ctx_, Obj("obj"), id, {std::nullopt, "two"});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("invalid part number marker: ")) << bad.error().Message();
}

TEST_F(MemAdapterTest, ListUploadsAcrossKeysWithMarkers) {
  std::vector<std::string> a_ids = {Upload(Obj("a")), Upload(Obj("a"))};
  // Ids break ties between uploads to one key, so the expected order is by id and not by creation.
  std::sort(a_ids.begin(), a_ids.end());
  const std::string b_id = Upload(Obj("b"));
  Upload({"", "mem://other", "z", IdentifierTypeRelative});  // another namespace, same storage id
  auto ids = [](const ListMultipartUploadsResponse& r) {
    std::vector<std::string> out;
    for (const auto& u : r.Uploads) out.push_back(*u.Key + "#" + *u.UploadId);
    return out;
  };
  // Only the storage id of the pointer counts, so uploads of both namespaces are listed.
  auto all = adapter_->ListMultipartUploads(ctx_, Obj(""), {});
  ASSERT_TRUE(all);
  EXPECT_EQ(all->Uploads.size(), 4u);
  auto first = adapter_->ListMultipartUploads(ctx_, Obj(""), {1, std::nullopt, std::nullopt});
  ASSERT_TRUE(first);
  EXPECT_EQ(ids(*first), std::vector<std::string>{"mem://bucket/a#" + a_ids[0]});
  EXPECT_TRUE(first->IsTruncated);
  // Both markers from the first page go back in, which resumes inside key a at its second upload.
  auto second = adapter_->ListMultipartUploads(ctx_, Obj(""), {1, first->NextUploadIDMarker, first->NextKeyMarker});
  ASSERT_TRUE(second);
  EXPECT_EQ(ids(*second), std::vector<std::string>{"mem://bucket/a#" + a_ids[1]});
  // A key marker alone skips both uploads of a; the two that remain fill the limit exactly, so the
  // page is not truncated.
  auto past_a = adapter_->ListMultipartUploads(ctx_, Obj(""), {2, std::nullopt, "mem://bucket/a"});
  ASSERT_TRUE(past_a);
  EXPECT_EQ(ids(*past_a),
            (std::vector<std::string>{"mem://bucket/b#" + b_id, "mem://other/z#" + all->Uploads[3].UploadId.value()}));
  EXPECT_FALSE(past_a->IsTruncated);
  EXPECT_EQ(past_a->MaxUploads, 2);
}

TEST_F(MemAdapterTest, WalkSelectsByPrefixWithinItsStorageID) {
  PutString(Obj("dir/x"), "x");
  PutString(Obj("dirx"), "y");
  PutString(Obj("dir/x", "other"), "z");
  struct Case {
    std::string uri;
    std::vector<std::pair<std::string, std::string>> want;  // relative key, full key
  };
  // The prefix is matched as text: dir/ leaves dirx out, di takes both, and relative keys start
  // after the prefix's last slash.
  const std::vector<Case> cases = {
      {"mem://bucket/dir/", {{"x", "bucket/dir/x"}}},
      {"mem://bucket/di", {{"dir/x", "bucket/dir/x"}, {"dirx", "bucket/dirx"}}},
  };
  for (const auto& c : cases) {
    auto uri = ParseURI(c.uri);
    ASSERT_TRUE(uri);
    auto walker = adapter_->GetWalker("", {*uri, false});
    ASSERT_TRUE(walker);
    std::vector<std::pair<std::string, std::string>> got;
    Error err = (*walker)->Walk(ctx_, *uri, {}, [&](const ObjectStoreEntry& e) {
      got.emplace_back(e.RelativeKey, e.FullKey);
      EXPECT_EQ(e.Address, "mem://" + e.FullKey);
      return Error();
    });
    ASSERT_FALSE(err);
    EXPECT_EQ(got, c.want) << c.uri;
    // The marker starts with HasMore set, so this shows that the walk finished.
    EXPECT_FALSE((*walker)->Marker().HasMore);
  }
  auto s3 = ParseURI("s3://bucket/");
  ASSERT_TRUE(s3);
  EXPECT_TRUE(errors::Is(adapter_->GetWalker("", {*s3, false}).error(), ErrInvalidAddress));
}

TEST_F(MemAdapterTest, UnsupportedOperationsAndDescription) {
  EXPECT_EQ(adapter_->BlockstoreType(), "mem");
  EXPECT_EQ(adapter_->GetRegion(ctx_, "", "").error().Message(), "get region: operation not supported");
  EXPECT_EQ(adapter_->GetPreSignedURL(ctx_, Obj("k"), PreSignModeRead, "").error().Message(),
            "get pre signed url: operation not supported");
  // The in-memory adapter does not override this method, so the answer comes from its base class.
  EXPECT_TRUE(errors::Is(adapter_->GetStorageCredentials(ctx_, {}, AccessModeRead).error(), ErrOperationNotSupported));
  auto info = adapter_->GetStorageNamespaceInfo("");
  EXPECT_EQ(info.ValidityRegex, "^mem://");
  EXPECT_FALSE(info.PreSignSupport || info.ImportSupport || info.PreSignSupportUI || info.PreSignSupportMultipart);
}

}  // namespace
}  // namespace vexmor::block::mem
