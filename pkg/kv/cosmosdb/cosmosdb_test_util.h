#pragma once
// What the tests of the Cosmos DB store share: the local server that scripts/test starts, settings
// for it, and a transport that records what the driver sends.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/kv/kvparams/kvparams.h"
#include "platform/errors/errors.h"
#include "platform/httpclient/http.h"

namespace vexmor::kv::cosmosdb::testutil {

inline constexpr const char* kEndpointVar = "VEXMOR_TEST_COSMOSDB_ENDPOINT";
inline constexpr const char* kCAFileVar = "VEXMOR_TEST_COSMOSDB_CA_FILE";

// The local server's address, or "" when none runs.
std::string Endpoint();
// The authority that signed the local server's certificate.
std::string CAFile();
// kvtest::ErrSkipDriver, saying how to start the server.
Error SkipReason();
// A name unique across processes sharing the server: what-pid-random.
std::string Unique(std::string_view what);
// A random account key; the local server accepts any.
std::string TestKey();

// Settings for a container of the test database on the local server, through TrustingClient().
kvparams::Config Settings(std::string container);
// A client that trusts the local server's authority besides the system's.
std::shared_ptr<httpclient::Doer> TrustingClient();

// Passes requests to inner and keeps each one's method, path, header and body.
class RecordingDoer final : public httpclient::Doer {
 public:
  struct Sent {
    std::string method;
    std::string path;
    httpclient::Header header;
    std::string body;
  };

  explicit RecordingDoer(std::shared_ptr<httpclient::Doer> inner) : inner_(std::move(inner)) {}
  Result<httpclient::ResponsePtr> Do(httpclient::Request req) override;

  std::vector<Sent> Calls() const;
  void Reset();

 private:
  std::shared_ptr<httpclient::Doer> inner_;
  mutable std::mutex mu_;
  std::vector<Sent> calls_;
};

}  // namespace vexmor::kv::cosmosdb::testutil
