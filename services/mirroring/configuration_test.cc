#include "services/mirroring/configuration.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include "pkg/block/factory/factory.h"
#include "platform/settings/loader.h"

namespace vexmor::mirroring {
namespace {

// Loads a file's text as the run command does: keys, the file, the defaults, the strict decode
// and the checks of the whole. The sealing key is set so that only the case's own fault remains.
Error LoadConfiguration(const std::string& yaml) {
  settings::Loader loader("REPLICATION");
  settings::RegisterKeys<Configuration>(loader);
  if (Error err = loader.ReadYAML("auth: {encrypt: {secret_key: k}}\n" + yaml)) return err;
  SetConfigDefaults(loader);
  Configuration cfg;
  if (Error err = settings::DecodeStrict(loader, cfg)) return err;
  return ValidateConfiguration(cfg);
}

TEST(ConfigurationLoad, SettingsThatCannotWorkAreRefusedWithTheirKey) {
  struct Case {
    const char* yaml;
    const char* want;  // in the error; null: the file loads
  };
  const Case cases[] = {
      // A bare number for a duration would count nanoseconds: an idle loop every 5 ns.
      {"validator: {run_interval: 5}", "'validator.run_interval': 5 is a number without a unit"},
      {"validator: {metarange_presence_cache: {expiry: 90}}", "'validator.metarange_presence_cache.expiry'"},
      {"validator: {run_interval: 5s}", nullptr},
      {"validator: {run_interval: '5'}", "'validator.run_interval'"},  // quoted: a text without a unit
      {"validator: {run_interval: 0}", "validator.run_interval: 0s must be positive"},
      {"validator: {cooldown_on_missing: -1s}", "validator.cooldown_on_missing: -1s must not be negative"},
      {"validator: {cooldown_on_error: -30s}", "validator.cooldown_on_error: -30s must not be negative"},
      {"validator: {cooldown_on_missing: 0s, cooldown_on_error: 2m}", nullptr},
      {"stats: {address: not a url}", "stats.address: \"not%20a%20url\" holds white space"},
      {"stats: {address: stats.example.com}", "stats.address: \"stats.example.com\" is not"},
      {"stats: {address: 'ftp://stats.example.com'}", "stats.address: \"ftp://stats.example.com\" is not an http"},
      {"stats: {address: 'https://stats.example.com:8443/v1'}", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    Error err = LoadConfiguration(c.yaml);
    if (c.want == nullptr) {
      EXPECT_FALSE(err) << err.Message();
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_NE(err.Message().find(c.want), std::string::npos) << err.Message();
  }
}

TEST(ConfigurationAdapterConfig, AzureAndGSAreRefusedBeforeTheFactoryList) {
  for (const std::string type : {"azure", "gs"}) {
    Configuration cfg;
    cfg.Blockstore.Type = type;
    auto adapter = block::factory::buildAdapter(context::Background(), nullptr, cfg, nullptr);
    ASSERT_FALSE(adapter);
    EXPECT_EQ(adapter.error().Message(), type + ": unsupported block adapter type");
    EXPECT_TRUE(errors::Is(adapter.error(), config::ErrUnsupportedBlockAdapterType));
  }
}

TEST(ConfigurationAdapterConfig, LocalPathIsHomeExpanded) {
  ::setenv("HOME", "/home/tester", 1);
  Configuration cfg;
  cfg.Blockstore.Local = config::BlockstoreLocal{
      .Path = "~/data/blocks", .ImportEnabled = true, .ImportHidden = true, .AllowedExternalPrefixes = {"/mnt"}};
  auto local = cfg.BlockstoreLocalParams();
  ASSERT_TRUE(local) << local.error().Message();
  EXPECT_EQ(local->Path, "/home/tester/data/blocks");
  EXPECT_TRUE(local->ImportEnabled);
  EXPECT_TRUE(local->ImportHidden);
  EXPECT_EQ(local->AllowedExternalPrefixes, std::vector<std::string>{"/mnt"});

  cfg.Blockstore.Local->Path = "~other/x";
  auto refused = cfg.BlockstoreLocalParams();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Message().starts_with("parse blockstore location URI ~other/x: "));
}

TEST(ConfigurationAdapterConfig, S3ParamsPassEverythingButPreSignedEndpointAndVending) {
  Configuration cfg;
  cfg.Blockstore.Type = "s3";
  cfg.Blockstore.S3 = config::BlockstoreS3{};
  cfg.Blockstore.S3->Region = "eu-west-1";
  auto only_region = cfg.BlockstoreS3Params();
  ASSERT_TRUE(only_region);
  EXPECT_EQ(only_region->Region, "eu-west-1");
  EXPECT_TRUE(only_region->Credentials.AccessKeyID.empty());
  EXPECT_FALSE(only_region->WebIdentity);

  auto& s3 = *cfg.Blockstore.S3;
  s3.Auth.Credentials = config::S3Credentials{config::SecureString("AKID"), config::SecureString("SECRET"),
                                              config::SecureString("TOKEN")};
  s3.PreSignedEndpoint = "https://presign.example";
  s3.CredentialsVending = config::S3CredentialsVending{
      .RoleArn = "arn:aws:iam::1:role/r", .SessionDuration = {}, .ExternalID = "", .Endpoint = ""};
  s3.WebIdentity = config::S3WebIdentity{.SessionDuration = std::chrono::minutes(10),
                                         .SessionExpiryWindow = std::chrono::minutes(1)};
  s3.PreSignedExpiry = std::chrono::minutes(5);
  s3.MaxRetries = 5;
  auto p = cfg.BlockstoreS3Params();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Credentials.AccessKeyID, "AKID");
  EXPECT_EQ(p->Credentials.SecretAccessKey, "SECRET");
  EXPECT_EQ(p->Credentials.SessionToken, "TOKEN");
  EXPECT_EQ(p->PreSignedEndpoint, "");
  EXPECT_FALSE(p->CredentialsVending);
  ASSERT_TRUE(p->WebIdentity);
  EXPECT_EQ(p->WebIdentity->SessionExpiryWindow, std::chrono::minutes(1));
  EXPECT_EQ(p->PreSignedExpiry, std::chrono::minutes(5));
  EXPECT_EQ(p->MaxRetries, 5);
}

}  // namespace
}  // namespace vexmor::mirroring
