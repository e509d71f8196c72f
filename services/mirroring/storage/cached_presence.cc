#include "services/mirroring/storage/cached_presence.h"

#include <cstring>

#include "pkg/block/lookup_scope.h"
#include "pkg/logging/logging.h"

namespace vexmor::mirroring::storage {

namespace {

// The time a walk's first stored answer read, kept in the walk's lookup scope for its later ones.
struct WalkStart final : block::LookupScope::State {
  std::optional<clock::TimePoint> at;
};

}  // namespace

// The bytes: the lengths of the storage id and the namespace, then the three strings, then the
// identifier type, so that no two pointers pack alike.
PointerKey::PointerKey(const block::ObjectPointer& p) {
  const uint32_t lengths[2] = {static_cast<uint32_t>(p.StorageID.size()),
                               static_cast<uint32_t>(p.StorageNamespace.size())};
  const auto type = static_cast<unsigned char>(p.IdentifierType);
  const size_t size = sizeof lengths + p.StorageID.size() + p.StorageNamespace.size() + p.Identifier.size() + 1;
  size_ = static_cast<uint32_t>(size);
  char* out = inline_.data();
  if (size > kInline) {
    heap_ = std::make_unique_for_overwrite<char[]>(size);
    out = heap_.get();
  }
  std::memcpy(out, lengths, sizeof lengths);
  out += sizeof lengths;
  for (const std::string* s : {&p.StorageID, &p.StorageNamespace, &p.Identifier}) {
    std::memcpy(out, s->data(), s->size());
    out += s->size();
  }
  *out = static_cast<char>(type);
}

PointerKey::PointerKey(const PointerKey& other) { Assign(other.Bytes()); }

PointerKey& PointerKey::operator=(const PointerKey& other) {
  if (this != &other) Assign(other.Bytes());
  return *this;
}

void PointerKey::Assign(std::string_view bytes) {
  size_ = static_cast<uint32_t>(bytes.size());
  if (bytes.size() <= kInline) {
    heap_.reset();
    std::memcpy(inline_.data(), bytes.data(), bytes.size());
    return;
  }
  auto buffer = std::make_unique_for_overwrite<char[]>(bytes.size());
  std::memcpy(buffer.get(), bytes.data(), bytes.size());
  heap_ = std::move(buffer);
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
  // The long expiry of a present answer counts from the walk's first stored answer: a walk stores
  // thousands, and leaving a walk's length early costs nothing against an expiry of hours. The
  // short cooldown counts from now.
  std::optional<clock::TimePoint> since;
  if (answer.status == StatusPresent && clock_) {
    if (block::LookupScope* scope = block::LookupScopeOf(ctx)) {
      auto& start = scope->StateOf<WalkStart>(this);
      if (!start.at) start.at = clock_->Now();
      since = start.at;
    }
  }
  return cache::WithExpiry<CacheEntry>{CacheEntry{answer.status}, ttl, since};
}

PresenceAnswer CachedPresence::Has(const Context& ctx, const block::ObjectPointer& pointer) {
  // One pointer captured, so the setter needs no allocation of its own on every miss.
  struct Question {
    CachedPresence* self;
    const Context* ctx;
    const block::ObjectPointer* pointer;
  } const question{this, &ctx, &pointer};
  auto entry = store_->GetOrSetWithExpiry(
      PointerKey(pointer),
      [q = &question]() -> Result<cache::WithExpiry<CacheEntry>> { return q->self->Check(*q->ctx, *q->pointer); });
  if (!entry) return {StatusError, entry.error()};
  return {std::move(entry->status), {}};
}

Result<std::shared_ptr<CachedPresence>> NewCachedPresence(int64_t size, clock::Duration expiry,
                                                          clock::Duration cooldown, std::shared_ptr<Presence> presence,
                                                          std::shared_ptr<clock::Clock> clock) {
  auto store = cache::NewCacheWithEviction<PointerKey, CacheEntry, PointerKeyHash>(
      size, expiry, cache::NewJitterFn(clock::Duration::zero()), nullptr, clock);
  if (!store) return Fail(store.error());
  return std::make_shared<CachedPresence>(cooldown, std::move(presence), *store, std::move(clock));
}

}  // namespace vexmor::mirroring::storage
