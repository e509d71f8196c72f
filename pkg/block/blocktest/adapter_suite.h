/*
 * Puts any storage adapter through the same behavioural checks, with everything adapter-specific
 * left to the harness. For each test the fixture makes a scratch directory, has the harness build
 * an adapter on it, and releases both afterwards. The tests work on strings: small helpers turn
 * them into object pointers and readers, and turn streams back into strings. Three tests need an
 * object to be absent and use the names "missing", "dst" and "aborted". No test stores an object
 * under these, which matters when a harness's store outlives a single test.
 */
#pragma once
// The conformance suite every storage adapter passes, written once. An adapter's test file
// includes this header and instantiates the suite with a harness:
//
//   INSTANTIATE_TEST_SUITE_P(Local, AdapterSuite, ::testing::Values(AdapterHarness{...}),
//                            AdapterHarnessName);
//
// Include it from exactly one file per test program: it defines the tests.

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/block/adapter.h"
#include "pkg/block/digest.h"

namespace vexmor::block::blocktest {

struct AdapterHarness {
  std::string name;
  // A fresh adapter. `scratch_dir` is an empty directory that lives for one test, for adapters
  // that keep files; others ignore it.
  std::function<AdapterPtr(const std::string& scratch_dir)> make;
  // The storage namespace the suite's objects live under.
  std::string storage_namespace;
  // The store may acknowledge a write before its bytes can be read back in full (s3rver answers a
  // PUT once it has taken the body, before the file holding it is flushed): a read right after an
  // overwrite then sees a shorter object for a moment, which the concurrent test waits out.
  bool write_visible_late = false;
};

// GoogleTest appends this to the test names, so harness names must be non-empty, unique within an
// instantiation, and made of letters, digits and underscores.
inline std::string AdapterHarnessName(const ::testing::TestParamInfo<AdapterHarness>& info) { return info.param.name; }

class AdapterSuite : public ::testing::TestWithParam<AdapterHarness> {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X's in place, so it needs a writable buffer; afterwards tmpl
    // holds the real path.
    std::string tmpl = (std::filesystem::temp_directory_path() / "adapter-suite-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    // Recorded before the adapter is built, so TearDown can remove the directory even when make
    // fails.
    scratch_ = tmpl;
    adapter_ = GetParam().make(scratch_);
    ASSERT_TRUE(adapter_);
  }
  void TearDown() override {
    // The fixture's reference goes first, so an adapter destroyed here still finds its directory
    // in place.
    adapter_.reset();
    std::error_code ec;
    // The error_code overload keeps a failed clean-up from throwing out of TearDown; the result is
    // ignored.
    std::filesystem::remove_all(scratch_, ec);
  }

  ObjectPointer Obj(const std::string& identifier) const {
    return ObjectPointer{"", GetParam().storage_namespace, identifier, IdentifierTypeRelative};
  }

  // A failed assertion returns from this helper only. The calling test carries on, and its later
  // reads then fail as well.
  void PutString(const ObjectPointer& obj, const std::string& data) {
    StringReader r(data);
    auto put = adapter_->Put(ctx_, obj, static_cast<int64_t>(data.size()), r, {});
    ASSERT_TRUE(put) << put.error().Message();
  }

  // Takes the unopened result as it is, so a failure to open and a failure while reading reach the
  // caller through one check.
  Result<std::string> Slurp(Result<ReaderPtr> stream) {
    if (!stream) return Fail(stream.error());
    return ReadAll(**stream);
  }

  Result<std::string> GetString(const ObjectPointer& obj) { return Slurp(adapter_->Get(ctx_, obj)); }

  Result<UploadPartResponse> UploadString(const ObjectPointer& obj, const std::string& upload_id, int part,
                                          const std::string& data) {
    StringReader r(data);
    return adapter_->UploadPart(ctx_, obj, static_cast<int64_t>(data.size()), r, upload_id, part);
  }

  // Byte i is (31i + i/7) mod 256; for i = 10 that is 310 + 1 = 311, stored as 55. The i/7 term
  // stretches the period from 256 to 896 bytes. As 896 is a multiple of 7, no power-of-two block
  // size lines up with it, so a lost or swapped block changes the data.
  static std::string Pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + i / 7) & 0xff);
    return s;
  }

  Context ctx_ = context::Background();
  AdapterPtr adapter_;
  std::string scratch_;
};

TEST_P(AdapterSuite, PutThenGetReturnsTheBytesAndTheirETag) {
  // The size is 307217 bytes; the odd 17 leave a short last piece after any power-of-two buffer
  // size up to 1024.
  const std::string data = Pattern(300 * 1024 + 17);  // several copy buffers, binary bytes
  PutString(Obj("dir/obj"), data);
  auto got = GetString(Obj("dir/obj"));
  ASSERT_TRUE(got) << got.error().Message();
  // Compared inside EXPECT_TRUE so that a mismatch does not print 300 KiB of binary data.
  EXPECT_TRUE(*got == data);
  auto exists = adapter_->Exists(ctx_, Obj("dir/obj"));
  ASSERT_TRUE(exists);
  EXPECT_TRUE(*exists);
  auto props = adapter_->GetProperties(ctx_, Obj("dir/obj"));
  ASSERT_TRUE(props) << props.error().Message();
  // Adapters must report the bare lower-case hexadecimal MD5 of the content, with no quotes around
  // it.
  EXPECT_EQ(props->ETag, Md5Hex(data));
}

