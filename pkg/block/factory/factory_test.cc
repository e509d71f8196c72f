/*
 * Tests how the factory picks an adapter, passes settings on and reports errors. A fake
 * configuration serves plain fields, and the fixture supplies a temporary directory for local
 * storage and key files. The Google Cloud Storage tests also change environment variables through
 * a scoped guard; one of them writes and reads an object through a fake server. Most checks are on
 * the exact error or on the type of adapter built.
 */
#include "pkg/block/factory/factory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/gcs/client.h"
#include "test/gcsfake/fake_gcs.h"

namespace vexmor::block::factory {
namespace {

// Settings served from plain fields; Azure and GS, when not set, are refused as the service
// refuses them.
struct FakeConfig final : config::AdapterConfig {
  std::string type;
  params::Local local;
  std::optional<params::Azure> azure;  // refused, as the service refuses it, when absent
  Result<params::Azure> BlockstoreAzureParams() const override {
    // Setting the optional is what turns the type on; left empty, the accessor fails with a
    // wrapped error that errors::Is can still recognise.
    if (azure) return *azure;
    return Fail(errors::Wrap(config::ErrUnsupportedBlockAdapterType, "azure"));
  }
  std::string BlockstoreDescription() const override { return ""; }
  std::optional<params::GS> gs;  // refused, as the service refuses it, when absent
  Result<params::GS> BlockstoreGSParams() const override {
    if (gs) return *gs;
    return Fail(errors::Wrap(config::ErrUnsupportedBlockAdapterType, "gs"));
  }
  Result<params::Local> BlockstoreLocalParams() const override { return local; }
  // Default S3 parameters, so the S3 case shows that an adapter can be built with none of its
  // settings filled in.
  Result<params::S3> BlockstoreS3Params() const override { return params::S3{}; }
  std::string BlockstoreType() const override { return type; }
  std::optional<std::string> GetDefaultNamespacePrefix() const override { return std::nullopt; }
  std::string ID() const override { return ""; }
  bool IsBackwardsCompatible() const override { return false; }
};

class FactoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The six X's are replaced in place by mkdtemp, so dir_ holds the path actually created.
    std::string tmpl = (std::filesystem::temp_directory_path() / "factory-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    // One test takes away write permission on this directory. It is given back first, since
    // otherwise the contents could not be deleted.
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(dir_, ec);
  }
  std::string dir_;
};

TEST_F(FactoryTest, TypeIsLowerCasedBeforeChoosing) {
  struct Case {
    std::string type;
    std::string built;
  };
  // The right-hand names are what the adapters report themselves, so "MEMORY" and "mem" both have
  // to give "mem".
  for (const auto& c : std::vector<Case>{
           {"Local", "local"}, {"S3", "s3"}, {"MEMORY", "mem"}, {"mem", "mem"}, {"Transient", "transient"}}) {
    FakeConfig cfg;
    cfg.type = c.type;
    // Only the local case reads this path; setting it for each case keeps the loop uniform.
    cfg.local.Path = dir_ + "/root";
    // Both the collector and the options are null here, so these cases also cover a factory called
    // without either.
    auto adapter = buildAdapter(context::Background(), nullptr, cfg, nullptr);
    ASSERT_TRUE(adapter) << c.type << ": " << adapter.error().Message();
    EXPECT_EQ((*adapter)->BlockstoreType(), c.built) << c.type;
  }
}

TEST_F(FactoryTest, UnknownTypesListTheKnownOnes) {
  struct Case {
    std::string type;
    std::string message;
  };
  // An empty type has no default, surrounding space is not trimmed, and the message carries the
  // lower-cased form.
  for (const auto& c :
       std::vector<Case>{{"", "invalid address '' please choose one of [local s3 azure mem transient gs]"},
                         {" s3", "invalid address ' s3' please choose one of [local s3 azure mem transient gs]"},
                         {"Nope", "invalid address 'nope' please choose one of [local s3 azure mem transient gs]"}}) {
    FakeConfig cfg;
    cfg.type = c.type;
    auto adapter = buildAdapter(context::Background(), nullptr, cfg, nullptr);
    ASSERT_FALSE(adapter) << c.type;
    EXPECT_EQ(adapter.error().Message(), c.message);
    EXPECT_TRUE(errors::Is(adapter.error(), ErrInvalidAddress));
  }
}

TEST_F(FactoryTest, RefusedTypesReturnTheAccessorError) {
  // Neither optional is set in the fake, so the accessor refuses. "GS" in capitals shows that
  // lower-casing happens before the accessor is chosen.
  for (const std::string type : {"azure", "GS"}) {
    FakeConfig cfg;
    cfg.type = type;
    auto adapter = buildAdapter(context::Background(), nullptr, cfg, nullptr);
    ASSERT_FALSE(adapter);
    EXPECT_TRUE(errors::Is(adapter.error(), config::ErrUnsupportedBlockAdapterType)) << adapter.error().Message();
  }
}

TEST_F(FactoryTest, AzureSettingsBuildTheAzureAdapter) {
  FakeConfig cfg;
  cfg.type = "Azure";
  cfg.azure = params::Azure{};
  cfg.azure->StorageAccount = "acct";
  auto adapter = buildAdapter(context::Background(), nullptr, cfg, nullptr);
  ASSERT_TRUE(adapter) << adapter.error().Message();
  EXPECT_EQ((*adapter)->BlockstoreType(), "azure");
  // The same configuration with a domain the adapter rejects: the constructor's message must
  // arrive with nothing added in front.
  cfg.azure->Domain = "example.com";
  adapter = buildAdapter(context::Background(), nullptr, cfg, nullptr);
  ASSERT_FALSE(adapter);
  EXPECT_EQ(adapter.error().Message(), "invalid Azure Domain");
}

TEST_F(FactoryTest, LocalAdapterHonoursItsSettingsAndExtraOptions) {
  FakeConfig cfg;
  cfg.type = "local";
  cfg.local.Path = dir_ + "/root";
  bool extra_applied = false;
  FactoryOptions options{
      .LocalOptions = {[&](local::Adapter&) { extra_applied = true; }}, .S3Options = {}, .GSOptions = {}};
  auto adapter = buildAdapter(context::Background(), nullptr, cfg, &options);
  ASSERT_TRUE(adapter) << adapter.error().Message();
  EXPECT_TRUE(extra_applied);
  // The directory did not exist before the call, so building the adapter must have created it.
  EXPECT_TRUE(std::filesystem::is_directory(dir_ + "/root"));
}

TEST_F(FactoryTest, LocalPathThatCannotBeCreatedNamesThePath) {
  // A regular file used as a parent directory makes creation fail for any user, root included, so
  // this test needs no skip.
  const std::string file = dir_ + "/file";
  { std::ofstream(file) << "x"; }
  FakeConfig cfg;
  cfg.type = "local";
  cfg.local.Path = file + "/root";
  auto adapter = buildAdapter(context::Background(), nullptr, cfg, nullptr);
  ASSERT_FALSE(adapter);
  // Only the start is compared, because the rest of the message describes the underlying failure
  // and is not fixed here.
  EXPECT_TRUE(
      adapter.error().Message().starts_with("got error opening a local block adapter with path " + file + "/root: "))
      << adapter.error().Message();
}

TEST_F(FactoryTest, UnwritableLocalPathNamesThePath) {
  // Permission bits do not stop root from writing, so the expected error would not occur.
  if (::geteuid() == 0) GTEST_SKIP() << "root may write anywhere";
  // Mode 0500 lets the owner list and enter the directory but not write to it.
  ASSERT_EQ(::chmod(dir_.c_str(), 0500), 0);
  FakeConfig cfg;
  cfg.type = "local";
  cfg.local.Path = dir_;
  auto adapter = buildAdapter(context::Background(), nullptr, cfg, nullptr);
  ASSERT_FALSE(adapter);
  EXPECT_EQ(adapter.error().Message(),
            "got error opening a local block adapter with path " + dir_ + ": path provided is not writable");
  EXPECT_TRUE(errors::Is(adapter.error(), local::ErrPathNotWritable));
}

}  // namespace
}  // namespace vexmor::block::factory

