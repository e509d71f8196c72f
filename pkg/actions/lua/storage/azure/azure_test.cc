/*
 * Drives the azure module through Lua scripts in a sandbox state and compares what Run returns: an
 * empty string when the script finished, its error message otherwise. The round trip needs a blob
 * server and is skipped without one. The other tests end before a request is made, so they run
 * anywhere.
 */
#include "pkg/actions/lua/storage/azure/azure.h"

#include "pkg/actions/lua/sandbox_test_util.h"
#include "pkg/block/azure/testing.h"
#include "test/peer/peer.h"

namespace vexmor::actions::lua::storage::azure {
namespace {

namespace testing = block::azure::testing;

class AzureTest : public SandboxTest {
 protected:
  // Open comes first because it provides the state that SetHost changes. Without a server the
  // overrides stay unset and container_ stays empty, which the tests that need no server don't
  // notice.
  void SetUp() override {
    Open();
    if (!testing::HaveServer()) return;
    // Kept in a member because the state gets only its address, and blob_client reads through that
    // later, when a script calls it.
    overrides_ = {testing::Env("VEXMOR_TEST_AZURE_ENDPOINT"), testing::TestHTTP()};
    st_->SetHost(&kServiceOverridesKey, &overrides_);
    // FreshNamespace's URL: https://<account>.blob.core.windows.net/<container>
    const std::string ns = testing::FreshNamespace("");
    container_ = ns.substr(ns.rfind('/') + 1);
  }
  // Puts a client c and the container name C in front of the script, on its first line, so errors
  // there still read "t:1:". Passing another key makes a client whose requests are signed wrongly.
  std::string RunAzure(std::string_view script, std::string_view key = testing::Env("VEXMOR_TEST_AZURE_KEY")) {
    return Run(fmt::format("local c = require('azure').blob_client('{}', '{}') local C = '{}' {}",
                           testing::Env("VEXMOR_TEST_AZURE_ACCOUNT"), key, container_, script));
  }
  ServiceOverrides overrides_;
  std::string container_;
};

TEST_F(AzureTest, BlobsRoundTripAndAMissingBlobIsAResult) {
  if (!testing::HaveServer()) VEXMOR_SKIP_WITHOUT_PEER() << testing::kHowToStart;
  // The big value is 16 * 160 * 1024 = 2621440 bytes, so Upload stages two full blocks and a half
  // one, and the comparison shows they were committed in order. The empty value covers a commit
  // without blocks.
  EXPECT_EQ(RunAzure(R"(
    c.put_object(C .. '/dir/b', 'data')
    local d, ok = c.get_object(C .. '/dir/b')
    assert(ok == true and d == 'data', d)
    -- Larger than one staged block.
    local big = ('0123456789abcdef'):rep(160 * 1024)
    c.put_object(C .. '/big', big)
    d, ok = c.get_object(C .. '/big')
    assert(ok and d == big, #d)
    c.put_object(C .. '/empty', '')
    d, ok = c.get_object(C .. '/empty')
    assert(ok and d == '')
    c.delete_object(C .. '/dir/b')
    d, ok = c.get_object(C .. '/dir/b')
    assert(ok == false and d == '')
  )"),
            "");
  // Unlike a missing blob, a missing container must reach the script as an error.
  const std::string missing_container = RunAzure("c.get_object('no-such-container/b')");
  EXPECT_NE(missing_container.find("ContainerNotFound"), std::string::npos) << missing_container;
  EXPECT_EQ(RunAzure("c.delete_object('nocontainer')"),
            "t:1: azure client: invalid path, missing container name from path: nocontainer");
  // The prefix with container and key shows that the failure came from Upload, after the client
  // was made. The account key itself must not appear in the message.
  const std::string denied = RunAzure("c.put_object(C .. '/x', 'y')", "d3Jvbmcta2V5");
  EXPECT_NE(denied.find("azure client: (container " + container_ + ") (key x): "), std::string::npos) << denied;
  EXPECT_EQ(denied.find("d3Jvbmcta2V5"), std::string::npos) << denied;
}

TEST_F(AzureTest, AnUpvalueReplacedByTheScriptIsRefused) {
  // A script that reached the client's upvalue (the sandbox's debug library cannot) is not trusted.
  OpenWholeDebug();
  EXPECT_EQ(Run("local c = require('azure').blob_client('acct', 'a2V5') "
                "debug.setupvalue(c.get_object, 1, 'not a client') c.get_object('c/b')"),
            "t:1: azure client: not a blob client");
  // Runs the client's finalizer twice by hand. The second run must cope with a handle already
  // released, and the later call must end in an error instead of using the freed client.
  EXPECT_EQ(Run("local c = require('azure').blob_client('acct', 'a2V5') local _, u = debug.getupvalue(c.get_object, 1) "
                "local gc = debug.getmetatable(u).__gc gc(u) gc(u) c.get_object('c/b')"),
            "t:1: azure client: not a blob client");
}

TEST_F(AzureTest, ABFSSTransformPath) {
  // A null second value means the URL must be refused. An empty container passes, but a missing or
  // empty path, another scheme or host, an upper-case scheme and a hyphen in the account do not.
  const std::pair<const char*, const char*> cases[] = {
      {"https://myacct.blob.core.windows.net/data/tables/t1", "abfss://data@myacct.dfs.core.windows.net/tables/t1"},
      {"https://myacct.adls.core.windows.net/data/tables/t1", "abfss://data@myacct.dfs.core.windows.net/tables/t1"},
      {"https://my_acct.blob.core.windows.net//p", "abfss://@my_acct.dfs.core.windows.net/p"},
      {"https://myacct.blob.core.windows.net/data", nullptr},
      {"https://myacct.blob.core.windows.net/data/", nullptr},
      {"http://myacct.blob.core.windows.net/data/p", nullptr},
      {"HTTPS://myacct.blob.core.windows.net/data/p", nullptr},
      {"https://myacct.blob.core.chinacloudapi.cn/data/p", nullptr},
      {"https://my-acct.blob.core.windows.net/data/p", nullptr},
      {"https://evil.example/x.blob.core.windows.net/data/p", nullptr},
  };
  for (const auto& [url, want] : cases) {
    // For a refused URL the call raises before the comparison, so the empty string put in its
    // place has no effect.
    const std::string got = Run(
        fmt::format("assert(require('azure').abfss_transform_path('{}') == '{}')", url, want == nullptr ? "" : want));
    EXPECT_EQ(got, want != nullptr ? "" : fmt::format("t:1: expected valid Azure https URL: {}", url)) << url;
  }
}

}  // namespace
}  // namespace vexmor::actions::lua::storage::azure
