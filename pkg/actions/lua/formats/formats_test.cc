/*
 * Checks the endpoint and table URL helpers directly, and the whole module by running Lua scripts
 * against an S3 server. In the latter, Put writes log files into the bucket, OpenAt starts a
 * sandbox that points at the same server, Read prints a table's log from Lua, and Actions parses
 * the printed text for comparison. Read needs a sandbox from OpenAt, and Actions sees only the
 * output of the latest Read. Tests based on FormatsTest are skipped when no S3 server is
 * available.
 */
#include "pkg/actions/lua/formats/formats.h"

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "deltorn/blob/mux.h"
#include "deltorn/logtest/log_dir.h"
#include "deltorn/logtest/servers.h"
#include "pkg/actions/lua/formats/delta_client.h"
#include "pkg/actions/lua/sandbox_test_util.h"
#include "pkg/block/reader.h"
#include "platform/aws/credentials.h"
#include "test/peer/peer.h"

namespace vexmor::actions::lua::formats {
namespace {

using deltorn::logtest::Env;
using nlohmann::json;

TEST(FormatsEndpointTest, BarePortIsLocalhost) {
  const std::pair<const char*, const char*> cases[] = {
      {":8000", "http://localhost:8000"},
      {"0.0.0.0:8000", "http://0.0.0.0:8000"},
      {"127.0.0.1:8000", "http://127.0.0.1:8000"},
      {"[::1]:8000", "http://[::1]:8000"},
      {":http", "http://:http"},  // not a port number: used as it is
  };
  for (const auto& [address, endpoint] : cases) EXPECT_EQ(Endpoint(address), endpoint) << address;
}

// The repository stands where a URL has its host and is refused if it does not fit there, while
// the prefix is escaped. In "a b?prefix=z#f" the space, "?" and "#" become %20, %3F and %23, so
// that none of them starts a query or fragment; "/" in a ref stays a separator.
TEST(FormatsTableURLTest, RefAndPrefixStayInThePath) {
  EXPECT_EQ(*TableURL("repo", "main", "tables/t"), "vexmor://repo/main/tables/t");
  EXPECT_EQ(*TableURL("repo", "c0ffee", ""), "vexmor://repo/c0ffee/");
  EXPECT_EQ(*TableURL("repo", "feature/x", "a b?prefix=z#f"), "vexmor://repo/feature/x/a%20b%3Fprefix=z%23f");
  // The empty name, and names with a character that would end the host, split it into user or
  // port, or need escaping.
  for (const char* bad : {"", "a/b", "user@repo", "repo:9000", "re po", "a?b", "a#b", "%41"}) {
    auto url = TableURL(bad, "main", "t");
    ASSERT_FALSE(url) << bad;
    EXPECT_EQ(url.error().Message(), fmt::format("invalid repository \"{}\"", bad));
  }
}

// A provider whose properties are a plain int, standing in for access of a kind the client does
// not implement.
class OtherProvider final : public AccessProvider {
 public:
  Result<std::any> GetAccessProperties() const override { return std::any(1); }
};

// The limit is SIZE_MAX, so the size of a log cannot be what makes the call fail. The provider is
// refused by its kind, with no server needed.
TEST(FormatsDeltaClientTest, OnlyAWSAccessIsImplemented) {
  DeltaClient client(std::make_shared<OtherProvider>(), context::Background());
  auto table = client.GetTable("repo", "main", "t", SIZE_MAX);
  ASSERT_FALSE(table);
  EXPECT_EQ(table.error().Message(), "unimplemented provider");
}

// Tables in s3rver's bucket, read through a sandbox whose server address is s3rver's: the bucket
// stands for the repository, and every test writes under a ref of its own.
class FormatsTest : public SandboxTest {
 protected:
  void SetUp() override {
    if (!deltorn::logtest::HaveS3()) VEXMOR_SKIP_WITHOUT_PEER() << deltorn::logtest::kNoS3;
    repo_ = Env("VEXMOR_TEST_S3_BUCKET");
    // Process id and clock together give each test its own ref, so runs that share the bucket do
    // not read each other's files.
    ref_ = fmt::format("formats-{}-{}", ::getpid(), std::chrono::steady_clock::now().time_since_epoch().count());
    deltorn::storage::AWSProperties props{.Region = "",
                                          .ForcePathStyle = true,
                                          .CredsProvider = vexmor::aws::StaticProvider({"S3RVER", "S3RVER", ""}),
                                          .Endpoint = Env("VEXMOR_TEST_S3_ENDPOINT")};
    // This opener serves Put alone; the scripts reach the bucket through the client they create
    // themselves.
    deltorn::storage::RegisterS3CompatBucketURLOpener("vexmor", props, &mux_);
  }

