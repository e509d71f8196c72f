#pragma once
// A presence check that remembers answers: "present" for a long expiry (stored files and objects do
// not change), "missing" and "error" only for a short cooldown so that arrivals are noticed soon.
// Concurrent questions about one pointer cause one call of the wrapped check.

#include <memory>

#include "pkg/cache/cache.h"
#include "platform/clock/clock.h"
#include "services/mirroring/storage/presence.h"

namespace vexmor::mirroring::storage {

struct PointerHash {
  size_t operator()(const block::ObjectPointer& p) const;
};
struct PointerEqual {
  bool operator()(const block::ObjectPointer& a, const block::ObjectPointer& b) const;
};

struct CacheEntry {
  Status status;
};

class CachedPresence final : public Presence {
 public:
  CachedPresence(clock::Duration cooldown, std::shared_ptr<Presence> presence,
                 std::shared_ptr<cache::Cache<block::ObjectPointer, CacheEntry>> store)
      : Cooldown(cooldown), presence_(std::move(presence)), store_(std::move(store)) {}

  PresenceAnswer Has(const Context& ctx, const block::ObjectPointer& pointer) override;

  const clock::Duration Cooldown;

 private:
  // Asks the wrapped check; the answer to store and how long to keep it.
  cache::WithExpiry<CacheEntry> Check(const Context& ctx, const block::ObjectPointer& pointer);

  std::shared_ptr<Presence> presence_;
  std::shared_ptr<cache::Cache<block::ObjectPointer, CacheEntry>> store_;
};

// A cache of at most size answers; no jitter on expiries.
Result<std::shared_ptr<CachedPresence>> NewCachedPresence(int64_t size, clock::Duration expiry,
                                                          clock::Duration cooldown, std::shared_ptr<Presence> presence,
                                                          std::shared_ptr<clock::Clock> clock = clock::Real());

// "{<storage id> <namespace> <identifier> <type>}", as the log lines show a pointer.
std::string FormatPointer(const block::ObjectPointer& p);

}  // namespace vexmor::mirroring::storage
