/*
 * Covers descriptor reading, export path building and the matching of changed directories to
 * tables. The path and matching tests call plain functions with tables of cases, while the reading
 * tests go through a real client backed by a fake repository that holds small YAML files. Failures
 * are checked by error identity, message text or both, because the messages name the table, file
 * and status that went wrong.
 */
#include "pkg/actions/lua/vexmor/catalogexport/deltaexport/descriptor.h"

#include <gtest/gtest.h>

#include "pkg/actions/lua/vexmor/catalogexport/deltaexport/changed_tables.h"
#include "pkg/actions/lua/vexmor/catalogexport/deltaexport/errors.h"
#include "pkg/actions/lua/vexmor/catalogexport/deltaexport/fake_repo_test_util.h"

namespace vexmor::actions::lua::vexmor::catalogexport::deltaexport::descriptor_test {
namespace {

TEST(DescriptorTest, ExportBasePath) {
  struct Case {
    const char* ns;
    const char* commit;
    const char* ref;
    const char* schema;
    const char* name;
    const char* want;  // "" when refused
  };
  // The refused cases leave by different routes. With ref main, the name "../../x" cleans to
  // "_vexmor/exported/x", outside main/abcdef; the schema "../.." reaches the same place in two
  // joins. The ref "../../.." and the commit ".." already fail on the directory, before schema or
  // name is looked at.
  const Case cases[] = {
      {"s3://bucket/prefix/", "0123abcdef", "main", "sales", "orders",
       "s3://bucket/prefix/_vexmor/exported/main/0123ab/sales/orders"},
      {"s3://bucket/prefix//", "0123abcdef", "main", "", "orders",
       "s3://bucket/prefix/_vexmor/exported/main/0123ab/orders"},
      {"s3://b", "abcd", "v1", "", "orders", "s3://b/_vexmor/exported/v1/abcd/orders"},
      {"s3://b", "abcdef12", "feature/x", "", "a/b", "s3://b/_vexmor/exported/feature/x/abcdef/a/b"},
      {"s3://b", "abcdef12", "main", "s/../t", "n", "s3://b/_vexmor/exported/main/abcdef/t/n"},
      {"s3://b", "abcdef12", "main", "", "../../x", ""},
      {"s3://b", "abcdef12", "main", "../..", "x", ""},
      {"s3://b", "abcdef12", "main", "", "..", ""},
      {"s3://b", "abcdef12", "main", "", ".", ""},
      {"s3://b", "abcdef12", "main", "", "/etc", ""},
      {"s3://b", "abcdef12", "main", "/s", "n", ""},
      {"s3://b", "abcdef12", "../../..", "", "n", ""},
      {"s3://b", "..", "main", "", "n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} {}", c.ref, c.schema, c.name));
    auto got = exportBasePath(c.ns, c.commit, c.ref, c.schema, c.name);
    if (*c.want == '\0') {
      ASSERT_FALSE(got) << *got;
      EXPECT_TRUE(errors::Is(got.error(), ErrInvalidTableDescriptor));
      // The refusal must name the table even when the ref, commit or schema is at fault.
      EXPECT_NE(got.error().Message().find(c.name), std::string::npos) << got.error().Message();
    } else {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    }
  }
  // An export path is fed back in to show that it splits into the bucket and a key without a
  // leading slash.
  auto location = parseStorageURI("s3://bucket/prefix/_vexmor/exported/main/0123ab/sales/orders");
  ASSERT_TRUE(location);
  EXPECT_EQ(location->bucket, "bucket");
  EXPECT_EQ(location->key_prefix, "prefix/_vexmor/exported/main/0123ab/sales/orders");
  // An http address is accepted like any other, the port stays with the bucket and the escaped
  // space is decoded.
  location = parseStorageURI("http://127.0.0.1:9000/b/a%20b");
  EXPECT_EQ(location->bucket, "127.0.0.1:9000");
  EXPECT_EQ(location->key_prefix, "b/a b");
  EXPECT_FALSE(parseStorageURI("s3://b/%zz"));
}

TEST(DescriptorTest, ReadTableDescriptor) {
  test_util::FakeRepo repo;
  // The number 7 must come out as the text "7", and the unknown key with a list value must not
  // disturb the parse.
  repo.Put("_vexmor_tables/orders.yaml", "name: orders\npath: tables/orders\nschema: 7\nother: [1, 2]\n");
  // The next three files fail for different reasons: a list at the top level, a bracket that is
  // never closed, and a mapping where a string is expected.
  repo.Put("_vexmor_tables/list.yaml", "- a\n");
  repo.Put("_vexmor_tables/bad.yaml", "name: [x\n");
  repo.Put("_vexmor_tables/nested.yaml", "name: {a: b}\n");
  auto client = repo.Client();
  // All six combinations of directory and name must reach the same object, whichever slashes or
  // suffix they carry.
  for (const char* dir : {"_vexmor_tables", "/_vexmor_tables", "_vexmor_tables/"}) {
    for (const char* name : {"orders", "orders.yaml"}) {
      auto got = readTableDescriptor(client, "repo", "c1", dir, name);
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(got->Name, "orders");
      EXPECT_EQ(got->Path, "tables/orders");
      EXPECT_EQ(got->Schema, "7");
    }
  }
  // The last combination has a directory ending in a slash, and the request still holds a single
  // one.
  EXPECT_NE(repo.targets.back().find("path=_vexmor_tables%2Forders.yaml"), std::string::npos) << repo.targets.back();

  struct Case {
    const char* name;
    const char* error;
  };
  const Case failures[] = {
      {"missing", "read descriptor _vexmor_tables/missing.yaml: status 404, error: <nil>"},
      {"list", "parse descriptor _vexmor_tables/list.yaml: "},
      {"bad", "parse descriptor _vexmor_tables/bad.yaml: "},
      {"nested", "parse descriptor _vexmor_tables/nested.yaml: "},
  };
  for (const auto& c : failures) {
    auto got = readTableDescriptor(client, "repo", "c1", "_vexmor_tables", c.name);
    ASSERT_FALSE(got) << c.name;
    // Only the start is compared, since the YAML cases go on with the parser's own text.
    EXPECT_TRUE(got.error().Message().starts_with(c.error)) << got.error().Message();
  }
  // A client without a handler gets no answer at all, which the message reports as status 0
  // followed by the cause.
  auto no_server = vexmorClient(context::Background(), nullptr, nullptr);
  auto got = readTableDescriptor(no_server, "repo", "c1", "d", "x");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Message().starts_with("read descriptor d/x.yaml: status 0, error: "))
      << got.error().Message();
}

