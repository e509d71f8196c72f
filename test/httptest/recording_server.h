#pragma once
// A loopback HTTP/1.1 server for tests of HTTP clients: it records every request exactly as it
// arrived (request line, header fields in order, body) and answers each with what the handler
// returns. One request per connection ("Connection: close"); connections are served one at a time.

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace vexmor::test::httptest {

struct RecordedRequest {
  std::string method;
  std::string target;  // the request-target as sent: path and query, still escaped
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // de-chunked when it came chunked

  // The first value of the header (name matched without regard to case), or "" .
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

struct CannedResponse {
  int status = 200;
  std::string reason = "OK";  // may be empty: the status line then has none
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

class RecordingServer {
 public:
  using Handler = std::function<CannedResponse(const RecordedRequest&)>;

  // Listens on 127.0.0.1 at a free port; answers 200 with no body until a handler is set.
  RecordingServer();
  ~RecordingServer();
  RecordingServer(const RecordingServer&) = delete;
  RecordingServer& operator=(const RecordingServer&) = delete;

  // "http://127.0.0.1:<port>"
  std::string URL() const;
  void SetHandler(Handler handler);
  // Answers every request with the same response.
  void Respond(CannedResponse response);
  std::vector<RecordedRequest> Requests() const;

 private:
  void Serve(std::stop_token stop);
  void ServeConnection(int fd);

  int listen_fd_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  mutable std::mutex mu_;
  Handler handler_;
  std::vector<RecordedRequest> requests_;
  std::jthread thread_;
};

}  // namespace vexmor::test::httptest
