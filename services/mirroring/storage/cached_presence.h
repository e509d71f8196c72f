#pragma once
// A presence check that remembers answers: "present" for a long expiry (stored files and objects do
// not change), "missing" and "error" only for a short cooldown so that arrivals are noticed soon.
// Concurrent questions about one pointer cause one call of the wrapped check.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/clock/clock.h"
#include "services/mirroring/storage/answer_store.h"
#include "services/mirroring/storage/presence.h"

namespace vexmor::mirroring::storage {

// A pointer as the cache looks it up: its strings packed in one buffer, on the stack when short,
// hashed and compared in one pass.
class PointerKey {
 public:
  explicit PointerKey(const block::ObjectPointer& p);
  PointerKey(const PointerKey&) = delete;
  PointerKey& operator=(const PointerKey&) = delete;

  std::string_view Bytes() const { return {heap_ ? heap_.get() : inline_.data(), size_}; }

 private:
  static constexpr size_t kInline = 160;  // a storage namespace and an object address fit

  size_t size_ = 0;
  std::array<char, kInline> inline_;
  std::unique_ptr<char[]> heap_;  // set for longer keys
};

class CachedPresence final : public Presence {
 public:
  // Keeps at most size answers (REQUIRES: size >= 1): "present" for expiry (none when not
  // positive), others for the cooldown. clock decides expiries; for answers given within one walk
  // it is read once, at the walk's first check.
  CachedPresence(size_t size, clock::Duration expiry, clock::Duration cooldown, std::shared_ptr<Presence> presence,
                 std::shared_ptr<clock::Clock> clock)
      : Cooldown(cooldown),
        expiry_(expiry),
        presence_(std::move(presence)),
        clock_(clock ? std::move(clock) : clock::Real()),
        store_(size, clock_) {}

  PresenceAnswer Has(const Context& ctx, const block::ObjectPointer& pointer) override;
  void Expect(const block::ObjectPointer& pointer) override;

  const clock::Duration Cooldown;

 private:
  // Until when a present answer found now is kept.
  std::optional<clock::TimePoint> PresentUntil(const Context& ctx);
  static void LogFailure(const Context& ctx, const block::ObjectPointer& pointer, const Error& err);

  const clock::Duration expiry_;
  const std::shared_ptr<Presence> presence_;
  const std::shared_ptr<clock::Clock> clock_;
  AnswerStore store_;
};

// A cache of at most size answers (cache::ErrInvalidSize below 1).
Result<std::shared_ptr<CachedPresence>> NewCachedPresence(int64_t size, clock::Duration expiry,
                                                          clock::Duration cooldown, std::shared_ptr<Presence> presence,
                                                          std::shared_ptr<clock::Clock> clock = clock::Real());

// "{<storage id> <namespace> <identifier> <type>}", as the log lines show a pointer.
std::string FormatPointer(const block::ObjectPointer& p);

}  // namespace vexmor::mirroring::storage