TEST_P(AdapterSuite, PutReplacesAnEarlierObject) {
  PutString(Obj("obj"), "first version, longer");
  // The new content has 6 bytes against 21 before, so an adapter that overwrites in place without
  // truncating would leave a tail and fail.
  PutString(Obj("obj"), "second");
  auto got = GetString(Obj("obj"));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "second");
}

TEST_P(AdapterSuite, MissingObjectIsFalseForExistsAndNotFoundForReads) {
  // Absence is an ordinary answer for Exists, so the call must succeed and yield false; the reads
  // below must fail instead.
  auto exists = adapter_->Exists(ctx_, Obj("missing"));
  ASSERT_TRUE(exists) << exists.error().Message();
  EXPECT_FALSE(*exists);
  // The error has to come from Get itself. A stream that opens and fails on its first read would
  // not pass.
  auto got = adapter_->Get(ctx_, Obj("missing"));
  ASSERT_FALSE(got);
  EXPECT_TRUE(errors::Is(got.error(), ErrDataNotFound)) << got.error().Message();
  auto range = adapter_->GetRange(ctx_, Obj("missing"), 0, 3);
  ASSERT_FALSE(range);
  EXPECT_TRUE(errors::Is(range.error(), ErrDataNotFound)) << range.error().Message();
  auto props = adapter_->GetProperties(ctx_, Obj("missing"));
  ASSERT_FALSE(props);
  EXPECT_TRUE(errors::Is(props.error(), ErrDataNotFound)) << props.error().Message();
}

TEST_P(AdapterSuite, RangeReadsIncludeBothEnds) {
  PutString(Obj("digits"), "0123456789");
  struct Case {
    int64_t start, end;
    std::string want;
  };
  // Both bounds are inclusive, so 2..4 yields three bytes and 0..0 yields one. An end beyond the
  // object is cut to its size: 8..20 of ten bytes gives "89", not an error.
  for (const Case& c : std::vector<Case>{{2, 4, "234"}, {0, 0, "0"}, {8, 20, "89"}, {0, 9, "0123456789"}}) {
    SCOPED_TRACE(::testing::Message() << c.start << ".." << c.end);
    auto got = Slurp(adapter_->GetRange(ctx_, Obj("digits"), c.start, c.end));
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST_P(AdapterSuite, RelativeAndFullIdentifiersReachTheSameObject) {
  PutString(Obj("a/b"), "payload");
  auto key = adapter_->ResolveNamespace("", GetParam().storage_namespace, "a/b", IdentifierTypeRelative);
  ASSERT_TRUE(key) << key.error().Message();
  // The formatted key must work alone, with the namespace left empty, so this checks that Get
  // accepts the text Format produces.
  ObjectPointer full{"", "", (*key)->Format(), IdentifierTypeFull};
  auto got = GetString(full);
  ASSERT_TRUE(got) << (*key)->Format() << ": " << got.error().Message();
  EXPECT_EQ(*got, "payload");
}

TEST_P(AdapterSuite, CopyDuplicatesAndLeavesTheSource) {
  PutString(Obj("src"), "copied bytes");
  // An Error converts to true when it holds a failure, so ASSERT_FALSE demands success. Nothing is
  // stored under "nested/" beforehand by this test, so the copy must cope with a new prefix.
  ASSERT_FALSE(adapter_->Copy(ctx_, Obj("src"), Obj("nested/dst")));
  auto dst = GetString(Obj("nested/dst"));
  ASSERT_TRUE(dst) << dst.error().Message();
  EXPECT_EQ(*dst, "copied bytes");
  auto src = GetString(Obj("src"));
  ASSERT_TRUE(src);
  EXPECT_EQ(*src, "copied bytes");
}

TEST_P(AdapterSuite, CopyOfAMissingSourceFailsAndWritesNothing) {
  // Here the copy has to fail. An adapter that creates the destination before it opens the source
  // is caught by the Exists check below.
  EXPECT_TRUE(adapter_->Copy(ctx_, Obj("missing"), Obj("dst")));
  auto exists = adapter_->Exists(ctx_, Obj("dst"));
  ASSERT_TRUE(exists);
  EXPECT_FALSE(*exists);
}

TEST_P(AdapterSuite, MultipartUploadAssemblesPartsInNumberOrder) {
  auto obj = Obj("big/object");
  auto upload = adapter_->CreateMultiPartUpload(ctx_, obj, {});
  ASSERT_TRUE(upload) << upload.error().Message();
  const std::string one = Pattern(70000), two = "tail";
  // Part 2 is uploaded before part 1, so an adapter that joins parts in order of arrival would put
  // "tail" first and fail the last comparison.
  auto p2 = UploadString(obj, upload->UploadID, 2, two);
  auto p1 = UploadString(obj, upload->UploadID, 1, one);
  ASSERT_TRUE(p1 && p2);
  EXPECT_EQ(p1->ETag, Md5Hex(one));
  EXPECT_EQ(p2->ETag, Md5Hex(two));
  // The parts are listed in ascending number with the ETags the uploads returned and their sizes;
  // 70000 + 4 gives the 70004 expected as ContentLength.
  MultipartUploadCompletion completion{{{p1->ETag, 1, {}, 70000}, {p2->ETag, 2, {}, 4}}};
  auto done = adapter_->CompleteMultiPartUpload(ctx_, obj, upload->UploadID, completion);
  ASSERT_TRUE(done) << done.error().Message();
  // Only its presence is required; the suite does not fix the form of an assembled object's ETag.
  EXPECT_FALSE(done->ETag.empty());
  EXPECT_EQ(done->ContentLength, static_cast<int64_t>(one.size() + two.size()));
  auto got = GetString(obj);
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got == one + two);
}

TEST_P(AdapterSuite, MultipartUploadCopiesWholeObjectsAndRanges) {
  PutString(Obj("source"), "0123456789");
  auto obj = Obj("assembled");
  auto upload = adapter_->CreateMultiPartUpload(ctx_, obj, {});
  ASSERT_TRUE(upload);
  auto p1 = adapter_->UploadCopyPart(ctx_, Obj("source"), obj, upload->UploadID, 1);
  // The arguments after the upload ID are part number 2, then the inclusive range 2..4, which
  // selects "234" from the source.
  auto p2 = adapter_->UploadCopyPartRange(ctx_, Obj("source"), obj, upload->UploadID, 2, 2, 4);
  ASSERT_TRUE(p1) << p1.error().Message();
  ASSERT_TRUE(p2) << p2.error().Message();
  EXPECT_EQ(p1->ETag, Md5Hex("0123456789"));
  // A copied range is tagged with the digest of the bytes copied, not with that of the whole
  // source.
  EXPECT_EQ(p2->ETag, Md5Hex("234"));
  auto done =
      adapter_->CompleteMultiPartUpload(ctx_, obj, upload->UploadID, {{{p1->ETag, 1, {}, 10}, {p2->ETag, 2, {}, 3}}});
  ASSERT_TRUE(done) << done.error().Message();
  auto got = GetString(obj);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "0123456789234");
}

