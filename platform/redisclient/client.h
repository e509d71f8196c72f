#pragma once
// A Redis client for one server or a cluster, over plain TCP or TLS, with a connection pool per
// server, time-outs on every connect, write and reply, and server-side scripts run by digest.
//
// Commands go out in RESP2; hiredis parses the replies. A cluster client keeps a map of the 16384
// slots to their masters, follows MOVED (and refreshes the map) and ASK redirections, and routes
// each command by the key it is given. No command is retried once any of it may have reached a
// server; a command that never left (the connection could not be made) may be tried again after the
// slot map was refreshed.
//
// Nothing here logs, and no error text ever carries the password.

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context/context.h"
#include "platform/errors/errors.h"

namespace vexmor::redisclient {

using Duration = std::chrono::nanoseconds;

struct Options {
  // "host:port", "[v6]:port" or "host" (port 6379). Several make a cluster client. Empty: one
  // server at "localhost:6379".
  std::vector<std::string> addrs{};
  std::string username{};
  std::string password{};  // a secret: never shown in an error or log line
  int db = 0;              // logical database; a cluster has only database 0
  // 0 or less keeps the defaults: 10 connections per server and CPU, none kept idle, 5 s to
  // connect, 3 s for a reply, 3 s for a write.
  int pool_size = 0;
  int min_idle_conns = 0;
  Duration dial_timeout{0};
  Duration read_timeout{0};
  Duration write_timeout{0};
  bool tls = false;
  // Accept any server certificate (TLS only). Otherwise the certificate must chain to a trusted
  // authority (the system's, or SSL_CERT_FILE / SSL_CERT_DIR) and name the host.
  bool tls_skip_verify = false;
  bool cluster = false;
};

enum class ReplyType { kNil, kString, kStatus, kError, kInteger, kArray };

struct Reply {
  ReplyType type = ReplyType::kNil;
  std::string str{};  // kString, kStatus, kError
  long long integer = 0;
  std::vector<Reply> elements{};

  // "nil", "string", "status", "error", "integer" or "array".
  std::string_view TypeName() const;
};

// The payload of an error that the server answered ("ERR ...", "NOSCRIPT ...", "WRONGPASS ...");
// found with errors::As<ServerError>. The error's message is the server's text.
struct ServerError {
  std::string text;
};
bool IsServerError(const Error& err, std::string_view prefix);

// Ends every operation of a closed client.
inline const Error ErrClosed = errors::New("redis: client is closed");
inline const Error ErrPoolTimeout = errors::New("redis: connection pool timeout");

class Client {
 public:
  virtual ~Client() = default;

  // Runs one command and returns its reply; an error reply comes back as an error carrying
  // ServerError. `key` chooses the cluster slot: every key the command touches must hash to the
  // slot of `key`; an empty key sends the command to any server.
  virtual Result<Reply> DoArgs(const Context& ctx, std::string_view key, std::span<const std::string_view> args) = 0;
  Result<Reply> Do(const Context& ctx, std::string_view key, std::initializer_list<std::string_view> args) {
    return DoArgs(ctx, key, std::span<const std::string_view>(args.begin(), args.size()));
  }
  // Runs the command once on every master (FLUSHDB, SCRIPT FLUSH); the first failure ends it.
  virtual Error DoOnMasters(const Context& ctx, std::initializer_list<std::string_view> args) = 0;
  // Opens connections until min_idle_conns are idle on every known server.
  virtual Error FillIdle(const Context& ctx) = 0;
  // Closes every connection. Later operations fail with ErrClosed.
  virtual Error Close() = 0;
};

// A cluster client when options.cluster is set or several addresses are given, else a client of
// one server. Makes no connection; the first command (or FillIdle) does.
Result<std::unique_ptr<Client>> NewUniversalClient(const Options& options);

// A server-side script, run by its SHA-1 digest; its text is sent only when the server answers
// NOSCRIPT. Every key of the script must hash to the slot of the first.
class Script {
 public:
  explicit Script(std::string source);
  const std::string& Source() const { return source_; }
  const std::string& Hash() const { return hash_; }
  Result<Reply> Run(const Context& ctx, Client& client, std::initializer_list<std::string_view> keys,
                    std::initializer_list<std::string_view> args) const;

 private:
  std::string source_;
  std::string hash_;  // lower-case hexadecimal
};

// Cluster slot of a key: CRC16 of its hash tag (the text between the first "{" and the next "}",
// when not empty), else of the whole key, modulo 16384.
uint16_t Slot(std::string_view key);

}  // namespace vexmor::redisclient
