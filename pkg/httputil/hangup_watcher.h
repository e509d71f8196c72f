#pragma once
// Notices clients that hang up while their request is being answered, so that the request's
// context ends (a cancellation) and the handler can stop early. Internal to the server.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace vexmor::httputil {

class HangupWatcher {
 public:
  HangupWatcher();
  ~HangupWatcher();
  HangupWatcher(const HangupWatcher&) = delete;
  HangupWatcher& operator=(const HangupWatcher&) = delete;

  // Calls on_hangup once, on the watcher's thread, if the peer of the connected socket fd closes
  // its side or the connection fails before Unwatch; noticed within about a tenth of a second.
  // Returns the id to give Unwatch.
  uint64_t Watch(int fd, std::function<void()> on_hangup);
  // Once it returns, the callback of id is not running and never will. fd may be closed then.
  void Unwatch(uint64_t id);

 private:
  struct Entry {
    int fd;
    std::function<void()> on_hangup;
  };
  void Loop(const std::stop_token& stop);
  void Wake();

  std::mutex mu_;
  std::map<uint64_t, Entry> entries_;  // guarded by mu_; held while a callback runs
  uint64_t next_id_ = 1;
  int wake_fd_ = -1;  // eventfd: a change of entries_ or a stop request
  std::jthread thread_;
};

}  // namespace vexmor::httputil
