#pragma once
// The real replication binary, started for tests and benchmarks that talk to it over loopback: a
// temporary home and working directory, in-memory mirror and block stores, a local refstore that
// holds one operator's access key, a loopback port of the system's choosing, and a wait until it
// answers GET /_health.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/errors/errors.h"
#include "test/support/subprocess.h"

namespace vexmor::testing {

// A user allowed every repository action, with one access key.
struct Operator {
  std::string user = "operator";
  std::string access_key_id = "AKIAOPERATOR";
  std::string secret_access_key = "operator-secret";
};

// Stores the operator, an allow-all policy attached to it and its access key in the local
// key-value database at refstore_path, sealed with encrypt_secret_key as the service would.
Error SeedOperator(const std::string& refstore_path, const std::string& encrypt_secret_key, const Operator& op = {});

struct ServiceOptions {
  std::string binary{};  // path of vexmor-replication
  // Variables for the child (REPLICATION_* settings, ASAN_OPTIONS); they override the defaults.
  std::map<std::string, std::string> env{};
  std::chrono::milliseconds start_timeout{std::chrono::seconds(60)};
  // A command that runs the binary, given it and "run" as its last arguments (a shell that sets up
  // a namespace and then execs them, say); empty: the binary is started directly. It must exec the
  // binary in its own process, which Pid() then names.
  std::vector<std::string> launcher{};
};

class Service {
 public:
  // Starts the binary and waits until it answers; StartError() tells why when it does not.
  explicit Service(ServiceOptions options);
  // Kills the process if it still runs and removes its directory.
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Empty once the service answers; otherwise why it does not, with its output. The calls below
  // need a service that answers.
  const std::string& StartError() const { return error_; }
  int Port() const { return port_; }
  pid_t Pid() const { return process_->Pid(); }
  bool Running() { return process_->Running(); }
  // The Authorization header value (HTTP basic) of the operator.
  std::string OperatorAuthorization() const;
  // Ends the service with SIGTERM and returns its exit status; empty when it had to be killed.
  std::optional<int> Stop(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Everything the service wrote so far.
  std::string Output() { return process_->Stdout(); }

 private:
  bool Start(const ServiceOptions& options);

  std::filesystem::path root_;
  Operator operator_;
  int port_ = 0;
  std::unique_ptr<Subprocess> process_;
  std::string error_;
};

// A loopback port that was free a moment ago: the system's choice for a socket closed at once.
// Free when chosen, not promised: a start on it may meet another process and must be tried again.
int FreeLoopbackPort();

// One GET /_health on a new connection: whether "alive!" came back within the limit.
bool Healthy(int port, std::chrono::milliseconds limit);

}  // namespace vexmor::testing
