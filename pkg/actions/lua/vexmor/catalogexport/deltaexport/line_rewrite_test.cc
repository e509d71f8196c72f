#include "pkg/actions/lua/vexmor/catalogexport/deltaexport/line_rewrite.h"

#include <gtest/gtest.h>

#include "pkg/actions/lua/vexmor/catalogexport/deltaexport/errors.h"
#include "pkg/actions/lua/vexmor/catalogexport/deltaexport/stat_test_util.h"

namespace vexmor::actions::lua::vexmor::catalogexport::deltaexport::line_rewrite_test {
namespace {

// f_ is initialized from stat_, and members are initialized in the order of their declaration, so
// stat_ has to stay first.
class LineRewriteTest : public ::testing::Test {
 protected:
  test_util::FakeStat stat_{{"/t/a.parquet", "/t/p=1/b.parquet", "/t/dv.bin"}, {{"/t/err.parquet", 500}}};
  statPhysicalAddress f_ = stat_.Func();
};

// Each case either names its exact output or leaves want empty, which stands for "the same bytes
// as in". The kept cases carry odd spaces or a trailing "\r" on purpose: a needless decode and
// encode would lose them and fail the comparison.
TEST_F(LineRewriteTest, LinesAreRewrittenOrKeptByteForByte) {
  const struct {
    std::string in;
    std::string want;  // == in when kept
  } cases[] = {
      // Lines that name no data file are kept as they are, white space, key order and "<" included.
      {R"({"commitInfo": {"b":1, "a":"<x>"}})", ""},
      {R"({"protocol":{"minReaderVersion":3,"minWriterVersion":7}} )", ""},
      {R"({"txn":{"appId":"x","version":3}})", ""},
      {R"({"domainMetadata":{"domain":"d","configuration":"{}","removed":false}})", ""},
      {R"({"sidecar":{"path":"s.parquet","sizeInBytes":1}})", ""},
      {"{}", ""},
      {R"({"add":null})", ""},
      {R"({"add":{"size":1}})", ""},
      {R"({"add":{"path":null}})", ""},
      // Only the first key counts.
      {R"({"x":1,"add":{"path":"a.parquet"}})", ""},
      // A missing data file of a "remove" or "cdc" keeps the relative path.
      {R"({"remove":{ "path":"gone.parquet","deletionTimestamp":1}})", ""},
      {R"({"cdc":{"path":"gone.parquet"}})", ""},
      {"{\"remove\":{\"path\":\"gone\"}}\r", ""},
      // An "add": keys sorted, compacted, the path replaced, everything else as it was.
      {R"({"add": {"path":"a.parquet", "stats":"{\"minValues\":{\"s\":\"<\"}}", "size":10, "modificationTime":1700000000000}, "z":[1, 2]})",
       R"({"add":{"modificationTime":1700000000000,"path":"s3://b/t/a.parquet","size":10,"stats":"{\"minValues\":{\"s\":\"\u003c\"}}"},"z":[1,2]})"},
      {R"({"remove":{"Path":"p%3D1/b.parquet","deletionVector":null}})",
       R"({"remove":{"Path":"s3://b/t/p=1/b.parquet","deletionVector":null}})"},
      {R"({"add":{"path":"a.parquet","deletionVector":{"storageType":"p","pathOrInlineDv":"dv.bin","offset":1}}})",
       R"({"add":{"deletionVector":{"offset":1,"pathOrInlineDv":"s3://b/t/dv.bin","storageType":"p"},"path":"s3://b/t/a.parquet"}})"},
  };
  for (const auto& c : cases) {
    // The empty braces are an empty pathTransformer, so the resolved addresses appear as they are.
    auto got = RewriteJSONLine(c.in, "t", f_, {});
    ASSERT_TRUE(got) << c.in << ": " << got.error().Message();
    EXPECT_EQ(got->line, c.want.empty() ? c.in : c.want);
    // No case starts with "metaData", so none may report metadata.
    EXPECT_EQ(got->metadata, "");
  }
  // The two outputs differ on purpose: the line keeps its spaces, while the metadata is the
  // decoded value and has lost the space before "format".
  auto meta = RewriteJSONLine(R"({"metaData": {"id":"x", "format":{}} })", "t", f_, {});
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->line, R"({"metaData": {"id":"x", "format":{}} })");
  EXPECT_EQ(meta->metadata, R"({"id":"x","format":{}})");
}

// Covers failures at each stage: finding the first key, decoding the line, decoding the action and
// its path, and resolving the data file or the vector. "gone.parquet" fails here under "add"
// though the same name is tolerated under "remove", and "err.parquet" shows that a "remove"
// tolerates a missing file but not a status of 500.
TEST_F(LineRewriteTest, Failures) {
  const struct {
    const char* in;
    // The base error that errors::Is must find among the causes; message is the full text with its
    // prefixes.
    const Error* base;
    const char* message;
  } cases[] = {
      {"[1]", &ErrJSONLineNotObject, "json line must be an object"},
      {"{1:2}", &ErrJSONKeyNotString, "json object key must be a string"},
      {R"({"add":{"path":"a.parquet"} x)", &ErrJSONSyntax, "invalid character 'x' after object key:value pair"},
      {R"({"add":{"path":"gone.parquet"}})", &ErrResolvePath, "resolve path: add path \"/t/gone.parquet\": 404"},
      {R"({"remove":{"path":"err.parquet"}})", &ErrUnexpectedStatus,
       "unexpected status: remove path \"/t/err.parquet\": status 500"},
      {R"({"add":{"path":"../x"}})", &ErrInvalidTableRelativePath, "invalid table-relative path: \"../x\""},
      {R"({"add":[1]})", &ErrJSONType, "decode add: json: cannot unmarshal array into a value of type object"},
      {R"({"add":{"path":7}})", &ErrJSONType,
       "decode add.path: json: cannot unmarshal number into a value of type string"},
      // A missing vector file fails even inside a "remove".
      {R"({"remove":{"path":"a.parquet","deletionVector":{"storageType":"p","pathOrInlineDv":"no.bin"}}})",
       &ErrResolvePath, "resolve path: deletion vector path \"/t/no.bin\": 404"},
  };
  for (const auto& c : cases) {
    auto got = RewriteJSONLine(c.in, "t", f_, {});
    ASSERT_FALSE(got) << c.in;
    EXPECT_TRUE(errors::Is(got.error(), *c.base)) << c.in;
    EXPECT_EQ(got.error().Message(), c.message);
  }
}

TEST_F(LineRewriteTest, TransformerAppliesToDataFilesAndVectors) {
  const pathTransformer t = [](std::string_view s) { return "x:" + std::string(s); };
  auto got = RewriteJSONLine(
      R"({"add":{"path":"a.parquet","deletionVector":{"storageType":"p","pathOrInlineDv":"dv.bin"}}})", "t", f_, t);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(
      got->line,
      R"({"add":{"deletionVector":{"pathOrInlineDv":"x:s3://b/t/dv.bin","storageType":"p"},"path":"x:s3://b/t/a.parquet"}})");
}

TEST_F(LineRewriteTest, WholeLogs) {
  // The input has a blank line, a "\r\n" ending and a final "\n". The blank line and the final
  // "\n" disappear, while the "\r" stays because it belongs to its line.
  auto got = rewriteJSONLog(
      "{\"metaData\":{\"id\":1}}\n\n{\"add\":{\"path\":\"a.parquet\"}}\n"
      "{\"metaData\":{\"id\":2}}\r\n{\"commitInfo\":{}}\n",
      "t", f_, {});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->content,
            "{\"metaData\":{\"id\":1}}\n{\"add\":{\"path\":\"s3://b/t/a.parquet\"}}\n{\"metaData\":{\"id\":2}}\r\n"
            "{\"commitInfo\":{}}");
  // The second "metaData" replaces the first, and the "\r" after its line is not part of the
  // value.
  EXPECT_EQ(got->metadata, R"({"id":2})");
  EXPECT_EQ(rewriteJSONLog("", "t", f_, {})->content, "");

  // The first line is fine and the second is not: the result is an error, with no partial log.
  auto failed = rewriteJSONLog("{}\n{\"add\":{\"path\":\"gone\"}}", "t", f_, {});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(errors::Is(failed.error(), ErrResolvePath));
}

TEST_F(LineRewriteTest, SidecarSizes) {
  // Only s1.parquet has a size, so the s2.parquet line below shows what happens to a sidecar that
  // was not rewritten.
  const sidecarSizes sizes{{"s1.parquet", 1234}};
  // The first line has no size and gains one in sorted position, the second is kept with its 9,
  // and the third has its 9 replaced by 1234 under the key "SizeInBytes" as spelled there.
  auto got = rewriteJSONLog(R"({"sidecar":{"path":"s1.parquet","modificationTime":5}}
{"sidecar":{"path":"s2.parquet","sizeInBytes":9}}
{"sidecar":{"Path":"s1.parquet","SizeInBytes":9}})",
                            "t", f_, {}, sizes);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->content, R"({"sidecar":{"modificationTime":5,"path":"s1.parquet","sizeInBytes":1234}}
{"sidecar":{"path":"s2.parquet","sizeInBytes":9}}
{"sidecar":{"Path":"s1.parquet","SizeInBytes":1234}})");

  // The missing path is noticed only because sizes is not empty.
  auto no_path = rewriteJSONLog(R"({"sidecar":{"sizeInBytes":9}})", "t", f_, {}, sizes);
  ASSERT_FALSE(no_path);
  EXPECT_TRUE(errors::Is(no_path.error(), ErrInvalidSidecarAction));
  EXPECT_EQ(no_path.error().Message(), "invalid sidecar action: missing path");

  EXPECT_EQ(*sidecarNameFromLine(R"({"add":{}})"), "");
  EXPECT_EQ(*sidecarNameFromLine(R"({"SIDECAR":{"path":"x"}})"), "x");
  EXPECT_EQ(*sidecarNameFromAction(R"({"path":null})"), "");
  // Without a path there is no name to look up, so the action comes back with its spaces, not as
  // an error.
  EXPECT_EQ(*patchSidecarAction(R"({ "sizeInBytes":1 })", sizes), R"({ "sizeInBytes":1 })");
}

}  // namespace
}  // namespace vexmor::actions::lua::vexmor::catalogexport::deltaexport::line_rewrite_test
