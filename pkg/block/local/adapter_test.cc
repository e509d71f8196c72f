/*
 * Exercises the local-disk block adapter through its public interface, first with the shared
 * adapter suite and then with tests of its own against real files. Each fixture test gets a fresh
 * temporary directory holding a root plus neighbours the adapter must not reach or may only read.
 * Tests act through the adapter and then check the disk directly, so a correct error with a wrong
 * side effect still fails. When reading the assertions, note that a Result is true when it holds a
 * value, while an Error is true when it holds a failure, so EXPECT_TRUE on Copy or an abort means
 * refusal.
 */
#include "pkg/block/local/adapter.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <tuple>

#include <gtest/gtest.h>

#include "pkg/block/blocktest/adapter_suite.h"
#include "pkg/block/digest.h"
#include "pkg/block/local/beneath.h"

namespace vexmor::block::local {
namespace {

namespace fs = std::filesystem;
using blocktest::AdapterHarness;
using blocktest::AdapterSuite;

INSTANTIATE_TEST_SUITE_P(Local, AdapterSuite,
                         ::testing::Values(AdapterHarness{"Local",
                                                          [](const std::string& scratch) -> AdapterPtr {
                                                            auto a = NewAdapter(scratch + "/root");
                                                            // A construction failure becomes a null pointer
                                                            // here, because the harness signature has no room
                                                            // for an error.
                                                            return a ? *a : nullptr;
                                                          },
                                                          "local://ns"}),
                         blocktest::AdapterHarnessName);

// A file that cannot be opened reads as an empty string, so comparing the result with non-empty
// text also proves that the file exists.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Creates missing parents and replaces existing content. The stream is a temporary, so it is
// flushed and closed before the function returns and a following read sees the data.
void WriteFile(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// Every path under dir, relative to it.
std::set<std::string> Tree(const fs::path& dir) {
  // Only names are collected, so two equal trees can still differ in content; tests that care
  // about content also call ReadFile. Use it on trees without symbolic links: the iterator does
  // not descend into linked directories, and fs::relative resolves links, which would list an
  // entry under its target's name.
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) out.insert(fs::relative(e.path(), dir).string());
  return out;
}

// A base directory holding the root, a sibling whose name extends the root's, an outside
// directory with a secret, and an allowed external prefix.
class LocalAdapterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, which is why it gets the string's own mutable
    // buffer and why the directory's real name is read back from tmpl afterwards.
    std::string tmpl = (fs::temp_directory_path() / "local-adapter-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    base_ = tmpl;
    root_ = (base_ / "root").string();
    WriteFile(base_ / "outside" / "secret", "secret");
    WriteFile(base_ / "rootx" / "f", "sibling");
    WriteFile(base_ / "ext" / "f", "external");
    // The root does not exist yet at this point; construction creates it. The "ext" directory is
    // passed as an allowed prefix, while "outside" and "rootx" are left out so that access to them
    // must fail.
    auto a = NewAdapter(root_, {WithAllowedExternalPrefixes({(base_ / "ext").string()}), WithImportEnabled(true)});
    ASSERT_TRUE(a) << a.error().Message();
    adapter_ = *a;
  }
  void TearDown() override { fs::remove_all(base_); }

  ObjectPointer Obj(const std::string& ns, const std::string& id, IdentifierType t = IdentifierTypeUnknown) {
    return {"", ns, id, t};
  }
  Result<PutResponse> PutString(const ObjectPointer& obj, const std::string& data) {
    StringReader r(data);
    return adapter_->Put(ctx_, obj, -1, r, {});
  }
  // Passes an opening error through unchanged and otherwise drains the stream, so a caller can
  // wrap Get or GetRange in one call and check a single result for both opening and reading.
  Result<std::string> Slurp(Result<ReaderPtr> stream) {
    if (!stream) return Fail(stream.error());
    return ReadAll(**stream);
  }

