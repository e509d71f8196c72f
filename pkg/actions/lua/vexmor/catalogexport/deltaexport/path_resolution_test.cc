/*
 * Tests path confinement, address lookup and deletion vector rewriting, from the single helpers up
 * to whole descriptors. Most tests put a fake stat function behind the resolver; one runs the real
 * stat function through a client on a fake repository to check the request it sends. Failures are
 * checked by error kind and mostly by exact message too, so rewording a message in the resolver
 * breaks these tests.
 */
#include "pkg/actions/lua/vexmor/catalogexport/deltaexport/path_resolution.h"

#include <gtest/gtest.h>

#include "pkg/actions/lua/vexmor/catalogexport/deltaexport/errors.h"
#include "pkg/actions/lua/vexmor/catalogexport/deltaexport/fake_repo_test_util.h"
#include "pkg/actions/lua/vexmor/catalogexport/deltaexport/stat_test_util.h"

namespace vexmor::actions::lua::vexmor::catalogexport::deltaexport::path_resolution_test {
namespace {

// Each row gives either the cleaned repository path or the exact refusal. The encoded rows show
// that the checks run on the decoded path, since the messages quote "/x" and "../y" rather than
// the percent-encoded input.
TEST(PathResolutionTest, RelativePathsStayInTheTable) {
  const struct {
    const char* table;
    const char* rel;
    const char* want;  // null: refused with the message below
    const char* message;
  } cases[] = {
      {"tables/t", "date%3D2024-01-01/part-0.parquet", "/tables/t/date=2024-01-01/part-0.parquet", nullptr},
      {"/tables/t/", "a/../x", "/tables/t/x", nullptr},
      {"tables/t", "a//./b+c", "/tables/t/a/b+c", nullptr},
      {"", "x", "/x", nullptr},
      // A URI is only a name: it stays under the table.
      {"tables/t", "s3://other/x", "/tables/t/s3:/other/x", nullptr},
      {"tables/t", "../x", nullptr, "invalid table-relative path: \"../x\""},
      {"tables/t", "a/../../x", nullptr, "invalid table-relative path: \"a/../../x\""},
      {"tables/t", "/x", nullptr, "invalid table-relative path: \"/x\""},
      {"tables/t", "%2Fx", nullptr, "invalid table-relative path: \"/x\""},
      {"tables/t", "%2E%2E/y", nullptr, "invalid table-relative path: \"../y\""},
      {"tables/t", "", nullptr, "invalid table-relative path: \"\""},
      {"tables/t", ".", nullptr, "invalid table-relative path: \".\""},
      {"tables/t", "a/..", nullptr, "invalid table-relative path: \"a/..\""},
  };
  for (const auto& c : cases) {
    auto got = resolveTableRelativePath(c.table, c.rel);
    if (c.want != nullptr) {
      ASSERT_TRUE(got) << c.rel << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.rel;
    } else {
      ASSERT_FALSE(got) << c.rel;
      EXPECT_TRUE(errors::Is(got.error(), ErrInvalidTableRelativePath));
      EXPECT_EQ(got.error().Message(), c.message);
    }
  }
  // A malformed escape also fails, but with the decoder's own error: it is not reported as a path
  // leaving the table.
  auto bad_escape = resolveTableRelativePath("t", "a%zz");
  ASSERT_FALSE(bad_escape);
  EXPECT_FALSE(errors::Is(bad_escape.error(), ErrInvalidTableRelativePath));
}

TEST(PathResolutionTest, ResolveAndTransform) {
  test_util::FakeStat stat{{"/t/a"}, {{"/t/e", 500}}};
  const auto f = stat.Func();
  // Wrapping the address in a visible marker shows that the transformer received the physical
  // address, not the repository path.
  const pathTransformer upper = [](std::string_view s) { return "T(" + std::string(s) + ")"; };

  auto found = resolveAndTransformPath("a", "t", f, "add", false, upper);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->address, "T(s3://b/t/a)");
  // An empty transformer leaves the address as the stat gave it.
  EXPECT_EQ(resolveAndTransformPath("a", "t", f, "add", false, {})->address, "s3://b/t/a");

