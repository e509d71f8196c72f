#pragma once
// The Redis servers that scripts/test starts, as driver settings, for the tests and benchmarks of
// code that talks to Redis. Each fails with a message saying how to start its server when its
// variables are not set.

#include <memory>
#include <string>

#include "pkg/kv/kvparams/kvparams.h"
#include "platform/redisclient/client.h"

namespace vexmor::kv::redis {

// The standalone server with its password, logical database 3.
Result<kvparams::Redis> StandaloneSettings();
// The three-master cluster, all addresses given, cluster mode on.
Result<kvparams::Redis> ClusterSettings();
// The TLS server. With trust_ca, the test's certificate authority is made trusted for the process
// (SSL_CERT_FILE); the certificate is verified either way.
Result<kvparams::Redis> TLSSettings(bool trust_ca);
// A raw client with the settings' server, credentials and database; fails the test when it cannot.
std::unique_ptr<redisclient::Client> MustClient(const kvparams::Redis& settings);

}  // namespace vexmor::kv::redis