  Context ctx_;
  fs::path base_;
  std::string root_;
  std::shared_ptr<Adapter> adapter_;
};

// Each case is a pure naming problem, with no links involved, and is tried through resolving,
// reading, writing, copying and starting an upload, since a check missing from any one of them
// would open a way out.
TEST_F(LocalAdapterTest, TraversalAndPrefixAttemptsAreRefusedWithoutTouchingTheDisk) {
  const std::string base = base_.string();
  struct Case {
    std::string ns, id;
    Error want;
    std::string text;  // expected message when not empty
  };
  const std::vector<Case> cases = {
      {"local://", "x", ErrBadPathTraversal, root_ + ": bad path traversal blocked"},
      {"local://ns", "..", ErrBadPathTraversal, root_ + ": bad path traversal blocked"},
      {"local://ns", "a/../../x", ErrBadPathTraversal, root_ + "/x: bad path traversal blocked"},
      {"local://ns", "../../outside/secret", ErrBadPathTraversal, ""},
      {"local://../outside", "secret", ErrBadPathTraversal, base + "/outside: bad path traversal blocked"},
      {"local://ns/../../outside", "secret", ErrBadPathTraversal, ""},
      {"s3://bucket", "x", ErrBadPathTraversal, "bad path traversal blocked: storage namespace"},
      {"", "local://relative/path", ErrBadPathTraversal, "bad path traversal blocked"},
      {"", "local://" + root_ + "/../outside/secret", ErrBadPathTraversal, ""},
      {"", "local://" + root_ + "//x", ErrBadPathTraversal, ""},
      {"", "local://" + base + "/outside/secret", ErrForbidden, "forbidden"},
      {"", "local://" + base + "/rootx/f", ErrForbidden, ""},
      {"", "local://" + base + "/extra/f", ErrForbidden, ""},
  };
  // Taken before any attempt and compared after all of them, so a stray directory or temporary
  // file left by a refused call shows up even where the call returned the right error.
  const auto before = Tree(base_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ns + " | " + c.id);
    auto obj = Obj(c.ns, c.id);
    auto key = adapter_->ResolveNamespace("", c.ns, c.id, IdentifierTypeUnknown);
    ASSERT_FALSE(key);
    EXPECT_TRUE(errors::Is(key.error(), c.want)) << key.error().Message();
    if (!c.text.empty()) {
      EXPECT_EQ(key.error().Message(), c.text);
    }
    auto exists = adapter_->Exists(ctx_, obj);
    ASSERT_FALSE(exists);
    EXPECT_TRUE(errors::Is(exists.error(), c.want));
    EXPECT_FALSE(adapter_->Get(ctx_, obj));
    EXPECT_FALSE(PutString(obj, "overwritten"));
    // The source is a file in the allowed prefix, which may be read, so the failure has to come
    // from the destination.
    EXPECT_TRUE(adapter_->Copy(ctx_, Obj("", "local://" + base + "/ext/f"), obj));
    EXPECT_FALSE(adapter_->CreateMultiPartUpload(ctx_, Obj(c.ns, c.id + "/sub"), {}));
  }
  EXPECT_EQ(Tree(base_), before);
  EXPECT_EQ(ReadFile(base_ / "outside" / "secret"), "secret");
}