  // The same missing path is skipped or fails depending only on skip_missing.
  EXPECT_TRUE(resolveAndTransformPath("m", "t", f, "remove", true, {})->skipped);
  auto missing = resolveAndTransformPath("m", "t", f, "add", false, {});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(errors::Is(missing.error(), ErrResolvePath));
  EXPECT_EQ(missing.error().Message(), "resolve path: add path \"/t/m\": 404");
  // Other statuses fail even where a missing file would be skipped.
  auto failed = resolveAndTransformPath("e", "t", f, "cdc", true, {});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(errors::Is(failed.error(), ErrUnexpectedStatus));
  EXPECT_EQ(failed.error().Message(), "unexpected status: cdc path \"/t/e\": status 500");
}

TEST(PathResolutionTest, StatThroughTheClient) {
  test_util::FakeRepo repo;
  repo.Put("tables/t/a", "");
  // This object exists but has an empty physical address, so its stat answers 200 and must still
  // fail.
  repo.objects["tables/t/noaddr"] = {"", ""};
  repo.status_overrides["tables/t/e"] = 503;
  // The stat function keeps a reference to the client, so the client needs a name and must live to
  // the end of the test.
  const auto client = repo.Client();
  const auto stat = newStatPhysicalAddress(client, "r", "c1");
  auto ok = stat("/tables/t/a");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->address, "s3://bucket/data/tables/t/a");
  // The leading slash of the repository path is dropped for the request, and the inner slashes are
  // percent-encoded in the query.
  EXPECT_EQ(repo.targets.back(), "/api/v1/repositories/r/refs/c1/objects/stat?path=tables%2Ft%2Fa");
  // Statuses other than 200 come back as answers, not as errors.
  EXPECT_EQ(stat("/tables/t/x")->status, 404);
  EXPECT_EQ(stat("/tables/t/e")->status, 503);
  EXPECT_TRUE(errors::Is(stat("/tables/t/noaddr").error(), ErrMissingPhysicalAddress));

