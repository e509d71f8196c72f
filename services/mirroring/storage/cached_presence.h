#pragma once
// A presence check that remembers answers: "present" for a long expiry (stored files and objects do
// not change), "missing" and "error" only for a short cooldown so that arrivals are noticed soon.
// Concurrent questions about one pointer cause one call of the wrapped check.

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

#include "pkg/cache/cache.h"
#include "platform/clock/clock.h"
#include "services/mirroring/storage/presence.h"

namespace vexmor::mirroring::storage {

// A pointer as the cache keeps it: its strings packed in one buffer, inside the key when short, so
// that a stored answer costs one allocation (the cache entry) rather than one per string, and the
// key is hashed in one pass. The object cache holds millions of these.
class PointerKey {
 public:
  explicit PointerKey(const block::ObjectPointer& p);
  PointerKey(const PointerKey& other);
  PointerKey& operator=(const PointerKey& other);
  ~PointerKey() = default;

  std::string_view Bytes() const { return {heap_ ? heap_.get() : inline_.data(), size_}; }
  bool operator==(const PointerKey& other) const { return Bytes() == other.Bytes(); }

 private:
  static constexpr size_t kInline = 80;  // a storage namespace and an object address fit
  void Assign(std::string_view bytes);

  uint32_t size_ = 0;
  std::array<char, kInline> inline_;
  std::unique_ptr<char[]> heap_;  // set for longer keys
};

struct PointerKeyHash {
  size_t operator()(const PointerKey& k) const { return std::hash<std::string_view>{}(k.Bytes()); }
};

struct CacheEntry {
  Status status;
};

class CachedPresence final : public Presence {
 public:
  // clock, when set, is read once per walk for the long expiries of answers given within one.
  CachedPresence(clock::Duration cooldown, std::shared_ptr<Presence> presence,
                 std::shared_ptr<cache::Cache<PointerKey, CacheEntry>> store,
                 std::shared_ptr<clock::Clock> clock = nullptr)
      : Cooldown(cooldown), presence_(std::move(presence)), store_(std::move(store)), clock_(std::move(clock)) {}

  PresenceAnswer Has(const Context& ctx, const block::ObjectPointer& pointer) override;

  const clock::Duration Cooldown;

 private:
  // Asks the wrapped check; the answer to store and how long to keep it.
  cache::WithExpiry<CacheEntry> Check(const Context& ctx, const block::ObjectPointer& pointer);

  std::shared_ptr<Presence> presence_;
  std::shared_ptr<cache::Cache<PointerKey, CacheEntry>> store_;
  std::shared_ptr<clock::Clock> clock_;
};

// A cache of at most size answers; no jitter on expiries.
Result<std::shared_ptr<CachedPresence>> NewCachedPresence(int64_t size, clock::Duration expiry,
                                                          clock::Duration cooldown, std::shared_ptr<Presence> presence,
                                                          std::shared_ptr<clock::Clock> clock = clock::Real());

// "{<storage id> <namespace> <identifier> <type>}", as the log lines show a pointer.
std::string FormatPointer(const block::ObjectPointer& p);

}  // namespace vexmor::mirroring::storage