// Links planted inside the root (and inside an allowed prefix) that lead to a file and a
// directory outside: no operation may read, write, create, list or remove through them. Run with
// the kernel resolving beneath the root and with the component-by-component walk used where it
// cannot; a link that stays inside the root is followed by the first and refused by the second.
TEST_F(LocalAdapterTest, LinksOutOfTheRootAreNeverFollowed) {
  // The links cover an absolute link to a file, an absolute link to a directory, a relative link
  // that climbs out with "..", one that stays inside the root, and one planted in the allowed
  // prefix.
  WriteFile(fs::path(root_) / "ns" / "real" / "f", "inside");
  WriteFile(base_ / "outside" / "dir" / "g", "outside");
  fs::create_symlink(base_ / "outside" / "secret", fs::path(root_) / "ns" / "tofile");
  fs::create_symlink(base_ / "outside", fs::path(root_) / "ns" / "todir");
  fs::create_symlink("../../../outside", fs::path(root_) / "ns" / "real" / "up");
  fs::create_symlink("real", fs::path(root_) / "ns" / "inner");
  fs::create_symlink(base_ / "outside" / "secret", base_ / "ext" / "leak");
  const std::string ext = (base_ / "ext").string();

  for (bool component_walk : {false, true}) {
    SCOPED_TRACE(component_walk ? "component walk" : "kernel resolution");
    // The switch is a free function, not a setting of the adapter, so the same adapter and the
    // same planted links serve both rounds.
    ForceComponentWalkForTesting(component_walk);
    const auto before = Tree(base_ / "outside");
    for (const auto& [ns, id] :
         std::vector<std::pair<std::string, std::string>>{{"local://ns", "tofile"},
                                                          {"local://ns", "todir/secret"},
                                                          {"local://ns", "todir/dir/g"},
                                                          {"local://ns", "real/up/secret"},
                                                          {"local://ns/todir", "secret"},
                                                          {"", "local://" + root_ + "/ns/todir/secret"},
                                                          {"", "local://" + ext + "/leak"}}) {
      SCOPED_TRACE(ns + " | " + id);
      auto obj = Obj(ns, id);
      auto got = adapter_->Get(ctx_, obj);
      ASSERT_FALSE(got);
      EXPECT_TRUE(errors::Is(got.error(), ErrBadPathTraversal)) << got.error().Message();
      auto exists = adapter_->Exists(ctx_, obj);
      ASSERT_FALSE(exists);
      EXPECT_TRUE(errors::Is(exists.error(), ErrBadPathTraversal)) << exists.error().Message();
      EXPECT_FALSE(adapter_->GetProperties(ctx_, obj));
      EXPECT_FALSE(adapter_->GetRange(ctx_, obj, 0, 2));
      // Here the link is the source, so a copy that followed it would bring outside content into
      // the root under a harmless name.
      EXPECT_TRUE(adapter_->Copy(ctx_, obj, Obj("local://ns", "copy")));
      EXPECT_FALSE(PutString(obj, "overwritten"));
      EXPECT_FALSE(adapter_->CreateMultiPartUpload(ctx_, Obj(ns, id + "/sub/obj"), {}));
    }
    // Two different paths through the code: the first needs only a new file in the linked
    // directory, the second would also have to create a directory behind the link before it could
    // write.
    EXPECT_FALSE(PutString(Obj("local://ns", "todir/created"), "created"));
    EXPECT_FALSE(PutString(Obj("local://ns", "todir/newdir/created"), "created"));
    // Parts stored through a namespace that is a link, and their removal.
    auto upload = adapter_->CreateMultiPartUpload(ctx_, Obj("local://ns", "obj"), {});
    // The upload is started in the real namespace to obtain a well-formed ID. The two calls below
    // then fail because of the linked namespace and not because the ID is rejected.
    ASSERT_TRUE(upload);
    StringReader part("p");
    EXPECT_FALSE(adapter_->UploadPart(ctx_, Obj("local://ns/todir", "obj"), 1, part, upload->UploadID, 1));
    EXPECT_TRUE(adapter_->AbortMultiPartUpload(ctx_, Obj("local://ns/todir", "obj"), upload->UploadID));

    // A walk into a linked directory, or from inside an allowed prefix through one, is refused;
    // a walk of the namespace lists no entry behind a link.
    auto walker = adapter_->GetWalker("", WalkerOptions{*ParseURI("local://" + root_ + "/ns"), false});
    ASSERT_TRUE(walker);
    std::vector<std::string> listed;
    auto collect = [&](const ObjectStoreEntry& e) -> Error {
      listed.push_back(e.RelativeKey);
      return {};
    };
    EXPECT_FALSE((*walker)->Walk(ctx_, *ParseURI("local://" + root_ + "/ns"), {}, collect));
    // "tofile", "todir", "real/up" and "inner" are all absent, so even the link that stays inside
    // the root is not walked in either mode. The list also shows that the refused copy left no
    // "copy" object behind.
    EXPECT_EQ(listed, std::vector<std::string>{"real/f"});
    auto into = adapter_->GetWalker("", WalkerOptions{*ParseURI("local://" + root_ + "/ns/todir"), false});
    // Getting a walker for the linked directory succeeds; the refusal comes when Walk starts, so
    // callers must check the error of the walk itself.
    ASSERT_TRUE(into);
    Error walked = (*into)->Walk(ctx_, *ParseURI("local://" + root_ + "/ns/todir"), {}, collect);
    EXPECT_TRUE(errors::Is(walked, ErrBadPathTraversal)) << errors::Text(walked);

    EXPECT_EQ(Tree(base_ / "outside"), before);
    EXPECT_EQ(ReadFile(base_ / "outside" / "secret"), "secret");

    // A link that stays inside the root.
    auto inner = Slurp(adapter_->Get(ctx_, Obj("local://ns", "inner/f")));
    if (component_walk) {
      EXPECT_FALSE(inner);
    } else {
      ASSERT_TRUE(inner) << inner.error().Message();
      EXPECT_EQ(*inner, "inside");
    }
  }
  // The forced mode is not tied to the fixture and would outlive it, so it is switched off for
  // whatever test runs next in this process.
  ForceComponentWalkForTesting(false);
}

