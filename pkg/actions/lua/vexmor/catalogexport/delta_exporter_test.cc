#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <map>

#include <fmt/format.h>

#include "deltorn/blob/mux.h"
#include "deltorn/clock.h"
#include "deltorn/log.h"
#include "deltorn/logtest/log_dir.h"
#include "deltorn/logtest/servers.h"
#include "deltorn/storage/storage.h"
#include "pkg/actions/lua/vexmor/catalogexport/hook_fixture.h"
#include "pkg/block/reader.h"
#include "platform/aws/credentials.h"
#include "test/peer/peer.h"

namespace vexmor::actions::catalogexport_test {
namespace {

// The exporter over a delta client of the script's own, which returns the table log it is given,
// and a writer that prints each object: "WRITE <bucket> <key>", then the data as it is.
constexpr char kPrelude[] = R"(
local exporter = require('vexmor/catalogexport/delta_exporter')
local json = require('encoding/json')
local function write(bucket, key, data) print('WRITE ' .. bucket .. ' ' .. key) print(data) end
local function client(log)
  return {get_table = function(repo, ref, path)
    print('get_table ' .. repo .. ' ' .. ref .. ' ' .. path)
    return log, {id = 'orders-id'}
  end}
end
local function export(log, transformer, names)
  local result = exporter.export_delta_log(action, names or {'orders'}, write, client(log), '_vexmor_tables',
    transformer)
  print('RESULT ' .. json.marshal(result))
end
)";

constexpr char kLogDir[] = "ns/_vexmor/exported/main/c0ffee/orders/_delta_log/";
constexpr char kResult[] =
    R"(RESULT {"orders":{"metadata":{"id":"orders-id"},"path":"s3://bucket/ns/_vexmor/exported/main/c0ffee/orders"}})"
    "\n\n";  // the JSON module's own line end, then print's

// What export prints for the exported versions, each a list of lines.
std::string Exported(const std::vector<std::vector<std::string>>& versions, const std::string& bucket = "bucket",
                     const std::string& dir = kLogDir) {
  std::string out = "get_table repo1 c0ffee tables/orders\n";
  for (size_t v = 0; v < versions.size(); v++) {
    out += fmt::format("WRITE {} {}{:020d}.json\n", bucket, dir, v);
    for (const auto& line : versions[v]) out += line + "\n";
    out += "\n";
  }
  return out;
}

class DeltaExporterTest : public HookFixture {
 protected:
  DeltaExporterTest() { Put("_vexmor_tables/orders.yaml", "name: orders\npath: tables/orders\n"); }
  // An object of the orders table, stored at s3://bucket/ns/data/<physical>.
  void Data(const std::string& name, const std::string& physical) {
    Put("tables/orders/" + name, "x", "s3://bucket/ns/data/" + physical);
  }
  HookRun Export(const std::string& script) { return Run(std::string(kPrelude) + script); }
};

TEST_F(DeltaExporterTest, VersionsAreRenumberedFromZeroInOrder) {
  const struct {
    const char* log;
    std::vector<std::vector<std::string>> versions;
  } cases[] = {
      {R"({[7] = {'{"commitInfo":{"n":7}}'}, [5] = {'{"commitInfo":{"n":5}}'}, [6] = {'{"commitInfo":{"n":6}}'}})",
       {{R"({"commitInfo":{"n":5}})"}, {R"({"commitInfo":{"n":6}})"}, {R"({"commitInfo":{"n":7}})"}}},
      // A checkpoint, under its negated version, comes before the commit of the same version.
      {R"({[21] = {'{"commitInfo":{"n":21}}'}, [20] = {'{"commitInfo":{"n":20}}'},
           [-20] = {'{"protocol":{"minReaderVersion":1}}', '{"commitInfo":{"n":-20}}'}})",
       {{R"({"protocol":{"minReaderVersion":1}})", R"({"commitInfo":{"n":-20}})"},
        {R"({"commitInfo":{"n":20}})"},
        {R"({"commitInfo":{"n":21}})"}}},
  };
  for (const auto& c : cases) {
    const HookRun run = Export(fmt::format("export({})", c.log));
    ASSERT_EQ(run.error, "") << c.log;
    EXPECT_EQ(run.out, Exported(c.versions) + kResult) << c.log;
  }
}

