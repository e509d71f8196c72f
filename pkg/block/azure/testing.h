#pragma once
// The tests' way to azurite: settings from the variables scripts/test exports, and fresh
// containers under the test account.

#include <gtest/gtest.h>

// Settings records are written with only the fields a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "pkg/block/azure/adapter.h"
#include "platform/httpclient/client.h"

namespace vexmor::block::azure::testing {

inline constexpr const char* kHowToStart =
    "VEXMOR_TEST_AZURE_ENDPOINT is not set; run scripts/test, or start azurite by hand "
    "(AZURITE_ACCOUNTS=vexmortest:KEY test/servers/node_modules/.bin/azurite-blob --blobHost 127.0.0.1 "
    "--blobPort PORT --inMemoryPersistence --disableTelemetry --cert CERT.pem --key KEY.pem --oauth basic) and "
    "export VEXMOR_TEST_AZURE_ENDPOINT=https://127.0.0.1:PORT/vexmortest VEXMOR_TEST_AZURE_ACCOUNT=vexmortest "
    "VEXMOR_TEST_AZURE_KEY=KEY VEXMOR_TEST_AZURE_CA=CERT.pem";

inline std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}
inline bool HaveServer() { return !Env("VEXMOR_TEST_AZURE_ENDPOINT").empty(); }

// The HTTP client of the tests: it trusts the certificate azurite was started with.
inline std::shared_ptr<httpclient::Doer> TestHTTP() {
  static const auto http = httpclient::NewClient({.idle_conn_timeout = std::chrono::seconds(4),
                                                  .follow_redirects = false,
                                                  .ca_file = Env("VEXMOR_TEST_AZURE_CA")});
  return http;
}

inline params::Azure ServerSettings() {
  params::Azure s;
  s.StorageAccount = Env("VEXMOR_TEST_AZURE_ACCOUNT");
  s.StorageAccessKey = Env("VEXMOR_TEST_AZURE_KEY");
  s.TestEndpointURL = Env("VEXMOR_TEST_AZURE_ENDPOINT");
  return s;
}

// A new, empty container of the test account; its namespace URL with prefix appended.
inline std::string FreshNamespace(const std::string& prefix = "prefix") {
  static std::atomic<int> n{0};
  const std::string container = fmt::format("t{}-{}", ::getpid(), n++);
  auto client = BuildAzureServiceClient(ServerSettings(), {.http = TestHTTP()});
  EXPECT_TRUE(client) << client.error().Message();
  if (!client) return "";
  Error err = (*client)->NewContainerClient(container)->Create(context::Background());
  EXPECT_FALSE(err) << err.Message();
  return fmt::format("https://{}.blob.core.windows.net/{}{}{}", ServerSettings().StorageAccount, container,
                     prefix.empty() ? "" : "/", prefix);
}

inline std::shared_ptr<Adapter> MustAdapter(params::Azure settings = ServerSettings(),
                                            std::vector<AdapterOption> options = {}) {
  options.insert(options.begin(), WithHTTPClient(TestHTTP()));
  auto adapter = NewAdapter(context::Background(), settings, options);
  EXPECT_TRUE(adapter) << adapter.error().Message();
  return adapter ? *adapter : nullptr;
}

}  // namespace vexmor::block::azure::testing