// An allowed prefix widens reading only. A write to it is reported as a path traversal, not as
// forbidden, which is the error for reading a path outside both the root and the prefixes.
TEST_F(LocalAdapterTest, AllowedPrefixIsReadableButNeverWritable) {
  auto ext = Obj("", "local://" + (base_ / "ext" / "f").string());
  auto got = Slurp(adapter_->Get(ctx_, ext));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "external");
  auto put = PutString(ext, "replaced");
  ASSERT_FALSE(put);
  EXPECT_TRUE(errors::Is(put.error(), ErrBadPathTraversal));
  EXPECT_EQ(ReadFile(base_ / "ext" / "f"), "external");
  // A full identifier inside the root is writable.
  ASSERT_TRUE(PutString(Obj("", "local://" + root_ + "/ns/f"), "inside"));
  EXPECT_EQ(ReadFile(fs::path(root_) / "ns" / "f"), "inside");
}

// Plain namespaces and identifiers are joined without cleaning; they must land exactly where the
// cleaned join puts every other form of the same name.
TEST_F(LocalAdapterTest, ObjectsLandAtTheirJoinedPath) {
  const struct {
    std::string ns, id, file;
  } cases[] = {
      {"local://ns", "a/b/c", "ns/a/b/c"}, {"local://ns/sub", "x", "ns/sub/x"},    {"local://ns", "p/./q", "ns/p/q"},
      {"local://./ns", "d", "ns/d"},       {"local://ns//deep", "e", "ns/deep/e"}, {"local://ns", "f/g/../h", "ns/f/h"},
  };
  for (const auto& c : cases) {
    // The expected relative path doubles as the content, so a file found at the right place but
    // written by another case would not match.
    auto put = PutString(Obj(c.ns, c.id), c.file);
    ASSERT_TRUE(put) << c.ns << " " << c.id << ": " << put.error().Message();
    EXPECT_EQ(ReadFile(fs::path(root_) / c.file), c.file) << c.ns << " " << c.id;
    EXPECT_TRUE(adapter_->Exists(ctx_, Obj(c.ns, c.id)).value()) << c.ns << " " << c.id;
  }
}

// "ns/a/.." cleans to "ns", which is the namespace itself and still within bounds. The limit is
// one step further: a plain ".." cleans to the root and is refused.
TEST_F(LocalAdapterTest, IdentifierThatCollapsesToTheNamespaceIsAccepted) {
  auto key = adapter_->ResolveNamespace("", "local://ns", "a/..", IdentifierTypeRelative);
  ASSERT_TRUE(key) << key.error().Message();
  EXPECT_EQ((*key)->Format(), "local://" + root_ + "/ns");
}

TEST_F(LocalAdapterTest, ResolveNamespaceOfFullIdentifiersFormatsTheFileItNames) {
  auto inside = adapter_->ResolveNamespace("", "", "local://" + root_ + "/ns/f", IdentifierTypeFull);
  ASSERT_TRUE(inside) << inside.error().Message();
  // The key is relative to the root, while Format gives the full URI back. A file in an allowed
  // prefix has no place under the root, yet must still format to exactly the identifier it was
  // resolved from.
  EXPECT_EQ((*inside)->GetKey(), "ns/f");
  EXPECT_EQ((*inside)->Format(), "local://" + root_ + "/ns/f");
  const std::string ext = "local://" + (base_ / "ext" / "f").string();
  auto outside = adapter_->ResolveNamespace("", "", ext, IdentifierTypeFull);
  ASSERT_TRUE(outside) << outside.error().Message();
  EXPECT_EQ((*outside)->Format(), ext);
}

