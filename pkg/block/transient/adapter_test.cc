/*
 * Checks what a caller can observe from a store that keeps nothing: lengths, ETags, errors and how
 * far a reader was consumed. The fixture's object pointer has a malformed namespace and key, so a
 * success with it also shows that the pointer was not parsed. Random output is judged by size or
 * by inequality, not by value.
 */
#include "pkg/block/transient/adapter.h"

#include <gtest/gtest.h>

#include "pkg/block/digest.h"

namespace vexmor::block::transient {
namespace {

class TransientAdapterTest : public ::testing::Test {
 protected:
  // Takes the Result itself so that a failed Get or GetRange comes back as its error instead of
  // being dereferenced. The parameter owns the reader until ReadAll returns.
  Result<std::string> Slurp(Result<ReaderPtr> stream) {
    if (!stream) return Fail(stream.error());
    return ReadAll(**stream);
  }

  Context ctx_;
  Adapter adapter_;
  const ObjectPointer unparsable_{"", "::not a url", "../../x", IdentifierTypeFull};
};

TEST_F(TransientAdapterTest, EveryObjectExistsAndReadsAsFreshRandomBytes) {
  auto exists = adapter_.Exists(ctx_, unparsable_);
  ASSERT_TRUE(exists);
  EXPECT_TRUE(*exists);
  auto first = Slurp(adapter_.Get(ctx_, unparsable_));
  auto second = Slurp(adapter_.Get(ctx_, unparsable_));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->size(), 1048576u);
  EXPECT_EQ(second->size(), 1048576u);
  // Two independent draws of 1048576 bytes agree with negligible probability, so equality would
  // mean repeated data.
  EXPECT_NE(*first, *second);
}

TEST_F(TransientAdapterTest, RangeLengthIsEndMinusStart) {
  // The boundary between valid and reversed: 10 to 10 is an empty success, 10 to 9 an error.
  auto empty = Slurp(adapter_.GetRange(ctx_, unparsable_, 10, 10));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 0u);
  auto five = Slurp(adapter_.GetRange(ctx_, unparsable_, 10, 15));
  ASSERT_TRUE(five);
  EXPECT_EQ(five->size(), 5u);
  auto backwards = adapter_.GetRange(ctx_, unparsable_, 10, 9);
  ASSERT_FALSE(backwards);
  EXPECT_EQ(backwards.error().Message(), "unexpected EOF");
  EXPECT_TRUE(errors::Is(adapter_.UploadCopyPartRange(ctx_, {}, {}, "id", 1, 10, 9).error(), ErrUnexpectedEOF));
}

TEST_F(TransientAdapterTest, WritesAreConsumedAndHashed) {
  StringReader put_body("discarded");
  ASSERT_TRUE(adapter_.Put(ctx_, unparsable_, -1, put_body, {}));
  char probe[1];
  // A read of 0 means Put used up the body; 99 keeps a failed read from passing as that.
  EXPECT_EQ(put_body.Read(probe).value_or(99), 0u);

  StringReader part_body("abc");
  auto part = adapter_.UploadPart(ctx_, unparsable_, 3, part_body, "id", 1);
  ASSERT_TRUE(part);
  // The well-known SHA-256 digest of "abc", which ties the ETag to both the algorithm and the
  // body.
  EXPECT_EQ(part->ETag, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(part_body.Read(probe).value_or(99), 0u);

  auto copied = adapter_.UploadCopyPart(ctx_, {}, {}, "id", 1);
  ASSERT_TRUE(copied);
  EXPECT_EQ(copied->ETag, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST_F(TransientAdapterTest, MultipartUploadsAnswerWithoutStoring) {
  auto upload = adapter_.CreateMultiPartUpload(ctx_, unparsable_, {});
  ASSERT_TRUE(upload);
  EXPECT_EQ(upload->UploadID.size(), 32u);
  EXPECT_EQ(upload->UploadID.find_first_not_of("0123456789abcdef"), std::string::npos);
  auto done = adapter_.CompleteMultiPartUpload(ctx_, unparsable_, upload->UploadID, {});
  ASSERT_TRUE(done);
  EXPECT_EQ(done->ContentLength, 1024);
  // 64 hex digits are the 32 bytes of a SHA-256 digest; the value itself is random.
  EXPECT_EQ(done->ETag.size(), 64u);
  EXPECT_FALSE(done->MTime);
  // An Error tests true when it holds one, so false means success. The abort succeeds even though
  // the upload was just completed.
  EXPECT_FALSE(adapter_.AbortMultiPartUpload(ctx_, unparsable_, upload->UploadID));
  EXPECT_FALSE(adapter_.Copy(ctx_, unparsable_, unparsable_));
}

TEST_F(TransientAdapterTest, DescriptionAndUnsupportedOperations) {
  EXPECT_EQ(adapter_.BlockstoreType(), "transient");
  auto info = adapter_.GetStorageNamespaceInfo("");
  EXPECT_EQ(info.ValidityRegex, "^transient://");
  EXPECT_FALSE(info.PreSignSupport || info.ImportSupport);
  auto meta = adapter_.BlockstoreMetadata(ctx_);
  ASSERT_TRUE(meta);
  EXPECT_FALSE(meta->IsProductionSafe);
  auto props = adapter_.GetProperties(ctx_, unparsable_);
  ASSERT_TRUE(props);
  EXPECT_EQ(props->ETag, "");
  EXPECT_TRUE(errors::Is(adapter_.GetWalker("", {}).error(), ErrOperationNotSupported));
  EXPECT_TRUE(errors::Is(adapter_.ListParts(ctx_, {}, "", {}).error(), ErrOperationNotSupported));
  // An s3 namespace resolves too: the scheme is not checked against this adapter's type.
  auto key = adapter_.ResolveNamespace("", "s3://bucket/p", "k", IdentifierTypeRelative);
  ASSERT_TRUE(key);
  EXPECT_EQ((*key)->Format(), "s3://bucket/p/k");
  EXPECT_EQ(adapter_.ResolveIcebergURI("", "local:///x").value_or(""), "local:///x");
}

}  // namespace
}  // namespace vexmor::block::transient