TEST(ChangedTablesTest, MatchTablesToDirs) {
  const tablePaths paths{{"orders", "tables/orders"},
                         {"slash", "/tables/orders"},
                         {"trail", "tables/orders/"},
                         {"deep", "tables/deep"},
                         {"none", "tables/none"}};
  // orders_v2 and orders-x merely begin with the same letters as tables/orders and must not count
  // as being below it, while tables/deep/a/b does lie below tables/deep.
  const std::set<std::string, std::less<>> dirs{"tables/orders_v2", "tables/orders-x", "tables/orders",
                                                "tables/deep/a/b"};
  // Input order and repeats are kept, so orders appears twice. The slash and trail tables drop out
  // because their paths are compared as written, with the extra slash.
  EXPECT_EQ(matchTablesToDirs({"none", "orders", "slash", "trail", "deep", "orders", "unknown"}, paths, dirs),
            (std::vector<std::string>{"orders", "deep", "orders"}));
  EXPECT_EQ(matchTablesToDirs({"orders"}, paths, {"tables/orders_v2"}), std::vector<std::string>{});
  EXPECT_EQ(parentDir("a/b/c.parquet"), "a/b");
  // A file at the top has "." as its parent, not an empty string.
  EXPECT_EQ(parentDir("c.parquet"), ".");
  // After the last slash comes an empty name, so the parent is all that precedes it, cleaned.
  EXPECT_EQ(parentDir("a//b/"), "a/b");
}

TEST(ChangedTablesTest, ThroughTheClient) {
  test_util::FakeRepo repo;
  repo.Put("defs/orders.yaml", "path: tables/orders\n");
  repo.Put("defs/empty.yaml", "name: e\n");
  auto client = repo.Client();
  // Naming a table twice is allowed and ends in one entry of the map.
  auto paths = fetchTablePaths(client, "repo", "c1", "defs", {"orders", "orders"});
  ASSERT_TRUE(paths) << paths.error().Message();
  EXPECT_EQ(paths->at("orders"), "tables/orders");
  // This descriptor parses well but has no path; the refusal comes from fetchTablePaths, not from
  // the reader.
  auto empty = fetchTablePaths(client, "repo", "c1", "defs", {"orders", "empty"});
  ASSERT_FALSE(empty);
  EXPECT_TRUE(errors::Is(empty.error(), ErrInvalidTableDescriptor));
  EXPECT_EQ(empty.error().Message(), "invalid table descriptor: empty at c1 empty path");
  auto missing = fetchTablePaths(client, "repo", "c1", "defs", {"nope"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "read descriptor nope at c1: read descriptor defs/nope.yaml: status 404, error: <nil>");
}

}  // namespace
}  // namespace vexmor::actions::lua::vexmor::catalogexport::deltaexport::descriptor_test