TEST_F(LocalAdapterTest, ConstructionRefusesUnusableRoots) {
  auto empty = NewAdapter("");
  ASSERT_FALSE(empty);
  EXPECT_TRUE(errors::Is(empty.error(), ErrEmptyPath));
  // The parent of this root is a regular file, so the directory cannot be created and the system's
  // own error text has to reach the caller.
  auto under_file = NewAdapter((base_ / "outside" / "secret" / "root").string());
  ASSERT_FALSE(under_file);
  EXPECT_NE(under_file.error().Message().find("Not a directory"), std::string::npos) << under_file.error().Message();
  // Missing parents are created too, and the trailing slash is dropped from the stored path, which
  // other code joins names onto.
  auto made = NewAdapter((base_ / "new" / "deep" / "root/").string());
  ASSERT_TRUE(made);
  EXPECT_EQ((*made)->Path(), (base_ / "new" / "deep" / "root").string());
  // A new root is open to its owner alone, with no group or other bits, and construction leaves
  // nothing of its own inside it.
  EXPECT_EQ(fs::status(base_ / "new" / "deep" / "root").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_TRUE(fs::is_empty(base_ / "new" / "deep" / "root"));
  // Root can write to a directory whatever its mode, so the read-only case would not fail there.
  // The skip ends the test, so checks that do not depend on permissions belong above it.
  if (::geteuid() == 0) GTEST_SKIP() << "permission bits do not bind the superuser";
  fs::create_directories(base_ / "ro");
  fs::permissions(base_ / "ro", fs::perms::owner_read | fs::perms::owner_exec);
  auto ro = NewAdapter((base_ / "ro").string());
  ASSERT_FALSE(ro);
  EXPECT_TRUE(errors::Is(ro.error(), ErrPathNotWritable));
}

TEST_F(LocalAdapterTest, RangeBounds) {
  ASSERT_TRUE(PutString(Obj("local://ns", "three"), "abc"));
  // The end of a range is inclusive: 0 to 0 is one byte, "a" out of "abc".
  auto one = Slurp(adapter_->GetRange(ctx_, Obj("local://ns", "three"), 0, 0));
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, "a");
  // A range that starts beyond the last byte is not an error; it gives an empty stream.
  auto past = Slurp(adapter_->GetRange(ctx_, Obj("local://ns", "three"), 5, 9));
  ASSERT_TRUE(past);
  EXPECT_EQ(*past, "");
  for (auto [start, end] : std::vector<std::pair<int64_t, int64_t>>{{3, 2}, {-1, 2}}) {
    // The object does not exist, yet the error is about the index, which shows that a reversed or
    // negative range is rejected ahead of any complaint about the file.
    auto bad = adapter_->GetRange(ctx_, Obj("local://ns", "missing"), start, end);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(errors::Is(bad.error(), ErrBadIndex));
  }
}

// Fails after handing out some bytes.
class BrokenReader final : public Reader {
 public:
  // The first call delivers one byte and the second fails, so the writer has already taken in data
  // when the error arrives. An immediate failure would not test the cleanup of a partly written
  // file.
  Result<size_t> Read(std::span<char> buf) override {
    if (served_) return Fail(errors::New("connection reset"));
    served_ = true;
    buf[0] = 'x';
    return size_t{1};
  }

 private:
  bool served_ = false;
};

TEST_F(LocalAdapterTest, FailedPutLeavesNoFile) {
  BrokenReader r;
  auto put = adapter_->Put(ctx_, Obj("local://ns", "partial"), -1, r, {});
  ASSERT_FALSE(put);
  EXPECT_TRUE(errors::Is(put.error(), ErrWriteToStorageFailed));
  // The two errors are joined with the cause first and the general storage error after it, so
  // callers can match on the general one and still see what went wrong.
  EXPECT_EQ(put.error().Message(), "connection reset\nfailed to write to storage");
  EXPECT_FALSE(fs::exists(fs::path(root_) / "ns" / "partial"));
}

