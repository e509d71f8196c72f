/*
 * Tests the registration of an S3-compatible endpoint under a custom URL scheme, and the log store
 * built on top of it. Most tests use a mux of their own, so schemes registered in one do not
 * collide with another's. The repository test needs a running S3 endpoint, named by environment
 * variables, and is skipped without one; the others send no request that has to succeed.
 */
#include "deltorn/storage/storage.h"

#include <cstdlib>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "deltorn/errno/errno.h"
#include "deltorn/logtest/servers.h"
#include "deltorn/store/store.h"
#include "test/peer/peer.h"

namespace deltorn::storage {
namespace {

using logtest::Env;
using logtest::kNoS3;

namespace errors = vexmor::errors;

// The region is left empty on purpose, so that it is taken from the environment or the fallback.
// Path style keeps the bucket name out of the host name.
AWSProperties Props() {
  return {.Region = "",
          .ForcePathStyle = true,
          .CredsProvider = vexmor::aws::StaticProvider({"S3RVER", "S3RVER", ""}),
          .Endpoint = Env("VEXMOR_TEST_S3_ENDPOINT")};
}

TEST(S3CompatOpenerTest, RegisteringTwiceKeepsTheFirstAndPrintsALine) {
  blob::URLMux mux;
  testing::internal::CaptureStdout();
  RegisterS3CompatBucketURLOpener("vexmor", Props(), &mux);
  RegisterS3CompatBucketURLOpener("vexmor", Props(), &mux);
  RegisterS3CompatBucketURLOpener("9bad", Props(), &mux);
  const std::string out = testing::internal::GetCapturedStdout();
  // One line for the repeated scheme and one for "9bad", which is no scheme name because it starts
  // with a digit. The first registration prints nothing.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;
  EXPECT_TRUE(mux.ValidBucketScheme("vexmor"));
  EXPECT_FALSE(mux.ValidBucketScheme("9bad"));
}

TEST(S3CompatOpenerTest, LogStoreOfARepositoryPath) {
  if (!logtest::HaveS3()) VEXMOR_SKIP_WITHOUT_PEER() << kNoS3;
  blob::URLMux mux;
  RegisterS3CompatBucketURLOpener("vexmor", Props(), &mux);
  // Process id and clock reading make the path new for each run; a leftover commit 0 would make
  // the first write below fail, as it does not overwrite.
  const std::string table =
      fmt::format("main/compat-{}-{}", ::getpid(), std::chrono::steady_clock::now().time_since_epoch().count());
  // With and without "_delta_log" the store lands in the same directory of the repository bucket.
  auto s = store::New(fmt::format("vexmor://{}/{}/_delta_log/", Env("VEXMOR_TEST_S3_BUCKET"), table), &mux);
  ASSERT_TRUE(s) << s.error().Message();
  auto same = store::New(fmt::format("vexmor://{}/{}", Env("VEXMOR_TEST_S3_BUCKET"), table), &mux);
  ASSERT_TRUE(same);
  const std::string commit = "00000000000000000000.json";
  ASSERT_FALSE((*s)->Write(commit, iter::NewSliceIter<std::string>({R"({"commitInfo":{}})"}), false));
  auto lines = (*same)->Read(commit);
  ASSERT_TRUE(lines) << lines.error().Message();
  EXPECT_EQ(*iter::ToSlice(*std::move(lines)), std::vector<std::string>{R"({"commitInfo":{}})"});
  // The second store refuses the name the first one wrote, so both URLs lead to the same key.
  EXPECT_TRUE(
      errors::Is((*same)->Write(commit, iter::NewSliceIter<std::string>({"x"}), false), err::ErrFileAlreadyExists));
  // The log directory named by its own URL is the directory, and names under it are its keys.
  const std::string dir_url = fmt::format("vexmor://{}/{}/_delta_log/", Env("VEXMOR_TEST_S3_BUCKET"), table);
  EXPECT_TRUE(*(*s)->Exists(dir_url));
  EXPECT_FALSE((*s)->Create(dir_url));
  // A full URL below the log directory is reduced to the bare file name, the form the store's
  // other calls take.
  EXPECT_EQ(*(*s)->ResolvePathOnPhysicalStore(dir_url + commit), commit);

  // The s3 URL below carries no credentials, so the driver has to find them in the environment.
  setenv("AWS_ACCESS_KEY_ID", "S3RVER", 1);
  setenv("AWS_SECRET_ACCESS_KEY", "S3RVER", 1);
  // Through the plain S3 driver the object sits under the table's log directory.
  auto raw = blob::DefaultURLMux().OpenBucket(
      vexmor::context::Background(), fmt::format("s3://{}?endpoint={}&s3ForcePathStyle=true",
                                                 Env("VEXMOR_TEST_S3_BUCKET"), Env("VEXMOR_TEST_S3_ENDPOINT")));
  ASSERT_TRUE(raw);
  auto exists = (*raw)->Exists(vexmor::context::Background(), table + "/_delta_log/" + commit);
  ASSERT_TRUE(exists) << exists.error().Message();
  EXPECT_TRUE(*exists);
}

TEST(S3CompatOpenerTest, UnloadableConfigurationFailsLaterNotAtRegistration) {
  blob::URLMux mux;
  // Needed only while registering, because the configuration is loaded there. Once the variable is
  // removed, a failure seen later cannot come from loading it again.
  setenv("AWS_CONFIG_FILE", "/nonexistent/config", 1);
  AWSProperties props = Props();
  props.Endpoint = "http://127.0.0.1:1";  // nothing listens: any request fails
  RegisterS3CompatBucketURLOpener("vexmor", props, &mux);
  unsetenv("AWS_CONFIG_FILE");
  auto bucket = mux.OpenBucket(vexmor::context::Background(), "vexmor://repo/main/t/_delta_log/");
  // Opening a bucket sends no request, so it succeeds; the failure appears at the first operation.
  ASSERT_TRUE(bucket);
  EXPECT_FALSE((*bucket)->Exists(vexmor::context::Background(), "x"));
}

}  // namespace
}  // namespace deltorn::storage
