/*
 * Runs Lua scripts against the module, with a fake server behind its in-process client. Each test
 * puts descriptors and log files on the branch "main", commits them and passes the commit id to a
 * script. What the script printed and the error text it ended with are then compared, an empty
 * text meaning success. The order of printed lines matters, since it shows the order in which
 * tables were handled.
 */
#include "pkg/actions/lua/vexmor/catalogexport/deltaexport/module.h"

#include <fmt/format.h>

#include "pkg/actions/lua/sandbox_test_util.h"
#include "pkg/auth/context.h"
#include "test/fakevexmor/fake_vexmor.h"
#include "test/fakevexmor/in_process.h"

namespace vexmor::actions::lua::vexmor::catalogexport::deltaexport::module_test {
namespace {

using ::vexmor::test::fakevexmor::FakeVexmor;
using ::vexmor::test::fakevexmor::ObjectData;

// Twenty digits with leading zeros, so names sort in version order: Commit(1) is
// "00000000000000000001.json".
std::string Commit(int v) { return fmt::format("{:020d}.json", v); }

class DeltaExporterModuleTest : public SandboxTest {
 protected:
  void SetUp() override {
    fake_.AddRepository("repo", "s3://bucket/ns/");
    // The fixture's own Open comes first, since st_ is used right after it. The module's function
    // needs its namespace in front because the member hides the plain name.
    Open();
    auto user = std::make_shared<auth::model::User>();
    user->Username = "hook-user";
    Error err = deltaexport::Open(st_->L(), context::Background(), user, test::fakevexmor::InProcessHandler(fake_));
    ASSERT_FALSE(err) << err.Message();
  }

  void Put(const std::string& path, std::string content) {
    ObjectData o;
    o.physical_address = "s3://bucket/ns/data/" + path;
    // Derived from the content, so equal content put again has an equal checksum.
    o.checksum = std::to_string(std::hash<std::string>{}(content));
    o.content = std::move(content);
    fake_.PutObject("repo", "main", path, std::move(o));
  }

  // Puts a descriptor and one log file for each element of commits, the element's index being its
  // version.
  void Table(const std::string& name, const std::vector<std::string>& commits, const std::string& schema = "") {
    Put("defs/" + name + ".yaml",
        fmt::format("name: {}\npath: tables/{}\n{}", name, name, schema.empty() ? "" : "schema: " + schema + "\n"));
    for (size_t v = 0; v < commits.size(); ++v)
      Put("tables/" + name + "/_delta_log/" + Commit(static_cast<int>(v)), commits[v]);
  }

  // Runs body after the preamble that loads the module and records every write in `written`.
  std::string RunExport(const std::string& commit, const std::string& body) {
    // Doubled braces become single ones in the script, and plain "{}" takes the commit and then
    // the body. The body is an argument and not part of the format, so its own braces are written
    // once. The empty tag_id makes branch_id the ref.
    return Run(fmt::format(R"(
      local m = require("vexmor/catalogexport/delta_exporter_v2")
      written = {{}}
      local function write(bucket, key, data) table.insert(written, bucket .. "|" .. key) end
      local act = {{repository_id = "repo", commit_id = "{}", storage_namespace = "s3://bucket/ns/", branch_id = "main", tag_id = ""}}
      {})",
                           commit, body));
  }

