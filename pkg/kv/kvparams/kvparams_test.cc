/*
 * Checks how configuration sections become driver settings: home directory expansion, the refusals
 * of `NewConfig`, the fields it carries over and the defaults applied afterwards. Tests that
 * expand "~" use the `HomeDirTest` fixture, which sets HOME to a fixed directory and puts the old
 * state back. The others build a `config::Database` or a settings struct directly and need no
 * environment.
 */
#include "pkg/kv/kvparams/kvparams.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace vexmor::kv::kvparams {
namespace {

class HomeDirTest : public ::testing::Test {
 protected:
  // The environment belongs to the whole process, so the old value is kept for `TearDown`;
  // otherwise later tests would see the fake home.
  void SetUp() override {
    if (const char* h = std::getenv("HOME")) saved_ = h;
    setenv("HOME", "/home/tester", 1);
  }
  void TearDown() override {
    // An unset HOME has to be unset again. Restoring it as an empty string would be a different
    // state, which is why `saved_` is an optional.
    if (saved_) {
      setenv("HOME", saved_->c_str(), 1);
    } else {
      unsetenv("HOME");
    }
  }
  std::optional<std::string> saved_;
};

TEST_F(HomeDirTest, ExpandsOnlyTheCurrentUsersHome) {
  // Covers a bare "~", the trailing slash, and a rest that needs cleaning. A "~" that is not the
  // first character is ordinary text.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"~", "/home/tester"},
      {"~/", "/home/tester"},
      {"~/kv", "/home/tester/kv"},
      {"~/a//b/../c/.", "/home/tester/a/c"},
      {"/var/kv", "/var/kv"},
      {"memory:x", "memory:x"},
      {"relative/~/x", "relative/~/x"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) {
    auto got = ExpandHomeDir(in);
    ASSERT_TRUE(got) << in;
    EXPECT_EQ(*got, want) << in;
  }
  auto refused = ExpandHomeDir("~bob/db");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "cannot expand user-specific home dir");
}

// The type is "postgres", yet the bad path of the unused local section must still fail the whole
// configuration.
TEST_F(HomeDirTest, LocalPathCheckedWhateverTheType) {
  config::Database db;
  db.Type = "postgres";
  db.Local.emplace().Path = "~bob/db";
  db.Postgres.emplace();
  auto config = NewConfig(db);
  ASSERT_FALSE(config);
  // The message quotes the path as configured, followed by the cause.
  EXPECT_EQ(config.error().Message(), "parse database local path '~bob/db': cannot expand user-specific home dir");

  // Same database with only the path mended: now both sections arrive, and those never set stay
  // absent.
  db.Local->Path = "~/kv";
  config = NewConfig(db);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->type, "postgres");
  EXPECT_EQ(config->local->path, "/home/tester/kv");
  EXPECT_TRUE(config->postgres.has_value());
  EXPECT_FALSE(config->redis.has_value());
  EXPECT_FALSE(config->dynamodb.has_value());
}

TEST(NewConfig, AutoscaleRequiresThroughput) {
  config::Database db;
  db.Type = "cosmosdb";
  db.CosmosDB.emplace();
  db.CosmosDB->Endpoint = "https://x";
  db.CosmosDB->Autoscale = true;
  auto config = NewConfig(db);
  ASSERT_FALSE(config);
  // The text puts the wrapping message before the sentinel's, while `errors::Is` still finds the
  // sentinel below it.
  EXPECT_EQ(config.error().Message(), "enabling autoscale requires setting the throughput param: bad configuration");
  EXPECT_TRUE(errors::Is(config.error(), ErrBadConfiguration));

  db.CosmosDB->Throughput = 400;
  config = NewConfig(db);
  ASSERT_TRUE(config);
  EXPECT_TRUE(config->cosmosdb->strong_consistency);
  EXPECT_EQ(config->cosmosdb->throughput, 400);
}

// The endpoint list must arrive unsplit and the password unwrapped. `MaxConnections` is worth
// checking because it changes its name to `max_connections_per_host`. Two driver sections are
// filled at once, and neither displaces the other.
TEST(NewConfig, CarriesDriverSectionsUnchanged) {
  config::Database db;
  db.Type = "redis";
  db.DynamoDB.emplace();
  db.DynamoDB->TableName = "t";
  db.DynamoDB->ScanLimit = 1000;
  db.DynamoDB->MaxConnections = 7;
  db.Redis.emplace();
  db.Redis->Endpoint = "a:1;b:2";
  db.Redis->Password = config::SecureString("pw");
  db.Redis->BatchSize = 5;
  db.Redis->UseIAMAuth = true;
  auto config = NewConfig(db);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->redis->endpoint, "a:1;b:2");
  EXPECT_EQ(config->redis->password, "pw");
  EXPECT_EQ(config->redis->batch_size, 5);
  EXPECT_EQ(config->dynamodb->table_name, "t");
  EXPECT_EQ(config->dynamodb->max_connections_per_host, 7);
}

TEST(DriverDefaults, RedisBatchSizesAndNamespace) {
  struct Case {
    int batch, max, want;
  };
  // In order: capped by the maximum, both defaults, below the default maximum, default capped at
  // 300, and a negative maximum that counts as unset.
  for (const auto& c :
       std::vector<Case>{{5000, 2000, 2000}, {0, 0, 1000}, {50, 0, 50}, {0, 300, 300}, {5000, -1, 1000}}) {
    EXPECT_EQ(RedisBatchSize(Redis{.batch_size = c.batch, .max_batch_size = c.max}), c.want) << c.batch << "/" << c.max;
  }
  const std::vector<std::pair<std::string, std::string>> ns = {
      {"", ""}, {"  ", ""}, {" app ", "app:"}, {"app:", "app:"}};
  for (const auto& [in, want] : ns) EXPECT_EQ(RedisKeyPrefix(Redis{.namespace_ = in}), want) << in;
  EXPECT_EQ(PostgresScanPageSize(Postgres{}), 1000);
  EXPECT_EQ(PostgresScanPageSize(Postgres{.scan_page_size = 20}), 20);
}

}  // namespace
}  // namespace vexmor::kv::kvparams
