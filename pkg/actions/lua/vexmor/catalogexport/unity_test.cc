/*
 * Registers exported Delta tables in a Unity catalog, with a fake workspace that records its calls
 * and keeps the schemas and tables made through it. The scripts hand register_tables the event,
 * the descriptor directory and a details table that maps descriptors to exported paths. The
 * exporter reads each descriptor from the fake repository, creates the schema named after the
 * branch and then the table. The tests compare both the returned statuses and what the workspace
 * holds or was asked.
 */
#include <fmt/format.h>

#include "pkg/actions/lua/vexmor/catalogexport/hook_fixture.h"
#include "test/hookpeers/unity_fake.h"

namespace vexmor::actions::catalogexport_test {
namespace {

using Tables = std::map<std::string, test::hookpeers::UnityFake::Table>;

// Joins two fakes: the repository of the base class supplies the descriptors, and unity_ plays the
// workspace.
class UnityExportTest : public HookFixture {
 protected:
  UnityExportTest() {
    Put("_vexmor_tables/orders.yaml", "name: orders\ntype: delta\npath: tables/orders\ncatalog: lake\n");
    Put("_vexmor_tables/sales-eu.yaml", "name: sales-eu\ntype: delta\npath: tables/sales\ncatalog: lake\n");
  }
  // Runs body with `unity` the exporter module and `db` a client of the fake.
  HookRun RunUnity(const std::string& body, const std::string& token = "dapi-token") {
    // The body is passed as an argument, so its Lua braces need no doubling.
    return Run(
        fmt::format("local unity = require('vexmor/catalogexport/unity_exporter') "
                    "local db = require('databricks').client('{}', '{}') {}",
                    unity_.URL(), token, body));
  }
  // The token has to equal RunUnity's default and wh-1 the warehouse named in the scripts. The
  // catalog lake is the one both descriptors use.
  test::hookpeers::UnityFake unity_{"dapi-token", "wh-1", {"lake"}};
};

TEST_F(UnityExportTest, TablesShareTheBranchSchema) {
  // A details key may carry the .yaml ending or not, and the result uses the key as given. The
  // keys are sorted because pairs has no fixed order. With no details the client may be nil, since
  // nothing is sent.
  const HookRun run = RunUnity(R"(
local details = {
  orders = {path = 's3://bucket/ns/_vexmor/exported/main/c0ffee/orders', metadata = {description = "it's the orders"}},
  ['sales-eu.yaml'] = {path = 's3://bucket/ns/_vexmor/exported/main/c0ffee/sales-eu', metadata = {}},
}
local result = unity.register_tables(action, '_vexmor_tables', details, db, 'wh-1')
local keys = {}
for k, v in pairs(result) do keys[#keys + 1] = k .. '=' .. v end
table.sort(keys)
print(table.concat(keys, ' '))
print(next(unity.register_tables(action, '_vexmor_tables', {}, nil, 'wh-1')))
)");
  EXPECT_EQ(run.error, "");
  EXPECT_EQ(run.out, "orders=SUCCEEDED sales-eu.yaml=SUCCEEDED\nnil\n");
  EXPECT_EQ(unity_.Refused(), 0) << "every request carried the token";
  EXPECT_EQ(unity_.Schemas(), (std::set<std::string>{"lake.main"}));
  const Tables tables = unity_.Tables();
  ASSERT_EQ(tables.size(), 2u);
  EXPECT_EQ(tables.at("lake.main.orders").location, "s3://bucket/ns/_vexmor/exported/main/c0ffee/orders");
  // The apostrophe has to survive the trip into the catalog, where a carelessly quoted statement
  // would break on it.
  EXPECT_EQ(tables.at("lake.main.orders").comment, "it's the orders");
  // The table sales-eu is registered as sales_eu, with the hyphen replaced, while its location
  // keeps the hyphen.
  EXPECT_EQ(tables.at("lake.main.sales_eu").location, "s3://bucket/ns/_vexmor/exported/main/c0ffee/sales-eu");
  // The second table finds the schema that the first one made.
  const auto calls = unity_.Calls();
  // The creation is attempted for each table, hence two POSTs. One GET follows, for the attempt
  // that met an existing schema.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "POST /api/2.1/unity-catalog/schemas"), 2);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "GET /api/2.1/unity-catalog/schemas/lake.main"), 1);
}

TEST_F(UnityExportTest, Refusals) {
  Put("_vexmor_tables/hive.yaml", "name: h\ntype: hive\ncatalog: lake\n");
  Put("_vexmor_tables/nocatalog.yaml", "name: n\ntype: delta\n");
  Put("_vexmor_tables/noname.yaml", "type: delta\ncatalog: lake\n");
  Put("_vexmor_tables/elsewhere.yaml", "name: e\ntype: delta\ncatalog: other\n");
  // The descriptor field is the file name; the hive message ends in h, the name inside the yaml.
  const struct {
    const char* descriptor;
    const char* error;
  } cases[] = {
      {"hive", "unity exporter supports only table descriptors of type 'delta'. registration failed for table h"},
      {"nocatalog", "catalog name is required to proceed with unity catalog export"},
      {"noname", "table name is required to proceed with unity catalog export"},
      {"missing", "could not fetch data file: HTTP 404 path: _vexmor_tables/missing.yaml"},
      {"elsewhere", "failed creating schema \"main\": Catalog 'other' does not exist."},
  };
  for (const auto& c : cases) {
    const HookRun run = RunUnity(
        fmt::format("unity.register_tables(action, '_vexmor_tables', {{['{}'] = {{path = 's3://b/t'}}}}, db, 'wh-1')",
                    c.descriptor));
    EXPECT_NE(run.error.find(c.error), std::string::npos) << c.descriptor << ": " << run.error;
  }
  // The details are empty, so the error shows that the commit id is checked even when there is
  // nothing to register.
  const HookRun no_commit =
      RunUnity("unity.register_tables({repository_id = 'repo1'}, '_vexmor_tables', {}, db, 'wh-1')");
  EXPECT_NE(no_commit.error.find("missing commit id"), std::string::npos) << no_commit.error;
  EXPECT_TRUE(unity_.Calls().size() == 1u) << "only the unknown catalog reached the workspace";

  // A tag event has no branch to name the schema after.
  event_.record.EventType = "post-create-tag";
  // The record feeds the action of later runs too, so this change lasts for the rest of the test.
  event_.record.BranchID = "";
  event_.record.TagID = "v1";
  const HookRun tag =
      RunUnity("unity.register_tables(action, '_vexmor_tables', {orders = {path = 's3://b/t'}}, db, 'wh-1')");
  EXPECT_NE(tag.error.find("bad argument #1 to 'create_schema'"), std::string::npos) << tag.error;

  // Passes its own action table, because the event no longer has a branch and would fail before
  // sending the token.
  const HookRun bad_token = RunUnity(
      "unity.register_tables({commit_id = 'c0ffee', repository_id = 'repo1', branch_id = 'main'}, '_vexmor_tables', "
      "{orders = {path = 's3://b/t'}}, db, 'wh-1')",
      "stolen");
  EXPECT_NE(bad_token.error.find("Invalid access token."), std::string::npos) << bad_token.error;
  // One refused request means that the export stopped at the first one.
  EXPECT_EQ(unity_.Refused(), 1);
}

}  // namespace
}  // namespace vexmor::actions::catalogexport_test