  // Starts a sandbox whose memory cap is 32 MiB unless the test gives another.
  void OpenAt(size_t cap = size_t{32} << 20) {
    std::string address = Env("VEXMOR_TEST_S3_ENDPOINT");
    address = address.substr(address.find("://") + 3);
    SandboxOptions opts;
    opts.server_address = address;
    Open(context::Background(), opts, cap);
  }

  // Writes a log file of the table at prefix (of this test's ref), under its key as it is.
  void Put(const std::string& prefix, const std::string& name, const std::vector<std::string>& lines) {
    // Only the repository is the bucket; the ref becomes the first part of the key.
    auto bucket = mux_.OpenBucket(context::Background(), "vexmor://" + repo_);
    ASSERT_TRUE(bucket) << bucket.error().Message();
    std::string data;
    for (const auto& line : lines) data += line + "\n";
    vexmor::block::StringReader reader(std::move(data));
    // With prefix "tables/t" the key is "<ref>/tables/t/_delta_log/<name>". An empty prefix adds
    // no slash of its own, giving "<ref>/_delta_log/<name>" rather than a key with an empty part.
    const std::string key = fmt::format("{}/{}{}_delta_log/{}", ref_, prefix, prefix.empty() ? "" : "/", name);
    Error err = (*bucket)->Write(context::Background(), key, reader, {});
    ASSERT_FALSE(err) << err.Message();
  }

  // Runs get_table on prefix and prints every action as "<version>\t<text>", versions ascending,
  // then "meta\t" and the metadata table as JSON.
  std::string Read(const std::string& prefix, const std::string& client = "f.delta_client('S3RVER', 'S3RVER')") {
    // Output of an earlier Read would otherwise be parsed again by Actions.
    out_.writes.clear();
    // Returns the script's error text, empty on success; the log itself goes to out_. Doubled
    // braces are literal ones for fmt, and the four single pairs take the client expression,
    // repository, ref and prefix. The last three land inside single-quoted Lua strings, so they
    // must hold no quote or backslash. Versions are sorted because pairs visits keys in no fixed
    // order.
    return Run(fmt::format(R"(
local f = require('formats')
local log, meta = {}.get_table('{}', '{}', '{}')
local versions = {{}}
for v in pairs(log) do versions[#versions + 1] = v end
table.sort(versions)
for _, v in ipairs(versions) do
  for _, text in ipairs(log[v]) do print(string.format('%d', v), text) end
end
print('meta', require('encoding/json').marshal(meta))
)",
                           client, repo_, ref_, prefix));
  }

  // The printed versions and decoded actions, and the metadata.
  std::vector<std::pair<int64_t, json>> Actions(json* meta = nullptr) const {
    std::vector<std::pair<int64_t, json>> actions;
    std::istringstream lines(out_.Text());
    for (std::string line; std::getline(lines, line);) {
      if (line.empty()) continue;
      // print puts a tab between its arguments, so the first tab ends the label: "-20\t{...}"
      // yields version -20 and the JSON after it.
      const size_t tab = line.find('\t');
      if (line.substr(0, tab) == "meta") {
        if (meta != nullptr) *meta = json::parse(line.substr(tab + 1));
        continue;
      }
      actions.emplace_back(std::stoll(line.substr(0, tab)), json::parse(line.substr(tab + 1)));
    }
    return actions;
  }

