/*
 * Builds the configuration for tests that talk to a real server, and a transport that lets them
 * inspect the traffic. Settings takes the address and certificate file from the environment, adds
 * a fresh random key, and reuses one client and one database name, both created on first use and
 * kept until the process ends. RecordingDoer copies each request under its mutex before handing it
 * to the wrapped transport, so a test sends through it, reads Calls and starts over with Reset.
 */
#include "pkg/kv/cosmosdb/cosmosdb_test_util.h"

#include <unistd.h>

#include <cstdlib>
#include <random>

#include <fmt/format.h>

#include "pkg/kv/kvtest/kvtest.h"
#include "platform/httpclient/client.h"
#include "platform/text/text.h"

namespace vexmor::kv::cosmosdb::testutil {

namespace {

// An unset variable and one set to nothing both give "", so callers need only test for emptiness.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

std::mt19937_64& Rng() {
  static std::mt19937_64 rng{std::random_device{}()};
  return rng;
}

}  // namespace

std::string Endpoint() { return Env(kEndpointVar); }
std::string CAFile() { return Env(kCAFileVar); }

Error SkipReason() {
  return errors::Wrapf(kvtest::ErrSkipDriver,
                       "set {} to a Cosmos DB server and {} to the authority of its certificate; scripts/test "
                       "starts test/servers/cosmosdb-server.js with a certificate of its own for them",
                       kEndpointVar, kCAFileVar);
}

std::string Unique(std::string_view what) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  // The process id separates concurrent test processes, and the random hex part separates names
  // made within one process.
  return fmt::format("{}-{}-{:x}", what, getpid(), Rng()());
}

std::string TestKey() {
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::string bytes(64, '\0');
  // The cast keeps the low 8 bits of each 64-bit draw, so 64 draws fill the key.
  for (auto& c : bytes) c = static_cast<char>(Rng()());
  return text::Base64Encode(bytes);
}

std::shared_ptr<httpclient::Doer> TrustingClient() {
  // The certificate file is read from the environment on the first call only; changing the
  // variable later has no effect.
  static const auto client = httpclient::NewClient({.ca_file = CAFile()});
  return client;
}

kvparams::Config Settings(std::string container) {
  // Static, so the containers of one process land in one database, while another process gets its
  // own.
  static const std::string database = Unique("vexmor-test");
  return kvparams::Config{.type = "cosmosdb",
                          .cosmosdb = kvparams::CosmosDB{.key = TestKey(),
                                                         .endpoint = Endpoint(),
                                                         .database = database,
                                                         .container = std::move(container),
                                                         .client = TrustingClient(),
                                                         .strong_consistency = true}};
}

Result<httpclient::ResponsePtr> RecordingDoer::Do(httpclient::Request req) {
  std::string body;
  if (req.body) {
    char buf[4096];
    for (auto n = req.body->Read(buf, sizeof buf); n && *n > 0; n = req.body->Read(buf, sizeof buf))
      body.append(buf, *n);
    // Recording has consumed the body; without the rewind, inner_ would start reading at its end.
    req.body->Rewind();
  }
  {
    // The lock covers only the append, so a slow request does not block others. Recording first
    // means that requests which then fail are kept too.
    std::lock_guard lock(mu_);
    calls_.push_back({req.method, req.url.escaped_path, req.header, std::move(body)});
  }
  return inner_->Do(std::move(req));
}

std::vector<RecordingDoer::Sent> RecordingDoer::Calls() const {
  // The result is a copy, so a test can walk it while other threads keep sending.
  std::lock_guard lock(mu_);
  return calls_;
}

void RecordingDoer::Reset() {
  std::lock_guard lock(mu_);
  calls_.clear();
}

}  // namespace vexmor::kv::cosmosdb::testutil
