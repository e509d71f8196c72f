/*
 * Runs the Lua Glue exporter against a fake Glue service and checks what reaches the service, what
 * the script prints and which errors stop it. A test stores table descriptors with Put, passes a
 * Lua body to RunGlue, and then reads the returned HookRun together with the calls the fake
 * recorded. The fake lives as long as one test's fixture, so a second run within a test meets the
 * database and tables the first one left, while another test starts with none.
 */
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pkg/actions/lua/vexmor/catalogexport/hook_fixture.h"
#include "test/hookpeers/glue_fake.h"

namespace vexmor::actions::catalogexport_test {
namespace {

using nlohmann::json;

// The partition column "type" is also a schema field: the export must list it under PartitionKeys
// and leave it out of Columns. The field "id" covers the change from integer to int and the
// passing on of comment and parameters.
constexpr char kAnimals[] = R"(name: animals
type: hive
path: tables/animals
partition_columns: [type]
schema:
  type: struct
  fields:
    - name: id
      type: integer
      comment: the key
      parameters: {pii: "no"}
    - name: name
      type: string
      nullable: true
    - name: type
      type: string
)";

class GlueExportTest : public HookFixture {
 protected:
  GlueExportTest() { Put("_vexmor_tables/animals.yaml", kAnimals); }
  // Runs body with `glue` a client of the fake and `base` a base table input.
  HookRun RunGlue(const std::string& body, const std::string& secret = "glue-secret") {
    // Doubled braces come out of fmt as single Lua braces, and the three {} take the secret, the
    // fake's URL and the body in that order. The body is an argument, not part of the format, so
    // its own braces are written singly.
    return Run(fmt::format(R"(
local exporter = require('vexmor/catalogexport/glue_exporter')
local glue = require('aws').glue_client('AKID', '{}', 'eu-west-1', '{}')
local base = {{StorageDescriptor = {{InputFormat = 'org.apache.hadoop.hive.ql.io.SymlinkTextInputFormat',
                                    OutputFormat = 'org.apache.hadoop.hive.ql.io.HiveIgnoreKeyTextOutputFormat',
                                    SerdeInfo = {{SerializationLibrary = 'org.apache.hadoop.hive.ql.io.parquet.serde.ParquetHiveSerDe'}}}},
              Parameters = {{classification = 'parquet'}}}}
{})",
                           secret, glue_.URL(), body));
  }
  // The key id and region must match those in the Lua prelude, and the secret must match RunGlue's
  // default; a test that passes another secret gets its requests refused.
  test::hookpeers::GlueFake glue_{"AKID", "glue-secret", "eu-west-1"};
};

TEST_F(GlueExportTest, RegistersTheTableWhereTheManifestsAre) {
  // One object in the partition type=cat gives the symlink exporter a manifest to write.
  Put("tables/animals/type=cat/a.parquet", "a");
  const HookRun run = RunGlue(R"(
local r = exporter.export_glue(glue, 'db1', '_vexmor_tables/animals.yaml', base, action,
                               {create_db_input = {DatabaseInput = {Description = 'exports'}}, debug = true})
print(r.table_input.Name, base.Name, base.StorageDescriptor.Columns, base.PartitionKeys)
-- The symlink exporter, given the same base, writes under the location.
require('vexmor/catalogexport/symlink_exporter').export_s3(nil, '_vexmor_tables/animals.yaml', action,
    {writer = function(bucket, key) print('s3://' .. bucket .. '/' .. key) end})
)");
  EXPECT_EQ(run.error, "");
  EXPECT_EQ(glue_.Refused(), 0) << "every request carried a valid signature";
  EXPECT_TRUE(glue_.HasDatabase("db1"));
  // The name joins the descriptor's name, the repository, the branch and the commit with
  // underscores.
  const json input = glue_.Table("db1", "animals_repo1_main_c0ffee");
  // Compared as parsed JSON, so the order of object members does not matter, but the order of
  // columns does.
  EXPECT_EQ(input, json::parse(R"({
    "Name": "animals_repo1_main_c0ffee",
    "TableType": "EXTERNAL_TABLE",
    "Parameters": {"classification": "parquet"},
    "PartitionKeys": [{"Name": "type", "Type": "string"}],
    "StorageDescriptor": {
      "Columns": [{"Name": "id", "Type": "int", "Comment": "the key", "Parameters": {"pii": "no"}},
                  {"Name": "name", "Type": "string"}],
      "Location": "s3://bucket/ns/_vexmor/exported/main/c0ffee/animals",
      "InputFormat": "org.apache.hadoop.hive.ql.io.SymlinkTextInputFormat",
      "OutputFormat": "org.apache.hadoop.hive.ql.io.HiveIgnoreKeyTextOutputFormat",
      "SerdeInfo": {"SerializationLibrary": "org.apache.hadoop.hive.ql.io.parquet.serde.ParquetHiveSerDe"}}})"))
      << input.dump();
  const auto calls = glue_.Calls();
  // Stops the test here if a call is lacking, since the next checks index into the list.
  ASSERT_EQ(calls.size(), 2u);
  // The exporter adds Name to the caller's DatabaseInput and keeps the Description given there.
  EXPECT_EQ(calls[0], R"(CreateDatabase {"DatabaseInput":{"Description":"exports","Name":"db1"}})");
  EXPECT_TRUE(calls[1].starts_with("CreateTable ")) << calls[1];
  // Debug lines, the result, the caller's base input untouched, and no manifest outside the location.
  EXPECT_NE(run.out.find("success creating / verifying glue database\nCreating Glue Table - input:\t{"),
            std::string::npos)
      << run.out;
  // The three nil values are base.Name, base.StorageDescriptor.Columns and base.PartitionKeys,
  // read after the export had built its own input from base.
  EXPECT_NE(run.out.find("\nanimals_repo1_main_c0ffee\tnil\tnil\tnil\n"), std::string::npos) << run.out;
  // The manifest's path starts with the Location registered above, so the Glue table points at the
  // directory the symlink exporter fills.
  EXPECT_TRUE(run.out.ends_with("\ns3://bucket/ns/_vexmor/exported/main/c0ffee/animals/type=cat/symlink.txt\n"))
      << run.out;

  // The database exists now and is accepted; the table exists and is not replaced.
  const HookRun again =
      RunGlue("exporter.export_glue(glue, 'db1', '_vexmor_tables/animals.yaml', base, action, {create_db_input = {}})");
  EXPECT_NE(again.error.find("AlreadyExistsException: Table already exists."), std::string::npos) << again.error;
  // Two calls from each run: the fake records a call even when it answers that the database or
  // table already exists.
  EXPECT_EQ(glue_.Calls().size(), 4u);
}

