#pragma once
// A raw TCP client for tests of servers: sends exactly the bytes given, however malformed, slow or
// incomplete, and reads what comes back with a time limit, so no test ever hangs on a server.

#include <chrono>
#include <string>
#include <string_view>

namespace vexmor::testing {

class RawClient {
 public:
  // Connects to 127.0.0.1:port; Connected() tells whether that worked.
  explicit RawClient(int port) : RawClient(port, "127.0.0.1") {}
  // The same from the loopback address source ("127.0.0.2"): a client of another address.
  RawClient(int port, const char* source);
  ~RawClient();
  RawClient(RawClient&& other) noexcept;
  RawClient& operator=(RawClient&&) = delete;
  RawClient(const RawClient&) = delete;

  bool Connected() const { return fd_ >= 0; }
  // Sends every byte; false when the connection refused them (closed or reset).
  bool Send(std::string_view bytes);
  // Tells the peer that nothing more will be sent; reading goes on.
  void CloseWrite();
  // Reads until the peer closes or the time passes; what arrived is in Received().
  void ReadToEnd(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Reads until needle has arrived, the peer closes or the time passes; true when it arrived.
  bool ReadUntil(std::string_view needle, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Reads what has arrived, without waiting; then Closed() tells whether the peer has closed.
  void ReadAvailable();
  // Whether the peer closed (or reset) the connection while reading.
  bool Closed() const { return closed_; }
  const std::string& Received() const { return received_; }
  void ClearReceived() { received_.clear(); }

 private:
  // One read of what is available within the limit; false when nothing more can come.
  bool ReadSome(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  bool closed_ = false;
  std::string received_;
};

// Sends one raw request on a new connection and returns everything the server sent back until it
// closed the connection or the time passed.
std::string RawExchange(int port, std::string_view request, std::chrono::milliseconds limit = std::chrono::seconds(10));

// "GET path HTTP/1.1" with Host and "Connection: close": a well-formed request that ends the
// connection after its answer.
std::string SimpleGet(std::string_view path);

}  // namespace vexmor::testing
