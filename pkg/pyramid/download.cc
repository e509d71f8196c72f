#include "pkg/pyramid/download.h"

namespace vexmor::pyramid {

SharedDownloads::SharedDownloads() { std::tie(root_, cancel_root_) = context::WithCancel(context::Background()); }

SharedDownloads::~SharedDownloads() { cancel_root_(); }

void SharedDownloads::CancelAll() { cancel_root_(); }

void SharedDownloads::Leave(const std::shared_ptr<Flight>& flight) {
  bool last = false;
  {
    std::lock_guard lock(mu_);
    last = !flight->finished && --flight->interested == 0;
  }
  // Outside the lock: cancelling runs the download's own cancellation callbacks.
  if (last) flight->cancel();
}

Error SharedDownloads::Join(const Context& ctx, std::unique_lock<std::mutex>& lock, std::shared_ptr<Flight> flight) {
  ++flight->interested;
  lock.unlock();
  {
    // Registered without the lock: it runs at once, on this thread, when ctx has ended already.
    CancelRegistration wake = ctx.OnCancel([this] {
      std::lock_guard guard(mu_);
      changed_.notify_all();
    });
    lock.lock();
    changed_.wait(lock, [&] { return flight->finished || ctx.Done(); });
    const bool finished = flight->finished;
    Error result = flight->result;
    lock.unlock();
    // wake is stopped here, with the lock released, so a callback waiting for it can finish.
    if (finished) return result;
  }
  Leave(flight);
  return errors::Wrap(ctx.Err(), "wait for download");
}

Error SharedDownloads::Run(const Context& ctx, const std::string& key, const std::function<Error(const Context&)>& fn) {
  std::unique_lock lock(mu_);
  if (auto running = flights_.find(key); running != flights_.end()) return Join(ctx, lock, running->second);

  auto flight = std::make_shared<Flight>();
  auto [download_ctx, cancel] = context::WithCancel(root_);
  flight->cancel = cancel;
  flight->interested = 1;
  flights_.emplace(key, flight);
  lock.unlock();

  Error result;
  {
    CancelRegistration gone = ctx.OnCancel([this, flight] { Leave(flight); });
    result = fn(download_ctx);
  }
  lock.lock();
  flight->finished = true;
  flight->result = result;
  flights_.erase(key);
  changed_.notify_all();
  lock.unlock();
  cancel();  // releases the download's context
  return result;
}

}  // namespace vexmor::pyramid