TEST_F(GlueExportTest, ColumnsAndNames) {
  // The partition columns are listed as c, a against the schema's a, b, c, to show that
  // PartitionKeys follow partition_columns while the types are looked up in the schema.
  Put("_vexmor_tables/reordered.yaml",
      "name: r\ntype: hive\npath: t/r\npartition_columns: [c, a]\nschema:\n  fields:\n"
      "    - {name: a, type: string}\n    - {name: b, type: integer}\n    - {name: c, type: date}\n");
  Put("_vexmor_tables/flat.yaml",
      "name: flat\ntype: hive\npath: t/f\nschema:\n  fields:\n    - {name: a, type: string}\n");
  // The database is created first because these exports pass no create_db_input. The sub(1, -2)
  // drops the last character of each marshalled text, so that both lists print on one line.
  const HookRun seeded = RunGlue(R"(
glue.create_database('db')
local json = require('encoding/json')
local function keys(r) return json.marshal(r.table_input.PartitionKeys):sub(1, -2) .. ' ' ..
                              json.marshal(r.table_input.StorageDescriptor.Columns):sub(1, -2) end
print(keys(exporter.export_glue(glue, 'db', '_vexmor_tables/reordered.yaml', base, action, {table_name = 'chosen'})))
print(keys(exporter.export_glue(glue, 'db', '_vexmor_tables/flat.yaml', base, action)))
print(exporter.get_full_table_name({name = 'animals'}, {event_type = 'post-create-tag', tag_id = 'v1', repository_id = 'repo',
                                                        commit_id = '0123456789'}))
)");
  EXPECT_EQ(seeded.error, "");
  // The last line shows the name for a tag event: the tag id takes the branch's place, and the
  // commit 0123456789 is cut to its first six characters.
  EXPECT_EQ(seeded.out, R"([{"Name":"c","Type":"date"},{"Name":"a","Type":"string"}] [{"Name":"b","Type":"int"}])"
                        "\n"
                        R"([] [{"Name":"a","Type":"string"}])"
                        "\n"
                        "animals_repo_v1_012345\n");
  // A given table_name replaces the generated name whole, with no repository, branch or commit
  // added.
  EXPECT_FALSE(glue_.Table("db", "chosen").is_null());
  // An unpartitioned table must send an empty array, neither leaving the field out nor sending an
  // empty object.
  EXPECT_EQ(glue_.Table("db", "flat_repo1_main_c0ffee")["PartitionKeys"], json::array());
}

TEST_F(GlueExportTest, RefusalsBeforeAnyGlueCall) {
  Put("_vexmor_tables/delta.yaml", "name: d\ntype: delta\npath: t/d\n");
  Put("_vexmor_tables/lost.yaml",
      "name: lost\ntype: hive\npartition_columns: [nope]\nschema:\n  fields:\n    - {name: a, type: string}\n");
  // Used as a path element, this name would climb out of the export directory.
  Put("_vexmor_tables/climbs.yaml", "name: ../x\ntype: hive\nschema:\n  fields: []\n");
  Put("_vexmor_tables/noschema.yaml", "name: n\ntype: hive\n");
  const struct {
    const char* descriptor;
    const char* error;
  } cases[] = {
      {"delta", "table delta in path _vexmor_tables/delta.yaml not supported"},
      {"lost", "partition name `nope` not found in table `lost`"},
      {"climbs", "invalid table descriptor: table name \"../x\" leaves the export location"},
      {"noschema", "attempt to index field 'schema' (a nil value)"},
  };
  for (const auto& c : cases) {
    // This body goes through fmt itself, so its Lua braces are doubled here. Passing
    // create_db_input means a database call would be recorded if the exporter contacted Glue
    // before checking the descriptor.
    const HookRun run = RunGlue(fmt::format(
        "exporter.export_glue(glue, 'db', '_vexmor_tables/{}.yaml', base, action, {{create_db_input = {{}}}})",
        c.descriptor));
    EXPECT_NE(run.error.find(c.error), std::string::npos) << c.descriptor << ": " << run.error;
  }
  EXPECT_TRUE(glue_.Calls().empty());
  // Also rules out requests that arrived but were not accepted as calls.
  EXPECT_TRUE(glue_.Requests().empty());

  // A wrong secret: the fake refuses the signature and the exporter fails with Glue's answer.
  const HookRun unsigned_run = RunGlue(
      "exporter.export_glue(glue, 'db', '_vexmor_tables/animals.yaml', base, action, {create_db_input = {}})", "wrong");
  EXPECT_NE(unsigned_run.error.find("InvalidSignatureException"), std::string::npos) << unsigned_run.error;
  // One refusal, not two: the exporter stops at the first failed request and does not go on to
  // create the table.
  EXPECT_EQ(glue_.Refused(), 1);
}

}  // namespace
}  // namespace vexmor::actions::catalogexport_test
