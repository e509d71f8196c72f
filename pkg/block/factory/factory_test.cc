#include "pkg/block/factory/factory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace vexmor::block::factory {
namespace {

// Settings served from plain fields; Azure (unless azure is set) and GS are refused as the service
// refuses them.
struct FakeConfig final : config::AdapterConfig {
  std::string type;
  params::Local local;
  std::optional<params::Azure> azure;
  Result<params::Azure> BlockstoreAzureParams() const override {
    if (azure) return *azure;
    return Fail(errors::Wrap(config::ErrUnsupportedBlockAdapterType, "azure"));
  }
  std::string BlockstoreDescription() const override { return ""; }
  Result<params::GS> BlockstoreGSParams() const override {
    return Fail(errors::Wrap(config::ErrUnsupportedBlockAdapterType, "gs"));
  }
  Result<params::Local> BlockstoreLocalParams() const override { return local; }
  Result<params::S3> BlockstoreS3Params() const override { return params::S3{}; }
  std::string BlockstoreType() const override { return type; }
  std::optional<std::string> GetDefaultNamespacePrefix() const override { return std::nullopt; }
  std::string ID() const override { return ""; }
  bool IsBackwardsCompatible() const override { return false; }
};

class FactoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "factory-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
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
  for (const auto& c : std::vector<Case>{{"Local", "local"},
                                         {"S3", "s3"},
                                         {"MEMORY", "mem"},
                                         {"mem", "mem"},
                                         {"Transient", "transient"}}) {
    FakeConfig cfg;
    cfg.type = c.type;
    cfg.local.Path = dir_ + "/root";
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
  for (const auto& c : std::vector<Case>{
           {"", "invalid address '' please choose one of [local s3 azure mem transient gs]"},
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
  FactoryOptions options{.LocalOptions = {[&](local::Adapter&) { extra_applied = true; }}, .S3Options = {}};
  auto adapter = buildAdapter(context::Background(), nullptr, cfg, &options);
  ASSERT_TRUE(adapter) << adapter.error().Message();
  EXPECT_TRUE(extra_applied);
  EXPECT_TRUE(std::filesystem::is_directory(dir_ + "/root"));
}

TEST_F(FactoryTest, LocalPathThatCannotBeCreatedNamesThePath) {
  const std::string file = dir_ + "/file";
  { std::ofstream(file) << "x"; }
  FakeConfig cfg;
  cfg.type = "local";
  cfg.local.Path = file + "/root";
  auto adapter = buildAdapter(context::Background(), nullptr, cfg, nullptr);
  ASSERT_FALSE(adapter);
  EXPECT_TRUE(adapter.error().Message().starts_with("got error opening a local block adapter with path " + file +
                                                    "/root: "))
      << adapter.error().Message();
}

TEST_F(FactoryTest, UnwritableLocalPathNamesThePath) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may write anywhere";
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
