/*
 * Exercises the service configuration along two paths. The load cases send YAML text through key
 * registration, defaults, strict decoding and validation, then look for an expected fragment in
 * the error. The other tests fill a Configuration by hand: some check what its storage methods
 * give the adapter factory or refuse, the rest call ValidateConfiguration directly. No defaults
 * are applied to those hand-built objects, so settings a test does not touch stay at their initial
 * values.
 */
#include "services/mirroring/configuration.h"

#include <stdlib.h>

#include <functional>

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
  // The prepended line already uses the top-level auth key, so a case that wrote its own auth
  // section would repeat that key in one document.
  if (Error err = loader.ReadYAML("auth: {encrypt: {secret_key: k}}\n" + yaml)) return err;
  // The defaults fill the keys that a one-line case leaves out. Without them, a case that sets
  // only cooldowns would reach validation with a run interval of 0s, which is a fault in itself.
  SetConfigDefaults(loader);
  Configuration cfg;
  // A decode error ends the load here, so a case sees either the decoder's error or the
  // validator's, never both.
  if (Error err = settings::DecodeStrict(loader, cfg)) return err;
  return ValidateConfiguration(cfg);
}

TEST(ConfigurationLoad, SettingsThatCannotWorkAreRefusedWithTheirKey) {
  struct Case {
    const char* yaml;
    const char* want;  // in the error; null: the file loads
  };
  // Zero needs no unit: it decodes to 0s, which is refused as a run interval but accepted as a
  // cooldown. A faulty address is quoted in its escaped form, so the expected text holds %20 where
  // the YAML has a space.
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
    // ASSERT leaves the whole test body, so a faulty setting that loads also stops the cases after
    // it; the trace names the YAML concerned.
    ASSERT_TRUE(err);
    EXPECT_NE(err.Message().find(c.want), std::string::npos) << err.Message();
  }
}

TEST(ConfigurationAdapterConfig, AzureAndGSAreRefusedBeforeTheFactoryList) {
  // The loop variable is a std::string, not the list's const char*, so that the concatenation with
  // the message below compiles.
  for (const std::string type : {"azure", "gs"}) {
    Configuration cfg;
    cfg.Blockstore.Type = type;
    auto adapter = block::factory::buildAdapter(context::Background(), nullptr, cfg, nullptr);
    ASSERT_FALSE(adapter);
    EXPECT_EQ(adapter.error().Message(), type + ": unsupported block adapter type");
    EXPECT_TRUE(errors::Is(adapter.error(), config::ErrUnsupportedBlockAdapterType));
  }
}

// HOME is set to a fixed directory so that the expected path does not depend on the machine:
// "~/data/blocks" must become "/home/tester/data/blocks".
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

  // A tilde followed by a name means another user's home in shell notation. Only the plain "~/"
  // form is expanded, so this one must fail with an error that quotes the path as configured.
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
  // With just the region set, absent credentials must come out as empty strings and an absent web
  // identity must stay absent.
  auto only_region = cfg.BlockstoreS3Params();
  ASSERT_TRUE(only_region);
  EXPECT_EQ(only_region->Region, "eu-west-1");
  EXPECT_TRUE(only_region->Credentials.AccessKeyID.empty());
  EXPECT_FALSE(only_region->WebIdentity);

  // The reference edits the section in place, so the second BlockstoreS3Params call has to reflect
  // values set after the first one.
  auto& s3 = *cfg.Blockstore.S3;
  s3.Auth.Credentials = config::S3Credentials{config::SecureString("AKID"), config::SecureString("SECRET"),
                                              config::SecureString("TOKEN")};
  // This endpoint and the vending section below are filled on purpose: the later checks for empty
  // values prove that they are dropped only because the source holds something.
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