// A name under the root that is a hard link to a file elsewhere: every write replaces the name
// and leaves the other file as it was. A failed write leaves the name's old content and no
// temporary file.
TEST_F(LocalAdapterTest, WritesReplaceHardLinksInsteadOfWritingThroughThem) {
  const fs::path secret = base_ / "outside" / "secret";
  const fs::path ns = fs::path(root_) / "ns";
  WriteFile(ns / "source", "copied");
  auto upload = adapter_->CreateMultiPartUpload(ctx_, Obj("local://ns", "assembled"), {});
  ASSERT_TRUE(upload);
  // Part files sit beside the object, named by the upload ID and the part number padded to five
  // digits. The test needs the name in advance to plant a hard link exactly where the part will be
  // written.
  const std::string part_name = upload->UploadID + "-00001";
  // What a write failed with, or none.
  auto err = [](const auto& result) { return result ? Error() : result.error(); };
  using Write = std::function<Error()>;
  // The order matters: completion assembles the part stored by the entry before it, which is why
  // "assembled" ends up containing "part".
  const std::vector<std::tuple<std::string, std::string, Write>> writes{
      {"put", "put", [&] { return err(PutString(Obj("local://ns", "put"), "written")); }},
      {"copy", "copy", [&] { return adapter_->Copy(ctx_, Obj("local://ns", "source"), Obj("local://ns", "copy")); }},
      {"part", part_name,
       [&] {
         StringReader r("part");
         return err(adapter_->UploadPart(ctx_, Obj("local://ns", "assembled"), 4, r, upload->UploadID, 1));
       }},
      {"completion", "assembled",
       [&] {
         return err(adapter_->CompleteMultiPartUpload(ctx_, Obj("local://ns", "assembled"), upload->UploadID, {}));
       }},
  };
  for (const auto& [op, name, write] : writes) {
    SCOPED_TRACE(op);
    fs::create_hard_link(secret, ns / name);
    ASSERT_FALSE(write());
    EXPECT_EQ(ReadFile(secret), "secret");
    // The link just planted raised the count to 2. Being back at 1 proves that the name now points
    // to a new file, whereas a write in place would leave the count at 2 and change the secret.
    EXPECT_EQ(fs::hard_link_count(secret), 1u);
  }
  EXPECT_EQ(ReadFile(ns / "put"), "written");
  EXPECT_EQ(ReadFile(ns / "copy"), "copied");
  EXPECT_EQ(ReadFile(ns / "assembled"), "part");

  fs::create_hard_link(secret, ns / "failed");
  BrokenReader broken;
  ASSERT_FALSE(adapter_->Put(ctx_, Obj("local://ns", "failed"), -1, broken, {}));
  EXPECT_EQ(ReadFile(ns / "failed"), "secret");
  EXPECT_EQ(ReadFile(secret), "secret");
  // The part file is gone after completion, and the failed write left no temporary file beside the
  // name it was meant to replace.
  EXPECT_EQ(Tree(ns), (std::set<std::string>{"assembled", "copy", "failed", "put", "source"}));
}

// Upload IDs become part of file names, so a malformed one such as "../../x" must be stopped
// before a path is built from it. "abc" is refused although it consists of hex digits; the IDs the
// adapter issues have 32 characters.
TEST_F(LocalAdapterTest, UploadIDsAreValidatedBeforeTheDisk) {
  struct Case {
    std::string id;
    bool empty_message;
  };
  for (const auto& c : std::vector<Case>{{"xyz", false}, {"", true}, {"../../x", false}, {"abc", false}}) {
    SCOPED_TRACE(c.id);
    StringReader r("data");
    auto part = adapter_->UploadPart(ctx_, Obj("local://ns", "obj"), 4, r, c.id, 1);
    ASSERT_FALSE(part);
    EXPECT_TRUE(errors::Is(part.error(), ErrInvalidUploadIDFormat));
    if (c.empty_message) {
      EXPECT_EQ(part.error().Message(), "invalid upload id format: ");
    }
    EXPECT_TRUE(adapter_->AbortMultiPartUpload(ctx_, Obj("local://ns", "obj"), c.id));
    EXPECT_FALSE(adapter_->CompleteMultiPartUpload(ctx_, Obj("local://ns", "obj"), c.id, {}));
  }
  // The namespace directory is normally created on the first write, so its absence shows that the
  // IDs were refused before any directory was made.
  EXPECT_FALSE(fs::exists(fs::path(root_) / "ns"));
}