TEST_P(AdapterSuite, AbortedUploadLeavesNoObject) {
  auto obj = Obj("aborted");
  auto upload = adapter_->CreateMultiPartUpload(ctx_, obj, {});
  ASSERT_TRUE(upload);
  // One part is stored first so that the abort has something to discard.
  ASSERT_TRUE(UploadString(obj, upload->UploadID, 1, "part"));
  EXPECT_FALSE(adapter_->AbortMultiPartUpload(ctx_, obj, upload->UploadID));
  auto exists = adapter_->Exists(ctx_, obj);
  ASSERT_TRUE(exists);
  EXPECT_FALSE(*exists);
}

TEST_P(AdapterSuite, ConcurrentWritersAndReadersOfDistinctObjects) {
  PutString(Obj("shared"), "shared");
  // One slot for each thread, allocated before they start. A thread writes only to its own slot,
  // so no lock is needed; an empty string means success.
  std::vector<std::string> failures(8);
  {
    // The jthreads join when this scope closes, so the slots are read only after every thread has
    // finished.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([this, t, &failures] {
        // Lengths run from 1000 to 1007, so data that ends up under another thread's object shows
        // as a wrong size.
        const std::string id = "thread-" + std::to_string(t), data = Pattern(1000 + t);
        for (int i = 0; i < 10; ++i) {
          StringReader r(data);
          // The size is given as -1 instead of the length, so the adapter must store all that the
          // reader yields without being told how much that is.
          auto put = adapter_->Put(ctx_, Obj(id), -1, r, {});
          auto got = GetString(Obj(id));
          // Waits only for a harness with late writes, and only while the object read is too
          // short: at most 100 pauses of 10 ms, about one second. An error or wrong bytes of full
          // length end the wait at once and are reported.
          for (int wait = 0; GetParam().write_visible_late && put && got && got->size() < data.size() && wait < 100;
               ++wait) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            got = GetString(Obj(id));
          }
          auto shared = adapter_->Exists(ctx_, Obj("shared"));
          if (!put || !got || *got != data || !shared || !*shared) {
            // Each piece is guarded by its own condition, so error() is read only from a failed
            // result and a value only from a good one.
            failures[t] = "round " + std::to_string(i) + (!put ? ": put: " + put.error().Message() : "") +
                          (!got ? ": get: " + got.error().Message() : "") +
                          (got && *got != data ? ": got " + std::to_string(got->size()) + " bytes, not the " +
                                                     std::to_string(data.size()) + " written"
                                               : "") +
                          (!shared ? ": exists: " + shared.error().Message() : "") +
                          (shared && !*shared ? ": the shared object is missing" : "");
            return;
          }
        }
      });
    }
  }
  for (const auto& f : failures) EXPECT_EQ(f, "");
}

}  // namespace vexmor::block::blocktest