// Key-value settings that would wrap, open connections by the thousand or switch a wait off are
// refused at load, each naming its key.
TEST(ConfigurationValidation, KeyValueSettingsAreCheckedWithTheirKeys) {
  using std::chrono::seconds;
  struct Case {
    std::string want;  // a fault in the error text; empty: no fault of the database sections
    std::function<void(Configuration&)> set;
  };
  // Each backend section is optional and emplace creates it, so a case carries just the backend it
  // is about. Expected texts that stop at "is outside" leave the permitted range open.
  const std::vector<Case> cases = {
      {"mirrors_database.redis.endpoint: port \"99999\" of \"127.0.0.1:99999\" is not a number in 1..65535",
       [](auto& c) {
         auto& s = c.MirrorsDatabase.Redis.emplace();
         s.Endpoint = "127.0.0.1:99999";
       }},
      {"refstore_database.redis.endpoint: port \"0\"",
       [](auto& c) {
         auto& s = c.RefstoreDatabase.Redis.emplace();
         // Several addresses are separated by semicolons and each is checked: a:6379 is valid, so
         // the reported fault must come from the second one, whose port 0 lies below 1..65535.
         s.Endpoint = "a:6379;b:0";
       }},
      {"mirrors_database.redis.endpoint: \"redis\" is not host:port",
       [](auto& c) {
         auto& s = c.MirrorsDatabase.Redis.emplace();
         s.Endpoint = "redis";
       }},
      {"mirrors_database.redis.pool_size: 99999999999 is outside 0..1000",
       [](auto& c) {
         auto& s = c.MirrorsDatabase.Redis.emplace();
         // This number exceeds the 32-bit maximum of 2147483647. Seeing it whole in the message
         // shows that the range check runs before any narrowing could wrap it.
         s.PoolSize = 99999999999;
       }},
      {"mirrors_database.redis.min_idle_conns: 20 is outside 0..10",
       [](auto& c) {
         auto& s = c.MirrorsDatabase.Redis.emplace();
         // The pool size becomes the upper bound for idle connections: with a pool of 10 the range
         // is 0..10, so 20 is refused although it is far below the general cap of 1000.
         s.PoolSize = 10;
         s.MinIdleConns = 20;
       }},
      {"mirrors_database.redis.database: -1 is outside",
       [](auto& c) {
         auto& s = c.MirrorsDatabase.Redis.emplace();
         s.Database = -1;
       }},
      {"mirrors_database.redis.read_timeout: -1s must not be negative",
       [](auto& c) {
         auto& s = c.MirrorsDatabase.Redis.emplace();
         s.ReadTimeout = seconds(-1);
       }},
      {"mirrors_database.redis.batch_size: 1000000 is outside 0..10000",
       [](auto& c) {
         auto& s = c.MirrorsDatabase.Redis.emplace();
         s.BatchSize = 1'000'000;
       }},
      {"mirrors_database.postgres.max_open_connections: 100000 is outside 0..1000",
       [](auto& c) {
         auto& s = c.MirrorsDatabase.Postgres.emplace();
         s.MaxOpenConnections = 100'000;
       }},
      {"mirrors_database.postgres.connection_max_lifetime: -5s must not be negative",
       [](auto& c) {
         auto& s = c.MirrorsDatabase.Postgres.emplace();
         s.ConnectionMaxLifetime = seconds(-5);
       }},
      {"mirrors_database.dynamodb.max_connections: -1 is outside 0..1000",
       [](auto& c) {
         auto& s = c.MirrorsDatabase.DynamoDB.emplace();
         s.MaxConnections = -1;
       }},
      {"mirrors_database.dynamodb.scan_limit: -5 is outside",
       [](auto& c) {
         auto& s = c.MirrorsDatabase.DynamoDB.emplace();
         s.ScanLimit = -5;
       }},
      {"mirrors_database.dynamodb.credentials_cache_expiry_window_jitter_fraction: 1.5 is outside 0..1",
       [](auto& c) {
         auto& s = c.MirrorsDatabase.DynamoDB.emplace();
         s.CredentialsCacheExpiryWindowJitterFraction = 1.5;
       }},
      {"mirrors_database.dynamodb.credentials_cache_expiry_window: -1s must not be negative",
       [](auto& c) {
         auto& s = c.MirrorsDatabase.DynamoDB.emplace();
         s.CredentialsCacheExpiryWindow = seconds(-1);
       }},
      {"mirrors_database.dynamodb.endpoint: \"http://127.0.0.1:70000\" has a port outside 1..65535",
       [](auto& c) {
         auto& s = c.MirrorsDatabase.DynamoDB.emplace();
         s.Endpoint = "http://127.0.0.1:70000";
       }},
      {"mirrors_database.cosmosdb.throughput: -400 is outside",
       [](auto& c) {
         auto& s = c.MirrorsDatabase.CosmosDB.emplace();
         s.Throughput = -400;
       }},
      {"mirrors_database.local.prefetch_size: -1 is outside",
       [](auto& c) {
         auto& s = c.MirrorsDatabase.Local.emplace();
         s.PrefetchSize = -1;
       }},
      // What the service is run with passes.
      {"",
       [](auto& c) {
         {
           auto& s = c.MirrorsDatabase.Redis.emplace();
           // The brackets keep the colons of the IPv6 address apart from the one before its port,
           // so this list must be read as two addresses with ports 6379 and 6380.
           s.Endpoint = "10.0.0.1:6379;[::1]:6380";
           s.PoolSize = 50;
         }
         {
           auto& s = c.RefstoreDatabase.DynamoDB.emplace();
           s.ScanLimit = 1000;
           s.MaxAttempts = 5;
           s.CredentialsCacheExpiryWindow = seconds(60);
           s.CredentialsCacheExpiryWindowJitterFraction = 0.2;
         }
         {
           auto& s = c.RefstoreDatabase.Postgres.emplace();
           s.MaxOpenConnections = 25;
           s.MaxIdleConnections = 5;
         }
       }},
  };
  for (const auto& c : cases) {
    Configuration cfg;
    c.set(cfg);
    const std::string got = errors::Text(ValidateConfiguration(cfg));
    if (c.want.empty()) {
      // Other sections are still unset and may add faults of their own, such as the zero run
      // interval, so an empty error cannot be expected. The searched text is the part that the
      // keys of both database sections share.
      EXPECT_EQ(got.find("_database."), std::string::npos) << got;
    } else {
      EXPECT_NE(got.find(c.want), std::string::npos) << "want " << c.want << "\n got " << got;
    }
  }
}

}  // namespace
}  // namespace vexmor::mirroring