TEST_F(LocalAdapterTest, CompletionUsesEveryStoredPartAndOnlyPartFiles) {
  auto obj = Obj("local://ns", "obj");
  auto upload = adapter_->CreateMultiPartUpload(ctx_, obj, {});
  ASSERT_TRUE(upload);
  const std::string id = upload->UploadID;
  EXPECT_EQ(id.size(), 32u);
  StringReader r1("one-"), r2("two");
  auto p1 = adapter_->UploadPart(ctx_, obj, 4, r1, id, 1);
  auto p2 = adapter_->UploadPart(ctx_, obj, 3, r2, id, 2);
  ASSERT_TRUE(p1 && p2);
  EXPECT_TRUE(fs::exists(fs::path(root_) / "ns" / (id + "-00001")));
  // This object shares the upload's prefix but does not end in a part number. Picking up parts by
  // prefix alone would append it to the result and then delete it.
  ASSERT_TRUE(PutString(Obj("local://ns", id + "-report"), "not a part"));

  // Only part 1 is listed, with its ETag in quotes, while two parts are stored. The content comes
  // from what is on disk, giving "one-" plus "two" and a length of 7, but the ETag is computed
  // from the listed parts alone.
  auto done = adapter_->CompleteMultiPartUpload(ctx_, obj, id, {{{"\"" + p1->ETag + "\"", 1, {}, 4}}});
  ASSERT_TRUE(done) << done.error().Message();
  std::string digest;
  // The combined ETag hashes the raw digest bytes, not their hex text, so the part's ETag is
  // decoded first. The "-1" after it is the number of parts listed.
  ASSERT_FALSE(HexDecode(p1->ETag, digest));
  EXPECT_EQ(done->ETag, Md5Hex(digest) + "-1");
  EXPECT_EQ(done->ContentLength, 7);
  EXPECT_EQ(ReadFile(fs::path(root_) / "ns" / "obj"), "one-two");
  EXPECT_EQ(Tree(fs::path(root_) / "ns"), (std::set<std::string>{"obj", id + "-report"}));
}

TEST_F(LocalAdapterTest, FailedAssemblyLeavesNoObjectAndKeepsTheParts) {
  auto obj = Obj("local://ns", "obj");
  auto upload = adapter_->CreateMultiPartUpload(ctx_, obj, {});
  ASSERT_TRUE(upload);
  const std::string id = upload->UploadID;
  StringReader r1("one");
  ASSERT_TRUE(adapter_->UploadPart(ctx_, obj, 3, r1, id, 1));
  // A directory under the name of part 2 makes assembly fail after part 1 has been found, and it
  // works for the superuser too, unlike removing read permission.
  fs::create_directories(fs::path(root_) / "ns" / (id + "-00002"));  // unreadable as a part

  auto done = adapter_->CompleteMultiPartUpload(ctx_, obj, id, {});
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().Message().starts_with("multipart upload unite for " + id + ": ")) << done.error().Message();
  EXPECT_FALSE(fs::exists(fs::path(root_) / "ns" / "obj"));
  // Parts survive a failed completion, so the data already uploaded is not lost along with the
  // attempt.
  EXPECT_TRUE(fs::exists(fs::path(root_) / "ns" / (id + "-00001")));
}

TEST_F(LocalAdapterTest, DescriptionsAndUnsupportedOperations) {
  EXPECT_EQ(adapter_->BlockstoreType(), "local");
  auto meta = adapter_->BlockstoreMetadata(ctx_);
  ASSERT_TRUE(meta);
  EXPECT_TRUE(meta->IsProductionSafe);
  auto info = adapter_->GetStorageNamespaceInfo("");
  EXPECT_EQ(info.DefaultNamespacePrefix, "local://");
  EXPECT_EQ(info.ValidityRegex, "^local://");
  EXPECT_FALSE(info.PreSignSupport);
  // Import support is reported as on because SetUp enabled it when building the adapter.
  EXPECT_TRUE(info.ImportSupport);
  auto presigned = adapter_->GetPreSignedURL(ctx_, Obj("local://ns", "x"), PreSignModeRead, "");
  ASSERT_FALSE(presigned);
  EXPECT_EQ(presigned.error().Message(), "local adapter presigned URL: operation not supported");
  EXPECT_TRUE(errors::Is(adapter_->ListParts(ctx_, {}, "ab", {}).error(), ErrOperationNotSupported));
  EXPECT_FALSE(adapter_->RuntimeStats());
}

TEST_F(LocalAdapterTest, IcebergURIs) {
  auto file = adapter_->ResolveIcebergURI("", "local://" + root_ + "/t");
  ASSERT_TRUE(file);
  EXPECT_EQ(*file, "file://" + root_ + "/t");
  auto s3 = adapter_->ResolveIcebergURI("", "s3://bucket/t");
  ASSERT_TRUE(s3);
  EXPECT_EQ(*s3, "s3://bucket/t");
  auto escape = adapter_->ResolveIcebergURI("", "local://" + root_ + "/../outside");
  ASSERT_FALSE(escape);
  EXPECT_TRUE(errors::Is(escape.error(), ErrBadPathTraversal));
}