// Paths are looked up decoded and written as the physical URL the URL builder escapes; a line
// comes out as the JSON module writes it (null keys gone, keys sorted, <, > and & escaped, numbers
// as doubles).
TEST_F(DeltaExporterTest, FilePathsBecomePhysicalURLs) {
  Data("a b.parquet", "a b");
  Data("c d.parquet", "c&d");
  Data("cdc/e.parquet", "e");
  const HookRun run = Export(R"(export({[0] = {
    [==[{"add":{"path":"a%20b.parquet","size":9007199254740993,"dataChange":true,"stats":"{\"x\":\"<&>\"}","tags":null}}]==],
    [==[{"remove":{"path":"c+d.parquet","deletionTimestamp":1}}]==],
    [==[{"cdc":{"path":"cdc/e.parquet","size":1}}]==],
    [==[{"metaData":{"id":"m","partitionColumns":[]}}]==]}}))");
  ASSERT_EQ(run.error, "");
  EXPECT_EQ(
      run.out,
      Exported({{
          R"({"add":{"dataChange":true,"path":"s3://bucket/ns/data/a%20b","size":9007199254740992,"stats":"{\"x\":\"\u003c\u0026\u003e\"}"}})",
          R"({"remove":{"deletionTimestamp":1,"path":"s3://bucket/ns/data/c\u0026d"}})",
          R"({"cdc":{"path":"s3://bucket/ns/data/e","size":1}})",
          R"({"metaData":{"id":"m","partitionColumns":[]}})",
      }}) +
          kResult);
}

// A null partition value is not an absent one: it stays null, next to strings that only look like
// the nulls (a stats text with "null" and NUL characters, a value "null"), while other nulls go as
// the JSON module drops them (a null map of partition values, tags, a null in a commit's line).
TEST_F(DeltaExporterTest, NullPartitionValuesStayNull) {
  Data("a.parquet", "a");
  Data("b.parquet", "b");
  Data("c.parquet", "c");
  const HookRun run = Export(R"(export({[0] = {
    [==[{"add":{"path":"a.parquet","partitionValues":{"p":null,"q":"","r":"null","s":"\u0000"},"stats":"{\"nullCount\":{\"x\":null},\"v\":\"\\u0000\"}","tags":null}}]==],
    [==[{"remove":{"path":"b.parquet","partitionValues":null,"tags":{"t":null}}}]==],
    [==[{"cdc":{"path":"c.parquet","partitionValues":{ "p" : null }}}]==],
    [==[{"commitInfo":{"operationParameters":{"x":null},"n":1}}]==]}}))");
  ASSERT_EQ(run.error, "");
  EXPECT_EQ(
      run.out,
      Exported({{
          R"({"add":{"partitionValues":{"p":null,"q":"","r":"null","s":"\u0000"},"path":"s3://bucket/ns/data/a","stats":"{\"nullCount\":{\"x\":null},\"v\":\"\\u0000\"}"}})",
          R"({"remove":{"path":"s3://bucket/ns/data/b","tags":{}}})",
          R"({"cdc":{"partitionValues":{"p":null},"path":"s3://bucket/ns/data/c"}})",
          R"({"commitInfo":{"n":1,"operationParameters":{}}})",
      }}) +
          kResult);
}

