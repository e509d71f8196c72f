/*
 * Runs the replication binary as a child process for a test. The constructor makes a fresh
 * directory, seeds the refstore in it through SeedOperator and then calls Start, which picks a
 * port, launches the child and polls Healthy until it answers, exits or runs out of time. Seeding
 * comes first so that the operator is in the store when the child is pointed at it. The outcome is
 * kept in error_, and the destructor ends the child before it deletes the directory.
 */
#include "test/service/service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "pkg/auth/crypt/crypt.h"
#include "pkg/auth/kv_service.h"
#include "pkg/kv/driver.h"
#include "pkg/kv/kvparams/kvparams.h"
#include "pkg/kv/local/local.h"
#include "pkg/logging/logging.h"
#include "platform/text/text.h"
#include "test/support/raw_client.h"

namespace vexmor::testing {

namespace fs = std::filesystem;

namespace {

// Encrypts the stored secrets of the refstore; the service is given the same key.
constexpr const char* kEncryptSecretKey = "service-test-encrypt-key";

}  // namespace

int FreeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof at;
  // Stays 0 when the socket cannot be bound or asked for its port.
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&at), size) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &size) == 0) {
    port = ntohs(at.sin_port);
  }
  ::close(fd);
  return port;
}

Error SeedOperator(const std::string& refstore_path, const std::string& encrypt_secret_key, const Operator& op) {
  // The driver registry takes one registration per process; a test may seed many stores.
  static const bool registered = (kv::local::RegisterDriver(), true);
  (void)registered;
  config::Database db;
  db.Type = "local";
  db.Local = config::DatabaseLocal{.Path = refstore_path};
  auto params = kv::kvparams::NewConfig(db);
  if (!params) return params.error();
  auto store = kv::Open(context::Background(), *params);
  if (!store) return store.error();
  auto auth = auth::NewKVAuthService(*store, std::make_shared<auth::crypt::NaclSecretStore>(encrypt_secret_key), {},
                                     logging::DummyLogger());
  const Context ctx = context::Background();
  // Errors from here on are kept in err instead of returned at once, so that these paths all reach
  // the Close below.
  Error err;
  if (auto user = auth->CreateUser(ctx, {.Username = op.user}); !user) {
    err = user.error();
  } else {
    auth::model::Policy policy{.DisplayName = "allow-all"};
    policy.Statement.push_back({.Effect = "allow", .Action = {"fs:*"}, .Resource = "*"});
    err = auth->WritePolicy(ctx, policy, false);
    // The policy is attached by the name it was written under, so this must match DisplayName
    // above.
    if (!err) err = auth->AttachPolicyToUser(ctx, "allow-all", op.user);
    if (!err) {
      if (auto key = auth->AddCredentials(ctx, op.user, op.access_key_id, op.secret_access_key); !key)
        err = key.error();
    }
  }
  (*store)->Close();
  return err;
}

Service::Service(ServiceOptions options) {
  // The process id tells test processes apart and the counter the services within one: the first
  // in process 4242 gets replication_service_4242_0.
  static std::atomic<int> sequence{0};
  root_ = fs::temp_directory_path() /
          ("replication_service_" + std::to_string(::getpid()) + "_" + std::to_string(sequence++));
  fs::remove_all(root_);
  fs::create_directories(root_ / "home");
  fs::create_directories(root_ / "work");
  if (Error err = SeedOperator((root_ / "refstore").string(), kEncryptSecretKey, operator_)) {
    error_ = "seed the operator: " + err.Message();
    return;
  }
  // The port is free when chosen, not promised: another process may take it before the service
  // binds it, so a start that fails is tried again on another.
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Each attempt has its own start_timeout, so with the default of 60 seconds three silent ones
    // take about three minutes. error_ keeps the reason of the last.
    if (Start(options)) return;
  }
}

bool Service::Start(const ServiceOptions& options) {
  port_ = FreeLoopbackPort();
  std::map<std::string, std::string> env = {
      {"HOME", (root_ / "home").string()},
      {"REPLICATION_LISTEN_ADDRESS", "127.0.0.1:" + std::to_string(port_)},
      {"REPLICATION_REGION", "us"},
      {"REPLICATION_ORGANIZATION_ID", "org"},
      {"REPLICATION_MIRRORS_DATABASE_TYPE", "mem"},
      {"REPLICATION_BLOCKSTORE_TYPE", "mem"},
      {"REPLICATION_REFSTORE_DATABASE_TYPE", "local"},
      {"REPLICATION_REFSTORE_DATABASE_LOCAL_PATH", (root_ / "refstore").string()},
      {"REPLICATION_AUTH_ENCRYPT_SECRET_KEY", kEncryptSecretKey},
      {"REPLICATION_COMMITTED_LOCAL_CACHE_DIR", (root_ / "cache").string()},
  };
  for (const auto& [name, value] : options.env) env[name] = value;
  std::vector<std::string> args = options.launcher;
  args.insert(args.end(), {options.binary, "run"});
  // On a retry this replaces the process of the failed attempt, which was killed and waited for
  // below.
  process_ = std::make_unique<Subprocess>(SubprocessOptions{.args = std::move(args),
                                                            .env = MinimalEnv(env),
                                                            .cwd = (root_ / "work").string(),
                                                            .output_path = (root_ / "service.log").string()});
  const auto deadline = std::chrono::steady_clock::now() + options.start_timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (Healthy(port_, std::chrono::seconds(1))) {
      // An earlier attempt may have left its reason here, and an empty error_ is what means
      // success.
      error_.clear();
      return true;
    }
    // A child that has exited will not answer, so the rest of the timeout is not waited out.
    if (!process_->Running()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  process_->Signal(SIGKILL);
  process_->Wait();
  error_ = "the service did not answer on port " + std::to_string(port_) + ":\n" + process_->Stdout();
  return false;
}

Service::~Service() {
  process_.reset();
  // The overload with an error code reports a failed removal here instead of throwing out of the
  // destructor.
  std::error_code ignored;
  fs::remove_all(root_, ignored);
}

std::string Service::OperatorAuthorization() const {
  return "Basic " + text::Base64Encode(operator_.access_key_id + ":" + operator_.secret_access_key);
}

std::optional<int> Service::Stop(std::chrono::milliseconds timeout) {
  process_->Signal(SIGTERM);
  return process_->Wait(timeout);
}

bool Healthy(int port, std::chrono::milliseconds limit) {
  const std::string answer = RawExchange(port, SimpleGet("/_health"), limit);
  // Both ends are checked: the status line rules out an error answer, and the ending rules out one
  // that was cut short before the whole body came.
  return answer.starts_with("HTTP/1.1 200 ") && answer.ends_with("\r\n\r\nalive!");
}

}  // namespace vexmor::testing
