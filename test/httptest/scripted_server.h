#pragma once
// A loopback TCP server whose every connection runs a script on the raw socket, for tests of HTTP
// clients against peers that misbehave: answers that stop half-way, silence, garbage, or a TLS
// layer of the test's own. Connections are served one at a time, on the server's thread.

#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace vexmor::test::httptest {

class ScriptedServer {
 public:
  using Script = std::function<void(int fd)>;

  // Listens on 127.0.0.1 at a free port. The socket is closed after the script returns.
  explicit ScriptedServer(Script script);
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  // "http://127.0.0.1:<port>"
  std::string URL() const;
  int Port() const { return port_; }

  // Script steps. ReadHead reads up to the blank line after a request head, or whatever arrives
  // until the peer falls silent for 200 ms (a TLS hello, say), and returns it.
  static std::string ReadHead(int fd);
  static void Send(int fd, std::string_view bytes);
  // Waits until the client hangs up, for at most ten seconds.
  static void AwaitHangUp(int fd);

 private:
  void Serve(std::stop_token stop);

  Script script_;
  int fd_ = -1;
  int port_ = 0;
  std::jthread thread_;
};

}  // namespace vexmor::test::httptest
