#pragma once
// One download per file at a time, shared by every caller that wants the file meanwhile. The
// download runs under a context of its own, so that one caller giving up does not fail it for the
// others; it is cancelled when no caller waits for it any more, or when the owner shuts down. A
// caller whose own context ends leaves at once with its context's error, whatever the download is
// doing.

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/context/context.h"
#include "platform/errors/errors.h"

namespace vexmor::pyramid {

class SharedDownloads {
 public:
  SharedDownloads();
  ~SharedDownloads();
  SharedDownloads(const SharedDownloads&) = delete;
  SharedDownloads& operator=(const SharedDownloads&) = delete;

  // Runs fn for key on this thread, with the download's context, unless a run for key is in
  // progress; then waits for that run and returns its error. The download's context carries no
  // values: fn adds the ones it needs from the caller's context.
  Error Run(const Context& ctx, const std::string& key, const std::function<Error(const Context&)>& fn);

  // Cancels every download in progress and every later one.
  void CancelAll();

 private:
  struct Flight {
    CancelFunc cancel;
    int interested = 0;  // callers whose context is still alive, the one running included
    bool finished = false;
    Error result;
  };
  // One caller is no longer interested; the last one cancels the download.
  void Leave(const std::shared_ptr<Flight>& flight);
  Error Join(const Context& ctx, std::unique_lock<std::mutex>& lock, std::shared_ptr<Flight> flight);

  Context root_;
  CancelFunc cancel_root_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::map<std::string, std::shared_ptr<Flight>> flights_;  // in progress; guarded by mu_
};

}  // namespace vexmor::pyramid