// A directory counts as existing. A path below a regular file and a path below a missing directory
// both give a plain false, not an error, although the system reports them differently.
TEST_F(LocalAdapterTest, ExistsCountsDirectoriesAndMissingParents) {
  ASSERT_TRUE(PutString(Obj("local://ns", "dir/f"), "x"));
  for (auto [id, want] :
       std::vector<std::pair<std::string, bool>>{{"dir", true}, {"dir/f/below", false}, {"nodir/f", false}}) {
    auto exists = adapter_->Exists(ctx_, Obj("local://ns", id));
    ASSERT_TRUE(exists) << id << ": " << exists.error().Message();
    EXPECT_EQ(*exists, want) << id;
  }
}

// Within a walk's scope, Exists looks names up in directories it keeps open; every answer, error
// and link refusal must be the one the path from the root gives, and a directory that changes is
// seen by the next walk.
TEST_F(LocalAdapterTest, ExistsInAWalkAnswersAsAPathFromTheRootDoes) {
  ASSERT_TRUE(PutString(Obj("local://ns", "dir/f"), "x"));
  WriteFile(fs::path(root_) / "ns" / "real" / "f", "inside");
  fs::create_symlink("f", fs::path(root_) / "ns" / "dir" / "tof");
  fs::create_symlink("gone", fs::path(root_) / "ns" / "dir" / "dangling");
  fs::create_symlink(base_ / "outside" / "secret", fs::path(root_) / "ns" / "dir" / "out");
  fs::create_symlink(base_ / "outside", fs::path(root_) / "ns" / "todir");
  fs::create_symlink("real", fs::path(root_) / "ns" / "inner");
  const std::string ext = (base_ / "ext").string();
  const std::vector<std::pair<std::string, std::string>> cases{
      {"local://ns", "dir/f"},        {"local://ns", "dir"},         {"local://ns", "dir/missing"},
      {"local://ns", "nodir/f"},      {"local://ns", "dir/f/below"}, {"local://ns", "dir/tof"},
      {"local://ns", "dir/dangling"}, {"local://ns", "dir/out"},     {"local://ns", "todir/secret"},
      {"local://ns", "inner/f"},      {"", "local://" + ext + "/f"}, {"", "local://" + root_ + "/ns/dir/f"},
      {"local://ns/dir", "f"},        {"local://ns/dir", "missing"},
  };
  // Turns an answer or an error into one string, so that comparing two calls also compares their
  // error messages.
  auto text = [](const Result<bool>& r) { return r ? std::string(*r ? "present" : "missing") : r.error().Message(); };
  for (bool component_walk : {false, true}) {
    SCOPED_TRACE(component_walk ? "component walk" : "kernel resolution");
    ForceComponentWalkForTesting(component_walk);
    // The scope is made anew for each mode, so no directory opened under one way of resolving is
    // reused under the other.
    const Context walk = WithLookupScope(ctx_);
    for (int round = 0; round < 2; ++round) {  // the second round meets the directories kept open
      for (const auto& [ns, id] : cases) {
        EXPECT_EQ(text(adapter_->Exists(walk, Obj(ns, id))), text(adapter_->Exists(ctx_, Obj(ns, id))))
            << ns << " | " << id;
      }
    }
  }
  ForceComponentWalkForTesting(false);

  // More directories than a walk keeps open, asked about in turn and again.
  const Context walk = WithLookupScope(ctx_);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(PutString(Obj("local://ns", fmt::format("d{}/o", i)), "x"));
  // The second round returns to directories that may have been closed to make room for others.
  // Asking for a present and a missing name in each one exposes a lookup made in the wrong
  // directory.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 20; ++i) {
      EXPECT_EQ(text(adapter_->Exists(walk, Obj("local://ns", fmt::format("d{}/o", i)))), "present") << i;
      EXPECT_EQ(text(adapter_->Exists(walk, Obj("local://ns", fmt::format("d{}/p", i)))), "missing") << i;
    }
  }
  // A directory replaced after a walk: the next walk looks in the new one.
  fs::remove_all(fs::path(root_) / "ns" / "d0");
  // The new "d0" holds "p" where the old one held "o", so both answers flip. A lookup through a
  // handle to the removed directory would get at least one of them wrong.
  ASSERT_TRUE(PutString(Obj("local://ns", "d0/p"), "x"));
  const Context next = WithLookupScope(ctx_);
  EXPECT_EQ(text(adapter_->Exists(next, Obj("local://ns", "d0/p"))), "present");
  EXPECT_EQ(text(adapter_->Exists(next, Obj("local://ns", "d0/o"))), "missing");
}

}  // namespace
}  // namespace vexmor::block::local
