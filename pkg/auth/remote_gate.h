#pragma once
// Guards the calls to the remote auth service, so that a hanging service costs the HTTP server a
// few threads rather than all of them: at most a fixed number of calls are in flight (callers
// beyond it are refused at once), and after repeated calls without an answer nobody calls for a
// pause; then one probe call is let through, and its answer ends the outage. The start and the end
// of an outage are logged once each, not per call.

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>

#include "pkg/logging/logging.h"
#include "platform/clock/clock.h"
#include "platform/errors/errors.h"

namespace vexmor::auth {

struct RemoteGateOptions {
  // Calls in flight at most; 0: no bound.
  size_t MaxInFlight = 0;
  // Calls in a row that got no answer before the pause starts.
  int FailuresToPause = 3;
  // How long nobody calls before one probe call is let through.
  std::chrono::nanoseconds Pause = std::chrono::seconds(5);
  std::shared_ptr<clock::Clock> Clock = clock::Real();
};

class RemoteGate {
 public:
  // One admitted call. Report its outcome with Answered or NoAnswer; a permit dropped without
  // either (the caller gave up) counts as neither.
  class Permit {
   public:
    Permit() = default;
    explicit Permit(RemoteGate* gate, bool probe) : gate_(gate), probe_(probe) {}
    Permit(Permit&& o) noexcept : gate_(std::exchange(o.gate_, nullptr)), probe_(o.probe_) {}
    Permit& operator=(Permit&& o) noexcept;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { Leave(); }

    void Answered();
    void NoAnswer(const Error& cause);

   private:
    void Leave();
    RemoteGate* gate_ = nullptr;
    bool probe_ = false;
  };

  RemoteGate(RemoteGateOptions options, logging::Logger logger);

  // A permit, or ErrRemoteAuthUnavailable when the bound is reached or the service is paused.
  Result<Permit> Enter();

 private:
  enum class State { kServing, kPaused };
  void Finish(bool probe, const Error* cause);  // cause null: answered

  const RemoteGateOptions options_;
  const logging::Logger logger_;
  std::mutex mu_;
  size_t in_flight_ = 0;             // guarded by mu_
  int failures_ = 0;                 // guarded by mu_; calls in a row without an answer
  State state_ = State::kServing;    // guarded by mu_
  clock::TimePoint paused_until_{};  // guarded by mu_
  bool probing_ = false;             // guarded by mu_; the probe of a pause is in flight
  bool outage_logged_ = false;       // guarded by mu_
  bool busy_logged_ = false;         // guarded by mu_
};

}  // namespace vexmor::auth