// Files gone from the commit: a removed one may have been vacuumed; an added one fails the export
// once the whole log is read, each path named once, unless a later action removes it again.
TEST_F(DeltaExporterTest, MissingFiles) {
  Data("here.parquet", "here");
  const struct {
    const char* name;
    const char* log;
    const char* error;  // "" when the export succeeds
  } cases[] = {
      {"removed and vacuumed", R"({[0] = {'{"remove":{"path":"gone.parquet"}}', '{"add":{"path":"here.parquet"}}'}})",
       ""},
      {"added, then removed",
       R"({[0] = {'{"add":{"path":"gone.parquet"}}'}, [1] = {'{"remove":{"path":"gone.parquet"}}'}})", ""},
      {"added twice, and another",
       R"({[0] = {'{"add":{"path":"gone.parquet"}}', '{"add":{"path":"b/gone.parquet"}}'},
           [1] = {'{"add":{"path":"gone.parquet"}}'}})",
       "The following objects were not found:  tables/orders/b/gone.parquet tables/orders/gone.parquet"},
  };
  for (const auto& c : cases) {
    const HookRun run = Export(fmt::format("export({})", c.log));
    if (*c.error == '\0') {
      EXPECT_EQ(run.error, "") << c.name;
      EXPECT_NE(run.out.find(R"({"remove":{"path":"gone.parquet"}})"), std::string::npos) << c.name << run.out;
      continue;
    }
    EXPECT_THAT(run.error, ::testing::HasSubstr(c.error)) << c.name;
    EXPECT_EQ(run.out,
              "get_table repo1 c0ffee tables/orders\ntables/orders/b/gone.parquet\ntables/orders/gone.parquet\n")
        << c.name;  // the paths printed, nothing written
  }
}

TEST_F(DeltaExporterTest, AStatFailureEndsTheExportAtOnce) {
  Data("a.parquet", "a");
  fake_.AddFault(test::fakevexmor::Fault::Status(500).On("GET", "/api/v1/repositories/repo1/refs/c0ffee/objects/stat"));
  const HookRun run = Export(R"(export({[0] = {'{"add":{"path":"a.parquet"}}', '{"add":{"path":"gone.parquet"}}'}}))");
  EXPECT_THAT(run.error, ::testing::HasSubstr("failed stat_object with code: 500, and path: tables/orders/a.parquet"));
  EXPECT_EQ(run.out, "get_table repo1 c0ffee tables/orders\n");
}