namespace vexmor::block::factory {
namespace {

// Sets an environment variable for one scope and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // Copied into a string at once, because the pointer from getenv may become invalid when the
    // variable is changed below.
    if (const char* old = std::getenv(name)) old_ = old;
    // A null value removes the variable for the scope, which is how a test hides a setting
    // inherited from the caller.
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    // A variable that was absent before is removed again rather than left as an empty string.
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Not copied, so the name must outlive the guard; the tests pass string literals.
  const char* name_;
  std::optional<std::string> old_;
};

TEST_F(FactoryTest, GSAdapterIsBuiltFromItsSettings) {
  const auto& fake = test::gcsfake::Shared();
  // Set before any adapter is built and kept until the test ends, so both cases talk to the fake
  // server.
  ScopedEnv emulator("STORAGE_EMULATOR_HOST", fake.endpoint.c_str());
  const std::string key_file = dir_ + "/key.json";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the factory reads it.
  std::ofstream(key_file) << fake.credentials_json;
  struct Case {
    std::string name;
    params::GS gs;
  };
  params::GS from_file;
  from_file.CredentialsFile = key_file;
  from_file.PreSignedExpiry = std::chrono::minutes(5);
  from_file.DisablePreSignedUI = true;
  params::GS from_json;
  from_json.CredentialsJSON = fake.credentials_json;
  // 32 bytes is the length of an AES-256 key, as Google Cloud Storage requires for
  // customer-supplied keys.
  from_json.ServerSideEncryptionCustomerSupplied = std::string(32, 'c');
  // Both kinds of key are set on purpose; the refused pre-signed URL below shows that the customer
  // key took effect.
  from_json.ServerSideEncryptionKmsKeyID = "ignored while a customer key is set";
  for (const Case& c : std::vector<Case>{{"file", from_file}, {"json", from_json}}) {
    SCOPED_TRACE(c.name);
    FakeConfig cfg;
    cfg.type = "GS";
    cfg.gs = c.gs;
    auto adapter = buildAdapter(context::Background(), nullptr, cfg, nullptr);
    ASSERT_TRUE(adapter) << adapter.error().Message();
    EXPECT_EQ((*adapter)->BlockstoreType(), "gs");
    EXPECT_EQ((*adapter)->GetStorageNamespaceInfo("").PreSignSupportUI, !c.gs.DisablePreSignedUI);
    // The process ID keeps parallel test runs apart on a shared server, and the case name keeps
    // the two cases apart within a run.
    const ObjectPointer obj{"", "gs://vexmor-test/factory-" + std::to_string(::getpid()), c.name,
                            IdentifierTypeRelative};
    StringReader data("built");
    auto put = (*adapter)->Put(context::Background(), obj, 5, data, {});
    ASSERT_TRUE(put) << put.error().Message();
    auto got = (*adapter)->Get(context::Background(), obj);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(ReadAll(**got).value_or("?"), "built");
    const auto before = std::chrono::system_clock::now();
    auto url = (*adapter)->GetPreSignedURL(context::Background(), obj, PreSignModeWrite, "");
    // Only the "json" case takes this branch. Its URL must be refused, so there is no expiry to
    // check and the loop moves on.
    if (c.gs.ServerSideEncryptionCustomerSupplied) {
      ASSERT_FALSE(url);  // the object carries the customer key
      EXPECT_TRUE(errors::Is(url.error(), gs::ErrPreSignedURLWithCustomerKey));
      continue;
    }
    ASSERT_TRUE(url) << url.error().Message();
    // The expiry must lie five minutes after the moment of signing, which falls between the two
    // clock readings. The second of slack at the lower end allows for an expiry cut to whole
    // seconds.
    EXPECT_GE(url->Expiry, before + std::chrono::minutes(5) - std::chrono::seconds(1));
    EXPECT_LE(url->Expiry, std::chrono::system_clock::now() + std::chrono::minutes(5));
  }
}

TEST_F(FactoryTest, GSClientNeedsUsableCredentials) {
  // With the emulator and the default key file both hidden, the settings are the only source of
  // credentials, whatever the caller's environment holds.
  ScopedEnv no_emulator("STORAGE_EMULATOR_HOST", nullptr);
  ScopedEnv no_default("GOOGLE_APPLICATION_CREDENTIALS", nullptr);
  params::GS none;
  auto missing = BuildGSClient(context::Background(), none);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Message().find("could not find default credentials"), std::string::npos);
  params::GS broken;
  // A credential type the client does not accept, with a recognisable value to search for in the
  // error.
  broken.CredentialsJSON = R"({"type": "authorized_user", "client_secret": "s3cr3t"})";
  auto refused = BuildGSClient(context::Background(), broken);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(errors::Is(refused.error(), gcs::ErrInvalidCredentials));
  // npos means the text was not found: the message must not repeat values from the credentials.
  EXPECT_EQ(refused.error().Message().find("s3cr3t"), std::string::npos);
  params::GS unreadable;
  // The directory is new for this test and nothing creates this file, so reading it must fail.
  unreadable.CredentialsFile = dir_ + "/absent.json";
  EXPECT_FALSE(BuildGSClient(context::Background(), unreadable));
}

}  // namespace
}  // namespace vexmor::block::factory
