/*
 * Admits or refuses calls under one mutex and gives each admitted call a move-only permit that
 * points back to the gate. Enter takes a place by raising in_flight_, and either Finish or Leave
 * gives it back once, because the permit clears its gate pointer first. Permits hold a plain
 * pointer, so the gate must outlive them. Log lines are chosen under the lock and written after
 * its release.
 */
#include "pkg/auth/remote_gate.h"

#include <fmt/format.h>

#include "pkg/auth/errors.h"
#include "platform/text/text.h"

namespace vexmor::auth {

namespace {

// Keeps ErrRemoteAuthUnavailable as a cause, so errors::Is finds it whatever the reason text says.
Error GateRefusal(std::string_view why) {
  return errors::WithCauses(fmt::format("{}: {}", ErrRemoteAuthUnavailable.Message(), why), {ErrRemoteAuthUnavailable});
}

}  // namespace

// Gives back the place held so far before taking the other permit's; otherwise in_flight_ would
// stay too high for good.
RemoteGate::Permit& RemoteGate::Permit::operator=(Permit&& o) noexcept {
  if (this != &o) {
    Leave();
    gate_ = std::exchange(o.gate_, nullptr);
    probe_ = o.probe_;
  }
  return *this;
}

void RemoteGate::Permit::Answered() {
  if (gate_ == nullptr) return;
  std::exchange(gate_, nullptr)->Finish(probe_, nullptr);
}

void RemoteGate::Permit::NoAnswer(const Error& cause) {
  if (gate_ == nullptr) return;
  std::exchange(gate_, nullptr)->Finish(probe_, &cause);
}

void RemoteGate::Permit::Leave() {
  if (gate_ == nullptr) return;
  RemoteGate* gate = std::exchange(gate_, nullptr);
  std::lock_guard lock(gate->mu_);
  --gate->in_flight_;
  if (probe_) gate->probing_ = false;  // the next caller probes instead
}

RemoteGate::RemoteGate(RemoteGateOptions options, logging::Logger logger)
    : options_(std::move(options)), logger_(std::move(logger)) {}

Result<RemoteGate::Permit> RemoteGate::Enter() {
  bool first_refusal = false;
  {
    std::lock_guard lock(mu_);
    if (state_ == State::kPaused) {
      // The comparison is strict: a 5 s pause begun at 0 s refuses at 4 s and admits at exactly 5
      // s.
      if (probing_ || options_.Clock->Now() < paused_until_) return Fail(GateRefusal("paused after time-outs"));
      // The probe is not held to MaxInFlight, so calls still hanging from before the pause cannot
      // block it.
      probing_ = true;
      ++in_flight_;
      return Permit(this, /*probe=*/true);
    }
    if (options_.MaxInFlight == 0 || in_flight_ < options_.MaxInFlight) {
      busy_logged_ = false;
      ++in_flight_;
      return Permit(this, /*probe=*/false);
    }
    first_refusal = !std::exchange(busy_logged_, true);
  }
  // A busy spell is said once, outside the lock.
  if (first_refusal) {
    logger_.WithField("in_flight", static_cast<int64_t>(options_.MaxInFlight))
        .Warn("remote auth service busy: callers beyond the calls in flight are answered 503");
  }
  return Fail(GateRefusal("too many calls in flight"));
}

void RemoteGate::Finish(bool probe, const Error* cause) {
  enum { kNothing, kDown, kBack } say = kNothing;
  {
    std::lock_guard lock(mu_);
    --in_flight_;
    if (probe) probing_ = false;
    // Any answer ends the pause at once, even a late one to a call begun before it.
    if (cause == nullptr) {
      failures_ = 0;
      state_ = State::kServing;
      if (std::exchange(outage_logged_, false)) say = kBack;
    } else if (state_ == State::kServing || probe) {
      // Calls started before the pause that end without an answer do not lengthen it.
      if (!std::exchange(outage_logged_, true)) say = kDown;
      // With FailuresToPause at 3, two silent calls keep the gate serving and the third pauses it;
      // a silent probe pauses it again whatever the count.
      if (probe || ++failures_ >= options_.FailuresToPause) {
        state_ = State::kPaused;
        paused_until_ = options_.Clock->Now() + options_.Pause;
      }
    }
  }
  switch (say) {
    case kDown:
      logger_.WithError(*cause)
          .WithField("pause", text::FormatDuration(options_.Pause))
          .Error("remote auth service unavailable; callers are answered 503 until it answers again");
      break;
    case kBack: logger_.Info("remote auth service answers again"); break;
    case kNothing: break;
  }
}

}  // namespace vexmor::auth
