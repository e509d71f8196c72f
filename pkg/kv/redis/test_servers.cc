/*
 * Builds driver settings for the Redis test servers from environment variables, and raw clients
 * from such settings. A missing variable comes back as an error for the test to handle, whereas a
 * client that cannot be made is recorded as a test failure.
 */
#include "pkg/kv/redis/test_servers.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "pkg/kv/redis/redis.h"

namespace vexmor::kv::redis {

namespace {

// Starts in mid-sentence because Env puts the variable's name in front of it.
constexpr const char* kHowToStart =
    "is not set; run scripts/test, or start the Redis test servers by hand: source scripts/redis-test-servers.sh "
    "(with a free_port function), then redis_test_start; redis_test_wait";

Result<std::string> Env(const char* name) {
  const char* value = std::getenv(name);
  // An empty variable is treated like one that is not set.
  if (value == nullptr || *value == '\0') return Fail(errors::Errorf("{} {}", name, kHowToStart));
  return std::string(value);
}

}  // namespace

Result<kvparams::Redis> StandaloneSettings() {
  auto addr = Env("VEXMOR_TEST_REDIS_ADDR");
  if (!addr) return Fail(addr.error());
  auto password = Env("VEXMOR_TEST_REDIS_PASSWORD");
  if (!password) return Fail(password.error());
  return kvparams::Redis{.endpoint = *addr, .password = *password, .database = 3};
}

Result<kvparams::Redis> ClusterSettings() {
  auto addrs = Env("VEXMOR_TEST_REDIS_CLUSTER");
  if (!addrs) return Fail(addrs.error());
  return kvparams::Redis{.endpoint = *addrs, .cluster_mode = true};
}

Result<kvparams::Redis> TLSSettings(bool trust_ca) {
  auto addr = Env("VEXMOR_TEST_REDIS_TLS_ADDR");
  if (!addr) return Fail(addr.error());
  auto ca = Env("VEXMOR_TEST_REDIS_TLS_CA");
  if (!ca) return Fail(ca.error());
  // This changes the environment of the whole process and replaces an earlier value. A later call
  // with trust_ca false does not undo it, so tests that need an untrusted certificate depend on
  // order.
  if (trust_ca) ::setenv("SSL_CERT_FILE", ca->c_str(), 1);
  return kvparams::Redis{.endpoint = *addr, .enable_tls = true};
}

std::unique_ptr<redisclient::Client> MustClient(const kvparams::Redis& settings) {
  auto client = redisclient::NewUniversalClient(ClientOptions(settings));
  // The message is evaluated only when the expectation fails, so error() is not called on a good
  // client.
  EXPECT_TRUE(client) << client.error().Message();
  // EXPECT_TRUE does not end the test, so the caller gets null after a failure and must check
  // before using it.
  return client ? *std::move(client) : nullptr;
}

}  // namespace vexmor::kv::redis
