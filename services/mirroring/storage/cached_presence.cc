#include "services/mirroring/storage/cached_presence.h"

#include <cstring>

#include "pkg/block/lookup_scope.h"
#include "pkg/cache/cache.h"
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

std::string FormatPointer(const block::ObjectPointer& p) {
  return fmt::format("{{{} {} {} {}}}", p.StorageID, p.StorageNamespace, p.Identifier,
                     static_cast<int>(p.IdentifierType));
}

std::optional<clock::TimePoint> CachedPresence::PresentUntil(const Context& ctx) {
  if (expiry_ <= clock::Duration::zero()) return std::nullopt;
  // The long expiry of a present answer counts from the walk's first check: a walk stores
  // thousands, and leaving a walk's length early costs nothing against an expiry of hours.
  if (block::LookupScope* scope = block::LookupScopeOf(ctx)) {
    auto& start = scope->StateOf<WalkStart>(this);
    if (!start.at) start.at = clock_->Now();
    return *start.at + expiry_;
  }
  return clock_->Now() + expiry_;
}

void CachedPresence::LogFailure(const Context& ctx, const block::ObjectPointer& pointer, const Error& err) {
  logging::FromContext(ctx).WithError(err).WithField("key", FormatPointer(pointer)).Error("Cannot check existence");
}

PresenceAnswer CachedPresence::Has(const Context& ctx, const block::ObjectPointer& pointer) {
  const PointerKey key(pointer);
  const Status status = store_.GetOrCheck(key.Bytes(), [&]() -> AnswerStore::Stored {
    // A present answer's expiry is found before the wrapped check, while what it reads (the walk's
    // scope, which the storage below looks up too) is still in the processor's caches; after the
    // check's system call each line touched is a miss. The check runs in this frame for the same
    // reason: every return after the system call is paid for.
    const std::optional<clock::TimePoint> present_until = PresentUntil(ctx);
    PresenceAnswer answer = presence_->Has(ctx, pointer);
    if (answer.err) [[unlikely]] {
      LogFailure(ctx, pointer, answer.err);
      answer.status = StatusError;
    }
    if (answer.status == StatusPresent) return {answer.status, present_until};
    // The short cooldown counts from now.
    return {answer.status, clock_->Now() + (Cooldown > clock::Duration::zero() ? Cooldown : clock::Duration(1))};
  });
  return {status, {}};
}

void CachedPresence::Expect(const block::ObjectPointer& pointer) {
  const PointerKey key(pointer);
  store_.Prefetch(key.Bytes());
}

Result<std::shared_ptr<CachedPresence>> NewCachedPresence(int64_t size, clock::Duration expiry,
                                                          clock::Duration cooldown, std::shared_ptr<Presence> presence,
                                                          std::shared_ptr<clock::Clock> clock) {
  if (size < 1) return Fail(errors::Wrapf(cache::ErrInvalidSize, "new cache of size {}", size));
  return std::make_shared<CachedPresence>(static_cast<size_t>(size), expiry, cooldown, std::move(presence),
                                          std::move(clock));
}

}  // namespace vexmor::mirroring::storage
