/*
 * Checks the link target computation directly, and the module through scripts that talk to a
 * shared fake storage server. The fixture points storage clients at the fake and hands its
 * credentials to the state as a global, from which RunGS makes a client for each script. The write
 * test then reads the object back with a separate client, so it doesn't rely on the module's own
 * report.
 */
#include "pkg/actions/lua/storage/gcloud/gcloud.h"

#include <cstdlib>

#include <fmt/format.h>

#include "pkg/actions/lua/sandbox_test_util.h"
#include "platform/gcs/client.h"
#include "test/gcsfake/fake_gcs.h"

namespace vexmor::actions::lua::storage::gcloud {
namespace {

TEST(SymlinkTarget, FollowsTheMountTable) {
  using Mount = std::map<std::string, std::string>;
  // An empty "to" still roots the target at "/", while a missing one leaves it relative. A "from"
  // that doesn't match leaves the source whole.
  const struct {
    const char* source;
    Mount mount;
    const char* target;
  } cases[] = {
      {"repo/main/tables/t", {{"from", "repo/main"}, {"to", "/mnt/lake"}}, "/mnt/lake/tables/t"},
      {"repo/main/tables/t", {{"from", "repo/main/"}, {"to", "/mnt/lake/"}}, "/mnt/lake/tables/t"},
      {"repo/main/tables/t", {{"from", "repo/main"}, {"to", ""}}, "/tables/t"},
      {"repo/main/tables/t", {{"from", "other"}, {"to", "/m"}}, "/m/repo/main/tables/t"},
      {"repo/main/tables/t", {{"from", "repo/"}}, "main/tables/t"},
      {"repo/repo/t", {{"from", "repo/"}}, "repo/t"},  // removed once
      {"t", {}, "t"},
  };
  for (const auto& c : cases) EXPECT_EQ(SymlinkTarget(c.source, c.mount), c.target) << c.source;
}

class GCloudTest : public SandboxTest {
 protected:
  // The endpoint variable is set before a script can make a client, because write_fuse_symlink has
  // no other way to be told about the fake.
  void SetUp() override {
    const auto& fake = test::gcsfake::Shared();
    ::setenv("STORAGE_EMULATOR_HOST", fake.endpoint.c_str(), 1);
    Open();
    // The chunk stores its argument in a global. Passing the JSON as a value spares quoting it
    // inside Lua source.
    Error err = st_->Load("credentials = ...", "=setup");
    ASSERT_FALSE(err);
    lua_pushlstring(st_->L(), fake.credentials_json.data(), fake.credentials_json.size());
    ASSERT_FALSE(st_->Call(1, 0));
  }
  // The script is a format argument and not part of the format string, so the braces of its Lua
  // tables need no doubling.
  std::string RunGS(std::string_view script) {
    return Run(fmt::format("local gs = require('gcloud').gs_client(credentials) {}", script));
  }
};

TEST_F(GCloudTest, WritesAnEmptyObjectWithTheLinkTarget) {
  // The "%20" must arrive decoded: the object is looked up below as "links/a b".
  ASSERT_EQ(RunGS("gs.write_fuse_symlink('repo/main/tables/t', 'gs://vexmor-test/links/a%20b', "
                  "{from = 'repo/main', to = '/mnt/lake'})"),
            "");
  const auto& fake = test::gcsfake::Shared();
  auto options = gcs::OptionsFromCredentials("", fake.credentials_json);
  ASSERT_TRUE(options);
  gcs::Client client(*std::move(options));
  auto attrs = client.Attrs(context::Background(), "vexmor-test", "links/a b");
  ASSERT_TRUE(attrs) << attrs.error().Message();
  EXPECT_EQ(attrs->Size, 0);
  // Compares the whole map, so an extra metadata entry fails the test too.
  EXPECT_EQ(attrs->Metadata, (std::map<std::string, std::string>{{"gcsfuse_symlink_target", "/mnt/lake/tables/t"}}));
}

TEST_F(GCloudTest, Errors) {
  // Each expected text is the start of a message. The destination cases pass good credentials and
  // an empty mount table, as those are checked earlier. The last two make their own client and
  // ignore the one from RunGS.
  const std::pair<std::string, std::string> cases[] = {
      {"gs.write_fuse_symlink('s', 's3://b/x', {})",
       "t:1: could not parse destination object \"s3://b/x\": invalid Google Cloud Storage URI"},
      {"gs.write_fuse_symlink('s', 'gs://b/%zz', {})",
       "t:1: could not parse destination object \"gs://b/%zz\": unable to parse URI: gs://b/%zz: invalid Google "
       "Cloud Storage URI"},
      {"gs.write_fuse_symlink('s', 'gs://b/x')", "t:1: could not read mount info: table expected, got no value"},
      {"gs.write_fuse_symlink('s', 'gs://b/x', {to = {}})", "t:1: could not read mount info: "},
      {"require('gcloud').gs_client('{}').write_fuse_symlink('s', 'gs://b/x', {})",
       "t:1: could not initialize google storage client: "},
      // Never the server's own account in place of the script's.
      {"require('gcloud').gs_client('').write_fuse_symlink('s', 'gs://b/x', {})",
       "t:1: could not initialize google storage client: "},
  };
  for (const auto& [script, error] : cases) {
    const std::string got = RunGS(script);
    // Compares only as many characters as expected, since some entries stop at the ": " before a
    // detail from a lower layer. A shorter message still fails.
    EXPECT_EQ(got.substr(0, error.size()), error) << script << ": " << got;
  }
}

}  // namespace
}  // namespace vexmor::actions::lua::storage::gcloud
