/*
 * Puts an admission gate in front of another store. A data operation takes a Permit from Enter,
 * calls the driver while holding it, and gives its slot back through Leave when the Permit goes
 * out of scope. The mutex guards only the bookkeeping and is not held during driver calls, so
 * admitted operations run side by side.
 */
#include "pkg/kv/bounded_store.h"

#include <algorithm>

namespace vexmor::kv {

namespace {

// How often a wait at the bound looks at the caller's context.
constexpr std::chrono::milliseconds kContextPoll{50};

// The driver's iterator with each Next admitted by the bound; a refusal ends the iteration.
class boundedEntriesIterator final : public EntriesIterator {
 public:
  boundedEntriesIterator(Context ctx, std::unique_ptr<EntriesIterator> iter, BoundedStore& store)
      : ctx_(std::move(ctx)), iter_(std::move(iter)), store_(store) {}

  void Close() override { iter_->Close(); }
  const kv::Entry* Entry() const override { return refused_ ? nullptr : iter_->Entry(); }
  Error Err() const override { return refused_ ? refused_ : iter_->Err(); }
  bool Next() override {
    // A refusal is final for this iterator: later calls return false without trying to enter
    // again, even when slots are free.
    if (refused_) return false;
    auto permit = store_.Enter(ctx_);
    if (!permit) {
      // This may also be the context's error, if it ended during the wait.
      refused_ = permit.error();
      return false;
    }
    return iter_->Next();
  }
  void SeekGE(std::string_view key) override { iter_->SeekGE(key); }

 private:
  Context ctx_;
  std::unique_ptr<EntriesIterator> iter_;
  // A plain reference, so the BoundedStore must outlive its iterators.
  BoundedStore& store_;
  Error refused_;
};

}  // namespace

// A bound of zero is raised to one, as otherwise nothing could ever enter. Starting answered_ at
// the present gives a new store its full patience before the first refusal.
BoundedStore::BoundedStore(std::shared_ptr<Store> store, CallBound bound, logging::Logger logger)
    : store_(std::move(store)),
      bound_{.max_in_flight = std::max<size_t>(1, bound.max_in_flight), .patience = bound.patience},
      logger_(std::move(logger)),
      answered_(SteadyClock::now()) {}

Result<BoundedStore::Permit> BoundedStore::Enter(const Context& ctx) {
  std::unique_lock lock(mu_);
  for (;;) {
    // A free slot is taken before time or context is looked at, so a stuck store is still tried
    // whenever a slot opens.
    if (in_flight_ < bound_.max_in_flight) {
      ++in_flight_;
      return Permit(this, SteadyClock::now());
    }
    // Worked out anew on each pass, because Leave may have moved answered_ on. With a patience of
    // 200 ms and the last prompt end at 0, a caller at 150 waits up to 50 ms more and one at 300
    // is refused at once.
    const auto give_up = answered_ + bound_.patience;
    const auto now = SteadyClock::now();
    if (now >= give_up) break;
    if (Error err = ctx.Err()) return Fail(err);
    // The end of the context does not signal left_, so the wait is cut into short slices.
    left_.wait_until(lock, std::min<SteadyClock::time_point>(give_up, now + kContextPoll));
  }
  // Swapping the flag under the lock lets one of several refused callers log the spell.
  const bool first_refusal = !std::exchange(busy_logged_, true);
  lock.unlock();
  if (first_refusal) {
    logger_.WithField("in_flight", static_cast<int64_t>(bound_.max_in_flight))
        .Warn("key-value store not answering: operations beyond those in flight are refused");
  }
  return Fail(ErrStoreBusy);
}

void BoundedStore::Leave(SteadyClock::time_point start) {
  bool back = false;
  {
    std::lock_guard lock(mu_);
    --in_flight_;
    const auto now = SteadyClock::now();
    // A slower operation frees its slot but leaves answered_ alone, so it cannot end a spell.
    if (now - start < bound_.patience) {
      answered_ = std::max(answered_, now);
      back = std::exchange(busy_logged_, false);
    }
  }
  left_.notify_one();
  if (back) logger_.Info("key-value store answers again");
}

void BoundedStore::Close() { store_->Close(); }

Error BoundedStore::Delete(const Context& ctx, std::string_view partition_key, std::string_view key) {
  auto permit = Enter(ctx);
  if (!permit) return permit.error();
  return store_->Delete(ctx, partition_key, key);
}

Error BoundedStore::DeleteIf(const Context& ctx, std::string_view partition_key, std::string_view key,
                             const Predicate& predicate) {
  auto permit = Enter(ctx);
  if (!permit) return permit.error();
  return store_->DeleteIf(ctx, partition_key, key, predicate);
}

Result<ValueWithPredicate> BoundedStore::Get(const Context& ctx, std::string_view partition_key, std::string_view key) {
  auto permit = Enter(ctx);
  if (!permit) return Fail(permit.error());
  return store_->Get(ctx, partition_key, key);
}

Result<std::unique_ptr<EntriesIterator>> BoundedStore::Scan(const Context& ctx, std::string_view partition_key,
                                                            const ScanOptions& options) {
  auto permit = Enter(ctx);
  if (!permit) return Fail(permit.error());
  auto iter = store_->Scan(ctx, partition_key, options);
  if (!iter) return iter;
  // The permit for opening ends on return, so an idle iterator holds no slot.
  return std::make_unique<boundedEntriesIterator>(ctx, *std::move(iter), *this);
}

Error BoundedStore::Set(const Context& ctx, std::string_view partition_key, std::string_view key,
                        std::optional<std::string_view> value) {
  auto permit = Enter(ctx);
  if (!permit) return permit.error();
  return store_->Set(ctx, partition_key, key, value);
}

Error BoundedStore::SetIf(const Context& ctx, std::string_view partition_key, std::string_view key,
                          std::optional<std::string_view> value, const Predicate& predicate) {
  // A refusal here comes before the predicate is looked at, so it says nothing about the stored
  // value.
  auto permit = Enter(ctx);
  if (!permit) return permit.error();
  return store_->SetIf(ctx, partition_key, key, value, predicate);
}

}  // namespace vexmor::kv
