#include "services/mirroring/storage/cached_presence.h"

#include "pkg/logging/logging.h"

namespace vexmor::mirroring::storage {

size_t PointerHash::operator()(const block::ObjectPointer& p) const {
  std::hash<std::string> h;
  size_t seed = h(p.StorageID);
  for (const std::string* s : {&p.StorageNamespace, &p.Identifier}) seed = seed * 1'000'003 ^ h(*s);
  return seed * 31 + static_cast<size_t>(p.IdentifierType);
}

bool PointerEqual::operator()(const block::ObjectPointer& a, const block::ObjectPointer& b) const {
  return a.StorageID == b.StorageID && a.StorageNamespace == b.StorageNamespace && a.Identifier == b.Identifier &&
         a.IdentifierType == b.IdentifierType;
}

std::string FormatPointer(const block::ObjectPointer& p) {
  return fmt::format("{{{} {} {} {}}}", p.StorageID, p.StorageNamespace, p.Identifier,
                     static_cast<int>(p.IdentifierType));
}

cache::WithExpiry<CacheEntry> CachedPresence::Check(const Context& ctx, const block::ObjectPointer& pointer) {
  PresenceAnswer answer = presence_->Has(ctx, pointer);
  if (answer.err) {
    logging::FromContext(ctx)
        .WithError(answer.err)
        .WithField("key", FormatPointer(pointer))
        .Error("Cannot check existence");
    answer.status = StatusError;
  }
  // A zero expiry means the cache's own (the long one); other answers last only the cooldown.
  clock::Duration ttl = answer.status == StatusPresent       ? clock::Duration::zero()
                        : Cooldown > clock::Duration::zero() ? Cooldown
                                                             : clock::Duration(1);
  return cache::WithExpiry<CacheEntry>{CacheEntry{std::move(answer.status)}, ttl};
}

PresenceAnswer CachedPresence::Has(const Context& ctx, const block::ObjectPointer& pointer) {
  // One pointer captured, so the setter needs no allocation of its own on every miss.
  struct Question {
    CachedPresence* self;
    const Context* ctx;
    const block::ObjectPointer* pointer;
  } const question{this, &ctx, &pointer};
  auto entry = store_->GetOrSetWithExpiry(pointer, [q = &question]() -> Result<cache::WithExpiry<CacheEntry>> {
    return q->self->Check(*q->ctx, *q->pointer);
  });
  if (!entry) return {StatusError, entry.error()};
  return {std::move(entry->status), {}};
}

Result<std::shared_ptr<CachedPresence>> NewCachedPresence(int64_t size, clock::Duration expiry,
                                                          clock::Duration cooldown, std::shared_ptr<Presence> presence,
                                                          std::shared_ptr<clock::Clock> clock) {
  auto store = cache::NewCacheWithEviction<block::ObjectPointer, CacheEntry, PointerHash, PointerEqual>(
      size, expiry, cache::NewJitterFn(clock::Duration::zero()), nullptr, std::move(clock));
  if (!store) return Fail(store.error());
  return std::make_shared<CachedPresence>(cooldown, std::move(presence), *store);
}

}  // namespace vexmor::mirroring::storage
