#include "pkg/httputil/hangup_watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <vector>

namespace vexmor::httputil {

namespace {
constexpr std::chrono::milliseconds kRound{100};
}  // namespace

HangupWatcher::HangupWatcher() : wake_fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  thread_ = std::jthread([this](std::stop_token stop) { Loop(stop); });
}

HangupWatcher::~HangupWatcher() {
  thread_.request_stop();
  Wake();
  thread_.join();
  ::close(wake_fd_);
}

// Most requests are answered long before anybody could hang up on them, so a change of the
// watched set does not wake the watcher: it takes new entries up at its next round, at most
// kRound later. Only the first entry after a quiet spell wakes it, since it then waits unbounded.
uint64_t HangupWatcher::Watch(int fd, std::function<void()> on_hangup) {
  uint64_t id;
  bool was_empty;
  {
    std::lock_guard lock(mu_);
    id = next_id_++;
    was_empty = entries_.empty();
    entries_.emplace(id, Entry{fd, std::move(on_hangup)});
  }
  if (was_empty) Wake();
  return id;
}

void HangupWatcher::Unwatch(uint64_t id) {
  std::lock_guard lock(mu_);
  entries_.erase(id);
}

void HangupWatcher::Wake() {
  const uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
}

void HangupWatcher::Loop(const std::stop_token& stop) {
  std::vector<pollfd> fds;
  std::vector<uint64_t> ids;
  while (!stop.stop_requested()) {
    fds.assign(1, pollfd{wake_fd_, POLLIN, 0});
    ids.assign(1, 0);
    {
      std::lock_guard lock(mu_);
      for (const auto& [id, entry] : entries_) {
        fds.push_back({entry.fd, POLLRDHUP, 0});
        ids.push_back(id);
      }
    }
    // A polled descriptor may be closed and reused meanwhile: what it reports counts only for an
    // id that is still registered, checked below under the lock.
    const int round = fds.size() == 1 ? -1 : static_cast<int>(kRound.count());
    if (::poll(fds.data(), fds.size(), round) < 0) continue;
    if (fds[0].revents != 0) {
      uint64_t drained;
      (void)!::read(wake_fd_, &drained, sizeof drained);
    }
    std::lock_guard lock(mu_);
    for (size_t i = 1; i < fds.size(); ++i) {
      if ((fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0) continue;
      // Only an entry still registered under that id: its fd is still the polled socket.
      auto it = entries_.find(ids[i]);
      if (it == entries_.end()) continue;
      auto on_hangup = std::move(it->second.on_hangup);
      entries_.erase(it);
      on_hangup();
    }
  }
}

}  // namespace vexmor::httputil
