/*
 * Checks how the files of a Hive table are grouped into partitions and how the symlink exporter
 * turns each group into a manifest, a symlink.txt that lists the physical addresses of its data
 * files. An export reads the descriptor, walks the table's objects page by page, and hands one
 * manifest per partition to a writer. Most tests give it a Lua writer that prints, so locations
 * and contents can be compared as text. The last test writes through the runtime's S3 client and
 * reads the manifests back; it needs a server named by the environment.
 */
#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>

#include "pkg/actions/lua/vexmor/catalogexport/hook_fixture.h"
#include "test/peer/peer.h"

namespace vexmor::actions::catalogexport_test {
namespace {

// getenv returns null for an unset variable, and a std::string must not be built from null. Unset
// and empty thus look the same to callers, which test with empty().
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

constexpr char kHive[] = "local hive = require('vexmor/catalogexport/hive') ";
constexpr char kSymlink[] = "local symlink = require('vexmor/catalogexport/symlink_exporter') ";

// A writer that prints what it is given, one line per manifest, in place of object storage.
constexpr char kPrintingWriter[] =
    "local function writer(bucket, key, data) print(bucket .. ' ' .. key .. ' [' .. data:gsub('\\n', ';') .. ']') end ";

// Holds the descriptors and the sample table that the tests share. Nothing is put in advance, so
// each test calls what it needs before its first run.
class SymlinkTest : public HookFixture {
 protected:
  // The name here is the descriptor's file name. The table's name comes from the yaml and may
  // differ; it is the one that shapes the export location.
  void Descriptor(const std::string& name, const std::string& yaml) { Put("_vexmor_tables/" + name + ".yaml", yaml); }
  // Three partitions should come out of this: cat/10 with a and b, cat/12 with c, and dog/1 with
  // d. The rest must be left out: the directory marker, the names starting with an underscore, the
  // file outside any partition, the empty weight and the sibling directory. The data files hold
  // two bytes each, which is the size 2 that the pager test expects.
  void Animals() {
    Descriptor("animals", "name: animals\ntype: hive\npath: tables/animals\npartition_columns: [type, weight]\n");
    Put("tables/animals/type=cat/weight=10/", "");  // a directory marker
    Put("tables/animals/type=cat/weight=10/a.parquet", "aa");
    Put("tables/animals/type=cat/weight=10/b.parquet", "bb");
    Put("tables/animals/type=cat/weight=10/_SUCCESS", "");
    Put("tables/animals/type=cat/weight=12/c.parquet", "cc");
    Put("tables/animals/type=cat/weight=/empty-value.parquet", "x");
    Put("tables/animals/type=dog/weight=1/d.parquet", "dd");
    Put("tables/animals/_delta_log/00.json", "{}");
    Put("tables/animals/loose.parquet", "x");
    // Shares the text "tables/animals" with the real table, so a listing whose prefix lacks the
    // final slash would pick it up.
    Put("tables/animals_v2/type=cat/weight=10/sibling.parquet", "x");
  }
};

TEST_F(SymlinkTest, PartitionKeyOfAPath) {
  // The columns field is a Lua table literal, and the key is what tostring prints, so "nil" stands
  // for a path that belongs to no partition. No columns at all gives an empty key instead, which
  // puts a whole unpartitioned table into one group.
  const struct {
    const char* columns;
    const char* path;
    const char* key;
  } cases[] = {
      {"{}", "t/a.parquet", ""},
      {"{'type', 'weight'}", "t/type=cat/weight=10/a.parquet", "t/type=cat/weight=10/"},
      {"{'type', 'weight'}", "type=cat/weight=10/a.parquet", "type=cat/weight=10/"},
      {"{'type', 'weight'}", "t/type=cat/x=1/weight=10/a", "t/type=cat/x=1/weight=10/"},  // levels need not be adjacent
      {"{'type', 'weight'}", "t/weight=10/type=cat/a", "nil"},                            // out of order
      {"{'type', 'weight'}", "t/type=cat/weight=/a", "nil"},                              // empty value
      {"{'type', 'weight'}", "t/type=cat/weight=10", "nil"},                              // no level below
      {"{'type'}", "t/subtype=cat/a", "nil"},
      // Column names are plain text, not patterns.
      {"{'event-date'}", "t/event-date=2024-01-01/a", "t/event-date=2024-01-01/"},
      {"{'a.b'}", "t/axb=1/f", "nil"},
      {"{'(x'}", "t/(x=1/f", "t/(x=1/"},
  };
  // The key runs from the start of the path through the slash after the last column's value,
  // keeping unrelated levels such as x=1. A column must match from the start of a level, so
  // subtype=cat is no match for type. Read as Lua patterns, "a.b" would match axb, the "-" of
  // event-date would be a repetition, and "(x" would be malformed.
  for (const auto& c : cases) {
    const HookRun run =
        Run(fmt::format("{} print(tostring(hive.extract_partitions_path({}, '{}')))", kHive, c.columns, c.path));
    EXPECT_EQ(run.error, "") << c.path;
    EXPECT_EQ(run.out, std::string(c.key) + "\n") << c.columns << " " << c.path;
  }
}

// Pages of two split partitions; every partition still comes back once, whole.
TEST_F(SymlinkTest, PartitionsAcrossPages) {
  Animals();
  // In path order the pages of two are: the _delta_log file and loose.parquet; the empty weight
  // and the marker; _SUCCESS and a; b and c; then d. The files a and b of one partition sit on
  // different pages, and b shares its page with the next partition. The pager must therefore hold
  // a group open across pages and may close it only when the key changes or the listing ends. The
  // final print calls the finished iterator once more, which still answers nil.
  const HookRun run = Run(std::string(kHive) + R"(
local it = hive.extract_partition_pager(require('vexmor'), 'repo1', 'c0ffee', 'tables/animals', {'type', 'weight'}, 2)
for key, entries in it do
  local paths = {}
  for _, e in ipairs(entries) do paths[#paths + 1] = e.path .. ':' .. e.size .. ':' .. e.checksum end
  print(key, table.concat(paths, ' '))
end
print(it())
)");
  EXPECT_EQ(run.error, "");
  EXPECT_EQ(
      run.out,
      "tables/animals/type=cat/weight=10/\ttables/animals/type=cat/weight=10/a.parquet:2:cs-tables/animals/type=cat/"
      "weight=10/a.parquet "
      "tables/animals/type=cat/weight=10/b.parquet:2:cs-tables/animals/type=cat/weight=10/b.parquet\n"
      "tables/animals/type=cat/weight=12/\ttables/animals/type=cat/weight=12/c.parquet:2:cs-tables/animals/type=cat/"
      "weight=12/c.parquet\n"
      "tables/animals/type=dog/weight=1/\ttables/animals/type=dog/weight=1/d.parquet:2:cs-tables/animals/type=dog/"
      "weight=1/d.parquet\n"
      "nil\n");
  // Only the table's own directory is listed, not the sibling tables/animals_v2.
  for (const auto& r : fake_.Requests())
    EXPECT_NE(r.target.find("prefix=tables%2Fanimals%2F"), std::string::npos) << r.target;
}

TEST_F(SymlinkTest, ManifestsThroughAWriter) {
  Animals();
  // Without partition columns the table becomes a single manifest, directly below the table's
  // name.
  Descriptor("flat", "name: flat\ntype: hive\npath: tables/flat\n");
  for (const char* f :
       {"tables/flat/1.parquet", "tables/flat/2.parquet", "tables/flat/3.parquet", "tables/flat/_SUCCESS"}) {
    Put(f, "x");
  }
  // The underscore level is in the table's own path, not below it, and its one object is still
  // passed over as hidden.
  Descriptor("hidden", "name: hidden\ntype: hive\npath: tables/_staging/h\npartition_columns: [type]\n");
  Put("tables/_staging/h/type=a/x.parquet", "x");
  Descriptor("emptyflat", "name: emptyflat\ntype: hive\npath: tables/none\n");
  // The S3 client is nil because the given writer takes its place. The last export keeps the full
  // object path, so tables/animals/ appears again below animals/, and its base URI moves the
  // manifests to another bucket. The addresses inside the manifests do not change with that, as
  // the data stays where it is.
  const HookRun run = Run(std::string(kSymlink) + kPrintingWriter + R"(
for _, t in ipairs({'animals', 'flat', 'hidden', 'emptyflat'}) do
  local r = symlink.export_s3(nil, '_vexmor_tables/' .. t .. '.yaml', action, {writer = writer})
  print(t, r.location.protocol, r.location.bucket, r.location.key)
end
symlink.export_s3(nil, '_vexmor_tables/animals.yaml', action,
                  {writer = writer, skip_trim_obj_base_path = true, export_base_uri = 's3://other/base/', debug = true})
)");
  EXPECT_EQ(run.error, "");
  // The commit c0ffee has exactly six characters, so its short digest is the whole commit.
  const std::string prefix = "bucket ns/_vexmor/exported/main/c0ffee/";
  const std::string addr = "s3://bucket/ns/data/tables/";
  // The returned location is the export prefix without the table's name, so a reader of the
  // manifests has to append that name.
  EXPECT_EQ(
      run.out,
      prefix + "animals/type=cat/weight=10/symlink.txt [" + addr + "animals/type=cat/weight=10/a.parquet;" + addr +
          "animals/type=cat/weight=10/b.parquet;]\n" + prefix + "animals/type=cat/weight=12/symlink.txt [" + addr +
          "animals/type=cat/weight=12/c.parquet;]\n" + prefix + "animals/type=dog/weight=1/symlink.txt [" + addr +
          "animals/type=dog/weight=1/d.parquet;]\n" + "animals\ts3\tbucket\tns/_vexmor/exported/main/c0ffee/\n" +
          prefix + "flat/symlink.txt [" + addr + "flat/1.parquet;" + addr + "flat/2.parquet;" + addr +
          "flat/3.parquet;]\n"
          "flat\ts3\tbucket\tns/_vexmor/exported/main/c0ffee/\n"
          // A partitioned table without partitions writes nothing; an empty flat one an empty manifest.
          "hidden\ts3\tbucket\tns/_vexmor/exported/main/c0ffee/\n" +
          prefix +
          "emptyflat/symlink.txt []\n"
          "emptyflat\ts3\tbucket\tns/_vexmor/exported/main/c0ffee/\n"
          "hive table `vexmor://repo1/c0ffee/tables/animals`\n"
          "S3 writing bucket: other key: base/_vexmor/exported/main/c0ffee/animals/tables/animals/type=cat/weight=10/"
          "symlink.txt\n"
          "other base/_vexmor/exported/main/c0ffee/animals/tables/animals/type=cat/weight=10/symlink.txt [" +
          addr + "animals/type=cat/weight=10/a.parquet;" + addr + "animals/type=cat/weight=10/b.parquet;]\n" +
          "S3 writing bucket: other key: base/_vexmor/exported/main/c0ffee/animals/tables/animals/type=cat/weight=12/"
          "symlink.txt\n"
          "other base/_vexmor/exported/main/c0ffee/animals/tables/animals/type=cat/weight=12/symlink.txt [" +
          addr + "animals/type=cat/weight=12/c.parquet;]\n" +
          "S3 writing bucket: other key: base/_vexmor/exported/main/c0ffee/animals/tables/animals/type=dog/weight=1/"
          "symlink.txt\n"
          "other base/_vexmor/exported/main/c0ffee/animals/tables/animals/type=dog/weight=1/symlink.txt [" +
          addr + "animals/type=dog/weight=1/d.parquet;]\n");
}

TEST_F(SymlinkTest, RefusedDescriptors) {
  Descriptor("delta", "name: d\ntype: delta\npath: tables/d\n");
  Descriptor("untyped", "name: u\npath: tables/u\n");
  Descriptor("climbs", "name: ../../elsewhere\ntype: hive\npath: tables/c\n");
  Descriptor("absolute", "name: /abs\ntype: hive\npath: tables/c\n");
  Descriptor("nopath", "name: n\ntype: hive\n");
  // Gives the two tables with refused names a file to export, so that their refusal cannot be put
  // down to missing data.
  Put("tables/c/x.parquet", "x");
  // Partition levels need not be adjacent, so this path does yield a partition key, with the
  // climbing levels inside it. Below the export prefix, dots/type=a goes down two levels and the
  // three ".." go up three, one level beyond the prefix. The table name is harmless here, which is
  // why the manifest key needs a check of its own.
  Put("tables/dots/type=a/../../../weight=1/x.parquet", "x");
  Descriptor("dots", "name: dots\ntype: hive\npath: tables/dots\npartition_columns: [type, weight]\n");
  const struct {
    const char* descriptor;
    const char* error;
  } cases[] = {
      {"delta", "table delta in path _vexmor_tables/delta.yaml not supported"},
      {"untyped", "attempt to concatenate field 'type' (a nil value)"},
      {"climbs", "invalid table descriptor: table name \"../../elsewhere\" leaves the export location"},
      {"absolute", "invalid table descriptor: table name \"/abs\" must be a relative path"},
      {"nopath", "table path is required to proceed with symlink export: _vexmor_tables/nopath.yaml"},
      {"dots",
       "invalid table descriptor: manifest key \"dots/type=a/../../../weight=1/symlink.txt\" leaves the export "
       "location"},
      {"missing", "could not fetch data file: HTTP 404 path: _vexmor_tables/missing.yaml"},
  };
  for (const auto& c : cases) {
    // The doubled braces become single ones in the script, making the Lua options table.
    const HookRun run =
        Run(fmt::format("{} {} symlink.export_s3(nil, '_vexmor_tables/{}.yaml', action, {{writer = writer}})", kSymlink,
                        kPrintingWriter, c.descriptor));
    EXPECT_NE(run.error.find(c.error), std::string::npos) << c.descriptor << ": " << run.error;
    // The writer prints on each call, so empty output shows that the refusal came before the first
    // write.
    EXPECT_EQ(run.out, "") << c.descriptor << ": nothing is written";
  }
}

// The manifests land in real object storage through the runtime's S3 client.
TEST_F(SymlinkTest, ExportToObjectStorage) {
  if (Env("VEXMOR_TEST_S3_ENDPOINT").empty()) {
    VEXMOR_SKIP_WITHOUT_PEER()
        << "VEXMOR_TEST_S3_ENDPOINT is not set; run scripts/test, or start s3rver by hand "
           "(test/servers/node_modules/.bin/s3rver -d DIR -p PORT --configure-bucket vexmor-test) and export "
           "VEXMOR_TEST_S3_ENDPOINT=http://127.0.0.1:PORT VEXMOR_TEST_S3_BUCKET=vexmor-test";
  }
  Animals();
  // The process id and the seed give a run its own directory. In a bucket that outlives the run,
  // manifests left by an earlier one could otherwise satisfy the reads below.
  const std::string base = fmt::format("s3://{}/symlink-{}-{}", Env("VEXMOR_TEST_S3_BUCKET"), ::getpid(),
                                       ::testing::UnitTest::GetInstance()->random_seed());
  // Reads the manifests back through the returned location, adding the table's name to its key.
  // The fourth part is the partition with the empty value, for which no manifest may exist. Lua's
  // braces are doubled for format, while \n reaches Lua as an escape because the literal is raw.
  const HookRun run = Run(fmt::format(R"(
local s3 = require('aws').s3_client('S3RVER', 'S3RVER', 'us-east-1', '{}')
local r = require('vexmor/catalogexport/symlink_exporter').export_s3(s3, '_vexmor_tables/animals.yaml', action,
                                                                    {{export_base_uri = '{}'}})
for _, part in ipairs({{'type=cat/weight=10', 'type=cat/weight=12', 'type=dog/weight=1', 'type=cat/weight='}}) do
  local data, ok = s3.get_object(r.location.bucket, r.location.key .. 'animals/' .. part .. '/symlink.txt')
  print(part, ok, (data:gsub('\n', ';')))
end
)",
                                      Env("VEXMOR_TEST_S3_ENDPOINT"), base));
  EXPECT_EQ(run.error, "");
  const std::string addr = "s3://bucket/ns/data/tables/animals/";
  // The last line is the absent manifest: get_object reports false, and its data is still a
  // string, or the gsub call in the script would fail.
  EXPECT_EQ(run.out, "type=cat/weight=10\ttrue\t" + addr + "type=cat/weight=10/a.parquet;" + addr +
                         "type=cat/weight=10/b.parquet;\n"
                         "type=cat/weight=12\ttrue\t" +
                         addr +
                         "type=cat/weight=12/c.parquet;\n"
                         "type=dog/weight=1\ttrue\t" +
                         addr +
                         "type=dog/weight=1/d.parquet;\n"
                         "type=cat/weight=\tfalse\t\n");
}

}  // namespace
}  // namespace vexmor::actions::catalogexport_test