TEST_F(DeltaExporterTest, DeletionVectorsPointAtTheirFiles) {
  Data("a.parquet", "a");
  // "ab/" and the Z85 form of the UUID 0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0.
  Data("ab/deletion_vector_0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0.bin", "dv-u");
  Data("dv/p.bin", "dv-p");
  const std::string u =
      R"("deletionVector":{"storageType":"u","pathOrInlineDv":"ab/4\u003c0q+oiM4OHNa^z.{WJk","offset":1,"sizeInBytes":36,"cardinality":2})";
  const struct {
    std::string name;
    std::string action;
    std::string exported;  // the exported line, or the export's error
  } cases[] = {
      {"by uuid", R"({"add":{"path":"a.parquet",)" + u + "}}",
       R"({"add":{"deletionVector":{"cardinality":2,"offset":1,"pathOrInlineDv":"s3://bucket/ns/data/dv-u","sizeInBytes":36,"storageType":"p"},"path":"s3://bucket/ns/data/a"}})"},
      {"by path, of a removed file",
       R"({"remove":{"path":"a.parquet","deletionVector":{"storageType":"p","pathOrInlineDv":"dv/p.bin","sizeInBytes":4}}})",
       R"({"remove":{"deletionVector":{"pathOrInlineDv":"s3://bucket/ns/data/dv-p","sizeInBytes":4,"storageType":"p"},"path":"s3://bucket/ns/data/a"}})"},
      {"inline",
       R"({"add":{"path":"a.parquet","deletionVector":{"storageType":"i","pathOrInlineDv":"wi5b=000010000siXQKl0rr91000f55c8Xg0@@D72lkbi5=-{L","sizeInBytes":40}}})",
       R"({"add":{"deletionVector":{"pathOrInlineDv":"wi5b=000010000siXQKl0rr91000f55c8Xg0@@D72lkbi5=-{L","sizeInBytes":40,"storageType":"i"},"path":"s3://bucket/ns/data/a"}})"},
      // A removed file's vector may be vacuumed with it: it stays as it is.
      {"missing, of a removed file",
       R"({"remove":{"path":"a.parquet","deletionVector":{"storageType":"p","pathOrInlineDv":"dv/gone.bin"}}})",
       R"({"remove":{"deletionVector":{"pathOrInlineDv":"dv/gone.bin","storageType":"p"},"path":"s3://bucket/ns/data/a"}})"},
      // An added file's rows that its vector deletes would read as live.
      {"missing, of an added file",
       R"({"add":{"path":"a.parquet","deletionVector":{"storageType":"p","pathOrInlineDv":"dv/gone.bin"}}})",
       "deletion vector tables/orders/dv/gone.bin of data file tables/orders/a.parquet was not found"},
      {"unknown kind", R"({"add":{"path":"a.parquet","deletionVector":{"storageType":"x","pathOrInlineDv":"q"}}})",
       "unknown deletion vector storageType=x on file s3://bucket/ns/data/a"},
      {"bad uuid",
       R"({"add":{"path":"a.parquet","deletionVector":{"storageType":"u","pathOrInlineDv":"ab/~~~~~~~~~~~~~~~~~~~~"}}})",
       "z85: invalid input byte"},
  };
  for (const auto& c : cases) {
    // The action goes in as a Lua long string, so that its quotes and escapes stay as they are.
    const HookRun run = Export("export({[0] = {[==[" + c.action + "]==]}})");
    if (c.exported.starts_with('{')) {
      EXPECT_EQ(run.error, "") << c.name;
      EXPECT_EQ(run.out, Exported({{c.exported}}) + kResult) << c.name;
    } else {
      EXPECT_THAT(run.error, ::testing::HasSubstr(c.exported)) << c.name;
      EXPECT_EQ(run.out.find("WRITE"), std::string::npos) << c.name;
    }
  }
}

TEST_F(DeltaExporterTest, DescriptorsAndLocations) {
  Data("a.parquet", "a");
  Put("_vexmor_tables/sales.yaml", "name: orders\npath: tables/orders\nschema: sales\n");
  Put("_vexmor_tables/hive.yaml", "name: orders\npath: tables/orders\nschema:\n  fields: []\n");
  Put("_vexmor_tables/nopath.yaml", "name: orders\n");
  Put("_vexmor_tables/noname.yaml", "path: tables/orders\n");
  Put("_vexmor_tables/climb.yaml", "name: ../../data\npath: tables/orders\n");
  const char* log = R"({[0] = {'{"add":{"path":"a.parquet"}}'}})";
  const std::string line = R"({"add":{"path":"s3://bucket/ns/data/a"}})";
  // The name as given keys the result, with or without ".yaml".
  HookRun run = Export(fmt::format("export({}, nil, {{'orders.yaml'}})", log));
  ASSERT_EQ(run.error, "");
  EXPECT_THAT(run.out, ::testing::HasSubstr(R"(RESULT {"orders.yaml":{)"));
  run = Export(fmt::format("export({}, nil, {{'sales'}})", log));
  ASSERT_EQ(run.error, "");
  EXPECT_EQ(
      run.out,
      Exported({{line}}, "bucket", "ns/_vexmor/exported/main/c0ffee/sales/orders/_delta_log/") +
          R"(RESULT {"sales":{"metadata":{"id":"orders-id"},"path":"s3://bucket/ns/_vexmor/exported/main/c0ffee/sales/orders"}})"
          "\n\n");
  // A path transformer changes the paths in the log and the location returned, not where the log goes.
  run = Export(fmt::format("export({}, function(p) return (p:gsub('^s3:', 's3a:')) end)", log));
  ASSERT_EQ(run.error, "");
  EXPECT_EQ(
      run.out,
      Exported({{R"({"add":{"path":"s3a://bucket/ns/data/a"}})"}}) +
          R"(RESULT {"orders":{"metadata":{"id":"orders-id"},"path":"s3a://bucket/ns/_vexmor/exported/main/c0ffee/orders"}})"
          "\n\n");

  const std::pair<const char*, const char*> failures[] = {
      {"export({}, nil, {'hive'})", "invalid type, string expected"},
      {"export({}, nil, {'nopath'})", "table path is required to proceed with Delta catalog export"},
      {"export({}, nil, {'noname'})", "table name is required to proceed with Delta catalog export"},
      {"export({}, nil, {'climb'})", "invalid table descriptor: table name \"../../data\" leaves the export location"},
      {"export({}, nil, {'absent'})", "could not fetch data file: HTTP 404 path: _vexmor_tables/absent.yaml"},
      {"action.commit_id = '' export({})", "missing commit id"},
      {"action.storage_namespace = '' export({})", "failed getting storage namespace for repo repo1"},
  };
  for (const auto& [script, error] : failures) {
    run = Export(script);
    EXPECT_THAT(run.error, ::testing::HasSubstr(error)) << script;
    EXPECT_EQ(run.out.find("WRITE"), std::string::npos) << script;
  }
}

TEST_F(DeltaExporterTest, TheFirstNameIsTheSameModule) {
  const HookRun run = Run(
      "assert(require('vexmor/catalogexport/delta_exporter_v1') == require('vexmor/catalogexport/delta_exporter'))");
  EXPECT_EQ(run.error, "");
}

// Changes between main (empty) and the commit: more than one page of them (the server's pages
// hold 100).
class ChangedTablesTest : public HookFixture {
 protected:
  ChangedTablesTest() {
    Put("_vexmor_tables/orders.yaml", "name: orders\npath: tables/orders\n");
    Put("_vexmor_tables/quiet.yaml", "name: quiet\npath: tables/q\n");
    Put("_vexmor_tables/nopath.yaml", "name: nopath\n");
    Put("_vexmor_tables/direct.yaml", "name: direct\npath: tables/d\n");
    Put("tables/d/part-0.parquet");
    Put("tables/orders/_delta_log/00000000000000000000.json");
    for (int i = 0; i < 150; i++) Put(fmt::format("tables/orders/part/{:03d}.parquet", i));
    Put("tables/q2/sibling.parquet");
  }
  HookRun Changed(const std::string& names) {
    return Run(fmt::format(R"(
local exporter = require('vexmor/catalogexport/delta_exporter')
local changed = exporter.changed_table_defs({}, '_vexmor_tables', 'repo1', 'main', 'c0ffee')
print('CHANGED ' .. table.concat(changed, ','))
)",
                           names));
  }
  int DiffRequests() const {
    int n = 0;
    for (const auto& r : fake_.Requests()) n += r.target.find("/refs/main/diff/c0ffee") != std::string::npos;
    return n;
  }
};

TEST_F(ChangedTablesTest, TablesWithChangesUnderTheirPath) {
  const HookRun run = Changed("{'orders', 'quiet', 'nopath', 'direct', 'orders'}");
  ASSERT_EQ(run.error, "");
  EXPECT_EQ(DiffRequests(), 2);
  // Each page tells every table with a path, and each table is in the result once.
  const std::string page1 =
      "table_descriptor.path\ttables/orders\n  (inserted)\ntable_descriptor.path\ttables/q\n  (skipped nil path)\n"
      "table_descriptor.path\ttables/d\n  (inserted)\n";
  const std::string page2 =
      "table_descriptor.path\ttables/orders\ntable_descriptor.path\ttables/q\n  (skipped nil path)\n"
      "table_descriptor.path\ttables/d\n";
  EXPECT_EQ(run.out, page1 + page2 + "CHANGED orders,direct\n");
}

TEST_F(ChangedTablesTest, NoNamesStillPagesThroughTheDiff) {
  const HookRun run = Changed("{}");
  ASSERT_EQ(run.error, "");
  EXPECT_EQ(run.out, "CHANGED \n");
  EXPECT_EQ(DiffRequests(), 2);
}

TEST_F(ChangedTablesTest, AFailedDiffEndsTheCall) {
  fake_.AddFault(test::fakevexmor::Fault::Status(503).On("GET", "/api/v1/repositories/repo1/refs/main/diff"));
  const HookRun run = Changed("{'orders'}");
  EXPECT_THAT(run.error, ::testing::HasSubstr(
                             "Failed to perform diff_refs with status: 503 ref: main compare_ref: c0ffee after: "));
}

// A server whose pages do not move on: the call ends with an error instead of asking forever.
TEST_F(ChangedTablesTest, APagerThatDoesNotAdvanceEndsTheCall) {
  struct Case {
    std::string why;
    std::string offsets;  // next_offset of each page in turn, as Lua values
    std::string error;
  };
  const std::vector<Case> cases = {
      {"the same offset again", "{'p1', 'p1'}", "next_offset p1 after: p1"},
      {"back to the first page", "{''}", "next_offset  after: "},
      {"a cycle of two", "{'p1', 'p2', 'p1'}", "next_offset p1 after: p2"},
      {"no offset at all", "{}", "next_offset nil after: "},
  };
  for (const auto& c : cases) {
    const HookRun run = Run(fmt::format(R"(
local vexmor = require('vexmor')
local offsets, calls = {}, 0
vexmor.diff_refs = function(repo, ref, compare_ref, after)
  calls = calls + 1
  if calls > 10 then error('asked ' .. calls .. ' times') end
  return 200, {{results = {{{{path = 'tables/orders/x.parquet'}}}},
               pagination = {{has_more = true, next_offset = offsets[calls]}}}}
end
require('vexmor/catalogexport/delta_exporter').changed_table_defs({{'orders'}}, '_vexmor_tables', 'repo1', 'main',
  'c0ffee')
)",
                                        c.offsets));
    EXPECT_THAT(run.error, ::testing::HasSubstr("diff_refs pagination does not advance: " + c.error)) << c.why;
  }
}

// Real parts end to end: the source table in s3rver (the repository's bucket, as the product's S3
// endpoint serves it) read by the hook state's own "formats" client, the objects' addresses from
// the fake server, the exported log written to s3rver by the "aws" module, then opened and
// replayed by the log library.
class DeltaExportEndToEndTest : public DeltaExporterTest {
 protected:
  void SetUp() override {
    using deltorn::logtest::Env;
    if (!deltorn::logtest::HaveS3()) VEXMOR_SKIP_WITHOUT_PEER() << deltorn::logtest::kNoS3;
    bucket_ = Env("VEXMOR_TEST_S3_BUCKET");
    endpoint_url_ = Env("VEXMOR_TEST_S3_ENDPOINT");
    const std::string unique =
        fmt::format("dx{}-{}", ::getpid(), std::chrono::steady_clock::now().time_since_epoch().count());
    commit_ = "e" + unique;
    base_ = fmt::format("s3://{}/{}", bucket_, unique);
    fake_.AddRepository(bucket_, base_ + "/ns");
    event_.repository_record.RepositoryID = bucket_;
    event_.repository.StorageNamespace = base_ + "/ns";
    event_.record.CommitID = commit_;
    server_address_ = endpoint_url_.substr(endpoint_url_.find("://") + 3);
    PutObject("_vexmor_tables/orders.yaml", "name: orders\npath: tables/orders\n", base_ + "/data/descriptor");
    deltorn::storage::RegisterS3CompatBucketURLOpener(
        "vexmor",
        {.Region = "",
         .ForcePathStyle = true,
         .CredsProvider = vexmor::aws::StaticProvider({"S3RVER", "S3RVER", ""}),
         .Endpoint = endpoint_url_},
        &mux_);
    auto source = mux_.OpenBucket(context::Background(), "vexmor://" + bucket_);
    ASSERT_TRUE(source) << source.error().Message();
    source_ = *source;
  }

  void PutObject(const std::string& path, const std::string& content, const std::string& physical) {
    test::fakevexmor::ObjectData o;
    o.size = static_cast<int64_t>(content.size());
    o.checksum = "cs-" + path;
    o.physical_address = physical;
    o.content = content;
    fake_.PutObject(bucket_, commit_, path, std::move(o));
  }
  // Data files of the orders table, stored at <base>/data/<name>.
  void DataFiles(const std::vector<std::string>& names) {
    for (const auto& name : names)
      PutObject(fmt::format("tables/orders/{}.parquet", name), "x", base_ + "/data/" + name);
  }
  // A file of the source table's log, as the repository serves it at the commit.
  void PutLog(const std::string& name, std::string data) {
    vexmor::block::StringReader reader(std::move(data));
    Error err =
        source_->Write(context::Background(), fmt::format("{}/tables/orders/_delta_log/{}", commit_, name), reader, {});
    ASSERT_FALSE(err) << err.Message();
  }
  // A checkpoint file of the source table, written by the log library's checkpoint writer.
  void PutCheckpoint(const std::string& name, const std::vector<std::string>& lines) {
    deltorn::logtest::LogDir local("export-checkpoint");
    std::vector<deltorn::action::Action> actions;
    for (const auto& line : lines) actions.push_back(**deltorn::action::FromJson(line));
    local.PutCheckpoint(name, actions);
    std::ifstream in(local.Url().substr(std::string("file://").size()) + name, std::ios::binary);
    PutLog(name, std::string(std::istreambuf_iterator<char>(in), {}));
  }

  HookRun Export() {
    return Run(fmt::format(R"(
local exporter = require('vexmor/catalogexport/delta_exporter')
local s3 = require('aws').s3_client('S3RVER', 'S3RVER', 'us-east-1', '{}')
local client = require('formats').delta_client('S3RVER', 'S3RVER')
local result = exporter.export_delta_log(action, {{'orders'}}, s3.put_object, client, '_vexmor_tables')
print(result.orders.path, result.orders.metadata.id)
)",
                           endpoint_url_));
  }
  std::string Exported() const {
    return fmt::format("{}/ns/_vexmor/exported/main/{}/orders", base_, commit_.substr(0, 6));
  }

  // The exported table's version and its active files, each with its deletion vector's path.
  void ExpectExported(int64_t version, const std::map<std::string, std::string>& files) {
    auto log = deltorn::ForTableWithMux("vexmor://" + Exported().substr(5), "s3", deltorn::NewSystemClock(), &mux_);
    ASSERT_TRUE(log) << log.error().Message();
    auto snapshot = (*log)->Update();
    ASSERT_TRUE(snapshot) << snapshot.error().Message();
    EXPECT_EQ((*snapshot)->Version(), version);
    EXPECT_EQ((*snapshot)->Metadata()->ID, "orders-1");
    auto all = (*snapshot)->AllFiles();
    ASSERT_TRUE(all) << all.error().Message();
    std::map<std::string, std::string> paths;  // data file -> its deletion vector
    for (const auto& f : *all) paths[f.Path] = f.DeletionVector ? f.DeletionVector->PathOrInlineDv : "";
    EXPECT_EQ(paths, files);
  }

  std::string bucket_;
  std::string endpoint_url_;
  std::string commit_;
  std::string base_;
  deltorn::blob::URLMux mux_;
  deltorn::blob::BucketPtr source_;
};

constexpr char kOrdersMetadata[] =
    R"({"metaData":{"id":"orders-1","format":{"provider":"parquet","options":{}},"schemaString":"{\"type\":\"struct\",\"fields\":[]}","partitionColumns":[],"configuration":{},"createdTime":1}})";
std::string OrdersAdd(const std::string& name) {
  return fmt::format(
      R"({{"add":{{"path":"{}.parquet","partitionValues":{{}},"size":1,"modificationTime":1,"dataChange":true}}}})",
      name);
}

TEST_F(DeltaExportEndToEndTest, AnExportedLogReplaysToTheSourcesStateAtPhysicalPaths) {
  DataFiles({"a", "b", "c", "dva"});
  PutLog(
      "00000000000000000000.json",
      std::string(
          R"({"protocol":{"minReaderVersion":3,"minWriterVersion":7,"readerFeatures":["deletionVectors"],"writerFeatures":["deletionVectors"]}})") +
          "\n" + kOrdersMetadata + "\n" +
          R"({"add":{"path":"a.parquet","partitionValues":{},"size":1,"modificationTime":1,"dataChange":true,"deletionVector":{"storageType":"p","pathOrInlineDv":"dva.parquet","offset":1,"sizeInBytes":10,"cardinality":1}}}
{"add":{"path":"b.parquet","partitionValues":{},"size":1,"modificationTime":1,"dataChange":true}}
)");
  PutLog("00000000000000000001.json", R"({"remove":{"path":"b.parquet","deletionTimestamp":2,"dataChange":true}}
{"add":{"path":"c.parquet","partitionValues":{},"size":1,"modificationTime":2,"dataChange":true}}
)");
  const HookRun run = Export();
  ASSERT_EQ(run.error, "");
  EXPECT_EQ(run.out, Exported() + "\torders-1\n");
  ExpectExported(1, {{base_ + "/data/a", base_ + "/data/dva"}, {base_ + "/data/c", ""}});
}

// A file whose partition value is null is exported with it null, as the log library reads it: not
// the empty text and not left out.
TEST_F(DeltaExportEndToEndTest, ANullPartitionValueIsExportedNull) {
  DataFiles({"a", "b"});
  PutLog("00000000000000000000.json",
         R"({"protocol":{"minReaderVersion":1,"minWriterVersion":2}}
{"metaData":{"id":"orders-1","format":{"provider":"parquet","options":{}},"schemaString":"{\"type\":\"struct\",\"fields\":[{\"name\":\"p\",\"type\":\"string\",\"nullable\":true,\"metadata\":{}}]}","partitionColumns":["p"],"configuration":{},"createdTime":1}}
{"add":{"path":"a.parquet","partitionValues":{"p":null},"size":1,"modificationTime":1,"dataChange":true}}
{"add":{"path":"b.parquet","partitionValues":{"p":""},"size":1,"modificationTime":1,"dataChange":true}}
)");
  const HookRun run = Export();
  ASSERT_EQ(run.error, "");
  auto log = deltorn::ForTableWithMux("vexmor://" + Exported().substr(5), "s3", deltorn::NewSystemClock(), &mux_);
  ASSERT_TRUE(log) << log.error().Message();
  auto snapshot = (*log)->Update();
  ASSERT_TRUE(snapshot) << snapshot.error().Message();
  auto all = (*snapshot)->AllFiles();
  ASSERT_TRUE(all) << all.error().Message();
  std::map<std::string, deltorn::action::OptPartitionMap> values;
  for (const auto& f : *all) values[f.Path] = f.PartitionValues;
  EXPECT_EQ(values, (std::map<std::string, deltorn::action::OptPartitionMap>{
                        {base_ + "/data/a", deltorn::action::PartitionMap{{"p", std::nullopt}}},
                        {base_ + "/data/b", deltorn::action::PartitionMap{{"p", ""}}}}));
}

// The log's older commits are gone: only the two-part checkpoint of version 2, which
// "_last_checkpoint" names, holds the table's first files. Every part goes into the export, and a
// part missing fails it.
TEST_F(DeltaExportEndToEndTest, AStartCheckpointInPartsIsExportedWhole) {
  DataFiles({"a", "b", "c"});
  const std::string protocol = R"({"protocol":{"minReaderVersion":1,"minWriterVersion":2}})";
  PutCheckpoint("00000000000000000002.checkpoint.0000000001.0000000002.parquet",
                {protocol, kOrdersMetadata, OrdersAdd("a")});
  PutLog("00000000000000000002.json", OrdersAdd("b") + "\n");
  PutLog("00000000000000000003.json", OrdersAdd("c") + "\n");
  PutLog("_last_checkpoint", R"({"version":2,"size":5,"parts":2})"
                             "\n");

  HookRun run = Export();
  EXPECT_THAT(run.error, ::testing::HasSubstr("Couldn't find all part files of the checkpoint version: 2"));

  PutCheckpoint("00000000000000000002.checkpoint.0000000002.0000000002.parquet", {OrdersAdd("b")});
  run = Export();
  ASSERT_EQ(run.error, "");
  // Version 0 of the export is the checkpoint, 1 and 2 the commits of 2 and 3.
  ExpectExported(2, {{base_ + "/data/a", ""}, {base_ + "/data/b", ""}, {base_ + "/data/c", ""}});
}

}  // namespace
}  // namespace vexmor::actions::catalogexport_test
