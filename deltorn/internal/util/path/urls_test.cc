/*
 * Table-driven tests for bucket URLs, relative and canonical data file paths, and lexical Rel.
 * Text flattens a Result into one string, so a table can list expected values and expected errors
 * side by side. The bucket tests depend on the process environment, which ScopedEnv changes for
 * the length of a scope.
 */
#include <cstdlib>

#include <gtest/gtest.h>

#include "deltorn/internal/util/path/path.h"

namespace deltorn::internal::util::path {
namespace {

// The "error: " prefix keeps a failure from matching an expected value that happens to have the
// same text.
std::string Text(const vexmor::Result<std::string>& r) { return r ? *r : "error: " + r.error().Message(); }

// Sets a variable, replacing any current value, until the end of the scope. The destructor removes
// the variable and does not bring back an earlier value. Only the name's pointer is kept, so the
// name must outlive the object, as a string literal does.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) { setenv(name, value, 1); }
  ~ScopedEnv() { unsetenv(name_); }

 private:
  const char* name_;
};

TEST(BlobURLTest, Converts) {
  // The "s3" rows expect no extra parameters, so they hold only while the three AWS variables read
  // by ConvertToBlobURL are unset.
  struct Case {
    const char* path;
    std::string want;
  } cases[] = {
      {"gs://b/t/_delta_log/", "gs://b?prefix=t/_delta_log/"},
      {"azblob://c/t/_delta_log/", "azblob://c?prefix=t/_delta_log/"},
      {"s3://b", "s3://b"},  // no path: no prefix
      {"s3://b/", "s3://b?prefix="},
      {"vexmor://repo1/main/tables/t1/_delta_log/", "vexmor://repo1?prefix=main/tables/t1/_delta_log/"},
      {"file:///data/t/_delta_log/", "file:///data/t/_delta_log/?create_dir=true&metadata=skip"},
      {"gs://b/t/?x=1", "error: path url cannot have query parameters!"},
      {"file:///d?x=1", "error: path url cannot have query parameters!"},
  };
  for (const auto& c : cases) EXPECT_EQ(Text(ConvertToBlobURL(c.path)), c.want) << c.path;
}

TEST(BlobURLTest, S3TakesEndpointSettingsFromTheEnvironment) {
  ScopedEnv endpoint("AWS_ENDPOINT_URL", "http://127.0.0.1:9000");
  ScopedEnv path_style("AWS_S3_FORCE_PATH_STYLE", "true");
  // Parameters come out in ascending key order, which places "prefix" between "endpoint" and
  // "s3ForcePathStyle".
  EXPECT_EQ(Text(ConvertToBlobURL("s3://b/t/_delta_log/")),
            "s3://b?endpoint=http://127.0.0.1:9000&prefix=t/_delta_log/&s3ForcePathStyle=true");
  // Other schemes never read them.
  EXPECT_EQ(Text(ConvertToBlobURL("gs://b/t/")), "gs://b?prefix=t/");
  // Declared this late so that the expectations above run without the variable; all three settings
  // then last until the test ends.
  ScopedEnv empty("AWS_DISABLE_SSL", "");  // set but empty still counts
  EXPECT_EQ(Text(ConvertToBlobURL("s3://b")),
            "s3://b?disableSSL=&endpoint=http://127.0.0.1:9000&s3ForcePathStyle=true");
}

TEST(TablePathsTest, RelativeAndCanonical) {
  // The first two rows share a base: a file beside the log directory stays an absolute URL, one
  // inside it shrinks to its name. The "s3" row shows that even an absolute path passes through
  // unchanged.
  struct Case {
    const char* base;
    const char* path;
    std::string want;
  } rel[] = {
      {"file:///data/t/_delta_log/", "/data/t/part-0.parquet", "file:///data/t/part-0.parquet"},
      {"file:///data/t/_delta_log/", "/data/t/_delta_log/x", "x"},
      {"file:///data/t/_delta_log/", "file:///data/t/_delta_log/x", "x"},
      {"/data/t/", "/data/t/p=1/f.parquet", "p=1/f.parquet"},
      {"/data/t/", "part-0.parquet", "part-0.parquet"},
      {"s3://b/t/", "/anything", "/anything"},
      {"vexmor://repo/main/t/", "x", "error: unsupported scheme vexmor"},
      {"relative/base", "x", "error: unsupported scheme "},
  };
  for (const auto& c : rel) EXPECT_EQ(Text(Relative(c.base, c.path)), c.want) << c.base << " " << c.path;

  // The "s3" row repeats a path that the "file" store rewrites, showing that the store type
  // decides. In the "hdfs" row the wrapped messages read from the outermost to the innermost.
  struct Canon {
    const char* path;
    const char* store;
    std::string want;
  } canon[] = {
      {"data/part-0.parquet", "file", "data/part-0.parquet"},
      {"/data/p.parquet", "file", "file:///data/p.parquet"},
      {"file:/data/x", "file", "file:///data/x"},
      {"file:///data/x", "file", "file:///data/x"},
      {"/data/p.parquet", "s3", "/data/p.parquet"},
      {"x", "hdfs", "error: hdfs: unsupported schema to canonicalize: illegal argument"},
  };
  for (const auto& c : canon) EXPECT_EQ(Text(Canonicalize(c.path, c.store)), c.want) << c.path;
}

TEST(TablePathsTest, LexicalRel) {
  // Both sides are cleaned before comparison, so a trailing slash has no effect and "a/c/../d"
  // counts as "a/d", which is "../d" from "a/b". The last two rows fail for different reasons:
  // absolute against relative, and a base that starts above the common directory.
  struct Case {
    const char* base;
    const char* target;
    std::string want;
  } cases[] = {
      {"/a/b", "/a/b/c", "c"},
      {"/a/b/", "/a/c", "../c"},
      {"/a/b", "/a/b", "."},
      {"a/b", "a/c/../d", "../d"},
      {"/a", "b", "error: Rel: can't make b relative to /a"},
      {"../x", "y", "error: Rel: can't make y relative to ../x"},
  };
  for (const auto& c : cases) EXPECT_EQ(Text(Rel(c.base, c.target)), c.want) << c.base << " " << c.target;
}

}  // namespace
}  // namespace deltorn::internal::util::path