  EXPECT_EQ(*PhysicalAddress(R"({"physical_address":"s3://x","size_bytes":1})"), "s3://x");
  EXPECT_TRUE(errors::Is(PhysicalAddress(R"({"physical_address":""})").error(), ErrMissingPhysicalAddress));
  // A body that is not JSON gives a syntax error, kept apart from a valid answer without an
  // address.
  EXPECT_TRUE(errors::Is(PhysicalAddress("<html>").error(), ErrJSONSyntax));
}

TEST(PathResolutionTest, DeletionVectorFiles) {
  // "HelloWorld" Z85 is the bytes 86 4f d2 6f b5 59 f7 5b; four of them make a 16-byte id.
  const std::string id = "HelloWorldHelloWorld";
  // The eight bytes 864fd26f b559f75b occur twice, and the UUID hyphens cut them into groups of 8,
  // 4, 4, 4 and 12 hex digits.
  const std::string uuid = "864fd26f-b559-f75b-864f-d26fb559f75b";
  EXPECT_EQ(*deletionVectorUUIDFileName(id), "deletion_vector_" + uuid + ".bin");
  // Whatever precedes the last 20 characters becomes a directory.
  EXPECT_EQ(*deletionVectorUUIDFileName("ab" + id), "ab/deletion_vector_" + uuid + ".bin");
  // An inline vector has no file, so its data is not decoded and the name is empty.
  EXPECT_EQ(*tableRelativeFileName("i", "wi5b=000010000siXQKl0rr91000f55c8Xg0@@D72lkbi5=-{L"), "");
  EXPECT_EQ(*tableRelativeFileName("p", "dv/x.bin"), "dv/x.bin");

  // The second value is 22 characters long, so "ab" is cut off as the prefix and the message
  // quotes only the 20 characters that were decoded, starting with the bad quote mark.
  const struct {
    const char* type;
    std::string value;
    const char* message;
  } bad[] = {
      {"u", "short", "invalid deletion vector: pathOrInlineDv \"short\" shorter than 20 chars"},
      {"u", "ab\"elloWorldHelloWorld",
       R"(invalid deletion vector: decode "\"elloWorldHelloWorld": z85: invalid input byte: U+0022 '"')"},
      {"x", "p", "invalid deletion vector: unknown storageType \"x\""},
  };
  for (const auto& c : bad) {
    auto got = tableRelativeFileName(c.type, c.value);
    ASSERT_FALSE(got) << c.value;
    EXPECT_TRUE(errors::Is(got.error(), ErrInvalidDeletionVector));
    EXPECT_EQ(got.error().Message(), c.message);
  }
}

TEST(PathResolutionTest, DeletionVectorDescriptors) {
  const std::string id = "HelloWorldHelloWorld";
  // The repository path that prefix "ab" and this id resolve to in table "t"; the fake stat must
  // list it, or the first case would end in a 404.
  const std::string file = "/t/ab/deletion_vector_864fd26f-b559-f75b-864f-d26fb559f75b.bin";
  test_util::FakeStat stat{{file, "/t/dv.bin"}};
  const auto f = stat.Func();
  // The trailing "#" shows that the transformer ran on the address written into the descriptor.
  const pathTransformer mark = [](std::string_view s) { return std::string(s) + "#"; };
  // A rewritten descriptor comes back re-encoded with sorted keys, so the expected text differs
  // from the input in order as well as in values; the other fields keep their values.
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {R"({"storageType":"u","pathOrInlineDv":"ab)" + id + R"(","offset":1,"sizeInBytes":36,"cardinality":2})",
       R"({"cardinality":2,"offset":1,"pathOrInlineDv":"s3://b)" + file + R"(#","sizeInBytes":36,"storageType":"p"})"},
      // Keys keep their own letter case.
      {R"({"StorageType":"p","PATHORINLINEDV":"dv.bin"})",
       R"({"PATHORINLINEDV":"s3://b/t/dv.bin#","StorageType":"p"})"},
      // Inline vectors and descriptors without both keys stay as they are, byte for byte.
      {R"({ "storageType":"i", "pathOrInlineDv":"wi5b=000010000siXQKl0rr91000f55c8Xg0@@D72lkbi5=-{L" })",
       R"({ "storageType":"i", "pathOrInlineDv":"wi5b=000010000siXQKl0rr91000f55c8Xg0@@D72lkbi5=-{L" })"},
      {R"({ "storageType":"p" })", R"({ "storageType":"p" })"},
  };
  for (const auto& c : cases) {
    auto got = rewriteDeletionVector(c.in, "t", f, mark);
    ASSERT_TRUE(got) << c.in << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
  // A missing vector file is an error.
  auto missing = rewriteDeletionVector(R"({"storageType":"p","pathOrInlineDv":"gone.bin"})", "t", f, {});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(errors::Is(missing.error(), ErrResolvePath));
  EXPECT_EQ(missing.error().Message(), "resolve path: deletion vector path \"/t/gone.bin\": 404");
  // The climbing prefix passes through the file name step and is refused on resolving, before any
  // stat.
  auto climbing = rewriteDeletionVector(R"({"storageType":"u","pathOrInlineDv":"../../)" + id + R"("})", "t", f, {});
  ASSERT_FALSE(climbing);
  EXPECT_TRUE(errors::Is(climbing.error(), ErrInvalidTableRelativePath));
  // A storage type that is not a JSON string is a type error, not an unknown storage type.
  EXPECT_TRUE(
      errors::Is(rewriteDeletionVector(R"({"storageType":1,"pathOrInlineDv":"x"})", "t", f, {}).error(), ErrJSONType));
}

}  // namespace
}  // namespace vexmor::actions::lua::vexmor::catalogexport::deltaexport::path_resolution_test