  deltorn::blob::URLMux mux_;
  std::string repo_;
  std::string ref_;
};

const char* kProtocol = R"({"protocol":{"minReaderVersion":1,"minWriterVersion":2}})";
// schemaString is JSON kept as text within JSON, hence the escaped quotes; it has to come back as
// that same string, not as a parsed object.
const char* kMetadata =
    R"({"metaData":{"id":"t-1","format":{"provider":"parquet","options":{}},)"
    R"("schemaString":"{\"type\":\"struct\",\"fields\":[{\"name\":\"d\",\"type\":\"string\",\"nullable\":true,\"metadata\":{}}]}",)"
    R"("partitionColumns":["d"],"configuration":{"k":"v"},"createdTime":1700000000123}})";

// Gives one line of JSON, as a commit file holds one action per line. The path is pasted in
// unescaped, so it must not contain quotes or backslashes.
std::string Add(const std::string& path) {
  return fmt::format(
      R"({{"add":{{"path":"{}","partitionValues":{{"d":"x"}},"size":10,"modificationTime":1,"dataChange":true}}}})",
      path);
}

// The log comes back as written, not reduced to the live files: a.parquet is still listed as added
// in version 0 although version 2 removes it, and "b%20c" keeps its escape.
TEST_F(FormatsTest, ReadsEveryVersionWithTheTablesMetadata) {
  const std::vector<std::vector<std::string>> commits = {
      {R"({"commitInfo":{"timestamp":1,"operation":"WRITE"}})", kProtocol, kMetadata, Add("d=x/a.parquet")},
      {Add("d=x/b%20c.parquet")},
      {R"({"remove":{"path":"d=x/a.parquet","deletionTimestamp":5,"dataChange":true,"partitionValues":{"d":"x"}}})"},
      {Add("d=x/e.parquet"), Add("d=x/f.parquet")},
  };
  // Delta names a commit by its version padded to twenty digits, so version 3 is
  // "00000000000000000003.json".
  for (size_t v = 0; v < commits.size(); v++) Put("tables/t", fmt::format("{:020d}.json", v), commits[v]);
  OpenAt();
  ASSERT_EQ(Read("tables/t"), "");
  json meta;
  const auto actions = Actions(&meta);
  std::vector<std::pair<int64_t, json>> expected;
  for (size_t v = 0; v < commits.size(); v++) {
    for (const auto& line : commits[v]) expected.emplace_back(static_cast<int64_t>(v), json::parse(line));
  }
  // Compares order as well as content: versions ascend, and the actions of one version keep the
  // order of their lines.
  EXPECT_EQ(actions, expected);
  // No name or description: empty texts.
  EXPECT_EQ(meta, json::parse(R"({"configuration":{"k":"v"},"created_time":1700000000123,"description":"","id":"t-1",
    "name":"","partition_columns":["d"],"schema_string":"{\"type\":\"struct\",\"fields\":[{\"name\":\"d\",\"type\":\"string\",\"nullable\":true,\"metadata\":{}}]}"})"));
}

TEST_F(FormatsTest, ALogFromACheckpointStartsWithItUnderItsNegatedVersion) {
  // The checkpoint goes in through the plain S3 driver, which takes its endpoint from the
  // environment.
  for (const auto& [name, value] : {std::pair{"AWS_ENDPOINT_URL", Env("VEXMOR_TEST_S3_ENDPOINT")},
                                    {"AWS_S3_FORCE_PATH_STYLE", "true"},
                                    {"AWS_ACCESS_KEY_ID", "S3RVER"},
                                    {"AWS_SECRET_ACCESS_KEY", "S3RVER"},
                                    {"AWS_REGION", "us-east-1"}}) {
    // The last argument makes setenv replace values that already exist, and they stay set for the
    // rest of the process.
    setenv(name, value.c_str(), 1);
  }
  const std::vector<std::string> checkpoint = {kProtocol, kMetadata, Add("d=x/a.parquet"), Add("d=x/b.parquet")};
  std::vector<deltorn::action::Action> actions;
  for (const auto& line : checkpoint) actions.push_back(**deltorn::action::FromJson(line));
  deltorn::logtest::WriteCheckpoint(fmt::format("s3://{}/{}/tables/cp/_delta_log/", repo_, ref_),
                                    "00000000000000000020.checkpoint.parquet", actions);
  // b.parquet is also in the checkpoint, so it must show up twice: under -20 from the checkpoint
  // and under 20 from this commit. The negated key is what keeps the two version 20 entries apart.
  Put("tables/cp", "00000000000000000020.json", {Add("d=x/b.parquet")});
  Put("tables/cp", "00000000000000000021.json", {Add("d=x/c.parquet")});
  Put("tables/cp", "00000000000000000022.json", {Add("d=x/d.parquet")});
  // Points readers at the checkpoint of version 20; size is its number of actions, here the four
  // in the list above.
  Put("tables/cp", "_last_checkpoint", {R"({"version":20,"size":4})"});
  OpenAt();
  ASSERT_EQ(Read("tables/cp"), "");
  json meta;
  const auto read = Actions(&meta);
  std::vector<std::pair<int64_t, json>> expected;
  // Read sorts ascending, so the four checkpoint actions under -20 come ahead of versions 20, 21
  // and 22.
  for (const auto& line : checkpoint) expected.emplace_back(-20, json::parse(line));
  expected.emplace_back(20, json::parse(Add("d=x/b.parquet")));
  expected.emplace_back(21, json::parse(Add("d=x/c.parquet")));
  expected.emplace_back(22, json::parse(Add("d=x/d.parquet")));
  EXPECT_EQ(read, expected);
  EXPECT_EQ(meta["id"], "t-1");
}

TEST_F(FormatsTest, PrefixesAreKeysUnderTheRef) {
  // An empty prefix is the ref's own directory; a prefix with characters that mean something in a
  // URL names the directory of that name.
  // The metadata records no creation time: none is made up.
  const std::string bare = R"({"metaData":{"id":"bare","format":{"provider":"parquet"},"schemaString":""}})";
  // In the second prefix "?", "#" and "%41" must reach the key literally; decoding "%41" would
  // look for a directory ending in "yA".
  for (const std::string prefix : {"", "odd dir/t?prefix=x#y%41"}) {
    Put(prefix, "00000000000000000000.json", {kProtocol, bare});
    OpenAt();
    ASSERT_EQ(Read(prefix), "") << prefix;
    json meta;
    // The two actions are the protocol and the metadata.
    EXPECT_EQ(Actions(&meta).size(), 2u) << prefix;
    // created_time is absent rather than zero, whereas the missing configuration and partition
    // columns come back as an empty map and an empty list.
    EXPECT_EQ(meta, json::parse(R"({"configuration":{},"description":"","id":"bare","name":"","partition_columns":[],
      "schema_string":""})"));
  }
  // Nothing under a prefix: no table to hand over (its metadata would be made up).
  OpenAt();
  EXPECT_THAT(Read("none"), ::testing::HasSubstr("no Delta log found for table at none"));
}

TEST_F(FormatsTest, Failures) {
  Put("t", "00000000000000000000.json", {kProtocol, kMetadata});
  OpenAt();
  // Each case pairs a script with the error it must end in, empty for success. The first one shows
  // that the module can be required but is not a global.
  ExpectScripts(
      "local f = require('formats')",
      {
          {"assert(rawget(_G, 'formats') == nil)", ""},
          // The region is optional, but not nil.
          {"f.delta_client('S3RVER', 'S3RVER', nil)",
           "t:1: bad argument #3 to 'delta_client' (string expected, got nil)"},
          {"f.delta_client('S3RVER')", "t:1: bad argument #2 to 'delta_client' (string expected, got no value)"},
          {"f.delta_client('S3RVER', 'S3RVER').get_table('r', 'main')",
           "t:1: bad argument #3 to 'get_table' (string expected, got no value)"},
          {"f.delta_client('S3RVER', 'S3RVER').get_table('a/b', 'main', 't')", "t:1: invalid repository \"a/b\""},
      });
  // A log the script could not hold is refused before it is handed over.
  std::vector<std::string> adds;
  // Each path is 412 characters long, so 3000 of them take at least 1,236,000 bytes, more than the
  // 1,048,576 the sandbox is given below.
  for (int i = 0; i < 3000; i++) adds.push_back(Add(fmt::format("d=x/{:0400d}.parquet", i)));
  Put("big", "00000000000000000001.json", std::move(adds));
  Put("big", "00000000000000000000.json", {kProtocol, kMetadata});
  // The cap applies to this new sandbox only; the files written earlier stay in the bucket.
  OpenAt(size_t{1} << 20);
  EXPECT_THAT(Read("big"), ::testing::HasSubstr("is larger than"));
}

}  // namespace
}  // namespace vexmor::actions::lua::formats