  FakeVexmor fake_;
};

TEST_F(DeltaExporterModuleTest, ExportsEachTableAndSkipsRefusedOnes) {
  Table("ice", {R"({"protocol":{"readerFeatures":["icebergCompatV2"],"writerFeatures":["icebergCompatV2"]}})"});
  Table("orders",
        {R"({"metaData":{"id":"o","n":5}})"
         "\n"
         R"({"add":{"path":"a.parquet"}})",
         R"({"protocol":{"writerFeatures":["newThing"]}})"},
        "sales");
  Table("bare", {R"({"commitInfo":{}})"});
  Put("tables/orders/a.parquet", "data");
  const std::string commit = fake_.Commit("repo", "main", "tables");
  EXPECT_EQ(RunExport(commit, R"(
      local r = m.export_delta_log(act, {"ice", "orders", "bare"}, write, {}, "defs",
                                   function(p) return "x:" .. p end)
      assert(r.ice == nil)
      print(r.orders.path, r.orders.metadata.id, r.orders.metadata.n, r.bare.path, r.bare.metadata)
      for _, w in ipairs(written) do print(w) end
  )"),
            "");
  // The first six characters of the commit id name the export directory. The transformer's "x:"
  // appears in the returned paths but not in the keys, which are built from the untransformed
  // base.
  const std::string base = "x:s3://bucket/ns/_vexmor/exported/main/" + commit.substr(0, 6);
  const std::string key = "ns/_vexmor/exported/main/" + commit.substr(0, 6);
  // Tables are handled in the order given: "ice" is skipped before "orders" is warned about, and
  // the script's own prints come last. The writes hold nothing of "ice". The number 5 stays an
  // integer, and a log without metaData gives nil.
  EXPECT_EQ(out_.Text(),
            "delta_exporter_v2: delta_client argument (4) is ignored; the built-in in-process client is used instead\n"
            "skipping ice: export ice: unsupported table feature: [icebergCompatV2]\n"
            "delta_exporter_v2: table orders declares delta features not known to this exporter [newThing]; "
            "exported as-is, which may be incomplete\n" +
                fmt::format("{}/sales/orders\to\t5\t{}/bare\tnil\n", base, base) +
                fmt::format("bucket|{}/sales/orders/_delta_log/{}\n", key, Commit(0)) +
                fmt::format("bucket|{}/sales/orders/_delta_log/{}\n", key, Commit(1)) +
                fmt::format("bucket|{}/bare/_delta_log/{}\n", key, Commit(0)));

  // The transformer reaches the addresses inside the log; one that returns nil gives "".
  out_.writes.clear();
  EXPECT_EQ(RunExport(commit, R"(
      local s3 = {}
      local r = m.export_delta_log(act, {"orders"}, function(b, k, d) s3[k] = d end, nil, "defs",
                                   function(p) return nil end)
      print(r.orders.path == "")
      for k, d in pairs(s3) do if k:find("0.json$") then print(d) end end
  )"),
            "");
  // Just the end is compared, because the warning about "newThing" is printed first. Of the two
  // commits the script prints the one whose key ends in 0.json.
  EXPECT_TRUE(out_.Text().ends_with("\ntrue\n{\"metaData\":{\"id\":\"o\",\"n\":5}}\n{\"add\":{\"path\":\"\"}}\n"))
      << out_.Text();
}

TEST_F(DeltaExporterModuleTest, Failures) {
  Table("t", {R"({"metaData":{"id":"t"}})"});
  // The schema climbs out of the export directory with "..", which has to be refused as an invalid
  // descriptor.
  Table("escape", {"{}"}, "../../..");
  const std::string commit = fake_.Commit("repo", "main", "tables");
  const std::string export_call = "m.export_delta_log(act, {'t', 'missing'}, write, nil, 'defs')";
  struct Case {
    std::string script;
    std::string error;
  };
  const Case cases[] = {
      {"act.branch_id = ''; m.export_delta_log(act, {'t'}, write, nil, 'defs')", "action missing tag_id or branch_id"},
      {"act.commit_id = 7; m.export_delta_log(act, {'t'}, write, nil, 'defs')",
       "action missing repository_id, commit_id, or storage_namespace"},
      {"m.export_delta_log(array({}), {'t'}, write, nil, 'defs')", "action must be a table"},
      {"m.export_delta_log('x', {'t'}, write, nil, 'defs')", "pull action table: "},
      {"m.export_delta_log(act, {'t'}, 'write', nil, 'defs')", "write_object (arg 3) must be a function"},
      {"m.export_delta_log(act, {'t'}, write, nil, {})",
       "bad argument #5 to 'export_delta_log' (string expected, got table)"},
      {export_call, "read descriptor defs/missing.yaml: status 404, error: <nil>"},
      {"m.export_delta_log(act, {'escape'}, write, nil, 'defs')", "invalid table descriptor: table \"escape\""},
      {"m.export_delta_log(act, {'t'}, function() error('store is down') end, nil, 'defs')", "store is down"},
      {"m.export_delta_log(act, {'t'}, write, nil, 'defs', function() error('bad transform') end)", "bad transform"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    // Earlier cases have sent requests; they are dropped so the check below sees this script's
    // alone.
    fake_.ClearRequests();
    const std::string err = RunExport(commit, c.script);
    EXPECT_NE(err.find(c.error), std::string::npos) << err;
    // Errors that start with "action" come from checking the action table, which must happen
    // before the repository is asked anything.
    if (c.error.starts_with("action")) {
      EXPECT_TRUE(fake_.Requests().empty());
    }
  }
  // The table before the missing descriptor was written.
  EXPECT_EQ(RunExport(commit, "pcall(function() " + export_call + " end) print(#written)"), "");
  // Table "t" has one commit and so one write; "missing" fails after it, and pcall lets the script
  // go on to print the count.
  EXPECT_EQ(out_.Text(), "1\n");
}

TEST_F(DeltaExporterModuleTest, ChangedTableDefs) {
  Put("defs/orders.yaml", "path: tables/orders\n");
  Put("defs/deep.yaml", "path: tables/deep\n");
  Put("defs/quiet.yaml", "path: tables/quiet\n");
  // The leading slash is kept in the comparison: "slash" is absent from the result although
  // tables/orders has changed.
  Put("defs/slash.yaml", "path: /tables/orders\n");
  // Committed before the first ref and not touched again, so "quiet" must not be reported.
  Put("tables/quiet/x", "same");
  const std::string before = fake_.Commit("repo", "main", "before");
  // More changes than one diff page holds; the deep table's change sorts last.
  for (int i = 0; i < 1100; ++i) Put(fmt::format("tables/orders_v2/f{:04}", i), "x");
  Put("tables/orders/_delta_log/1.json", "{}");
  // A path that merely ends in "deep" lies outside tables/deep and is no change of that table.
  Put("tables/zz/deep", "x");
  // Three levels below the table's path, which still counts as a change of "deep".
  Put("tables/deep/a/b/c.parquet", "x");
  const std::string after = fake_.Commit("repo", "main", "after");
  EXPECT_EQ(Run(fmt::format(R"(
      local m = require("vexmor/catalogexport/delta_exporter_v2")
      local changed = m.changed_table_defs({{"quiet", "deep", "slash", "orders", "orders"}}, "defs", "repo", "{}", "{}")
      print(table.concat(changed, ","), getmetatable(changed)._is_array)
      print(#m.changed_table_defs({{"orders"}}, "defs", "repo", "{}", "{}"))
  )",
                            before, after, before, before)),
            "");
  // The result follows the order of the names given and repeats a name given twice. A commit
  // compared with itself gives an empty list.
  EXPECT_EQ(out_.Text(), "deep,orders,orders\ttrue\n0\n");
  const std::string err = Run(fmt::format(R"(
      require("vexmor/catalogexport/delta_exporter_v2").changed_table_defs({{"orders"}}, "defs", "repo", "{}", "nope"))",
                                          before));
  // The descriptors are read at a ref that exists, so the unknown compare ref shows up first in
  // the diff.
  EXPECT_NE(err.find("diff refs: code=404 err=<nil>"), std::string::npos) << err;
}

}  // namespace
}  // namespace vexmor::actions::lua::vexmor::catalogexport::deltaexport::module_test
