#pragma once
// A store whose callers hold a bounded number of operations in flight at once, so that a peer that
// stops answering costs its callers a few threads rather than every thread they have: each
// operation of a frozen peer waits until the driver's deadline, and without a bound a crowd of
// callers queues behind those waits for far longer than any one of them.
//
// An operation (Get, Set, SetIf, Delete, DeleteIf, Scan, and each Next of a scan's iterator) enters
// when fewer than the bound are in flight. At the bound it waits for one to end while the store
// keeps answering, that is while some operation ended within the patience of its start no longer
// than the patience ago; once none has, the store is taken to be stuck and the operation fails at
// once with ErrStoreBusy, without reaching the driver. Operations that ended by running out their
// time say nothing about the store answering, whatever their outcome, so a frozen peer is found
// out within the patience and stays found out until it answers quickly again. Such a spell is
// logged once when it starts and once when it ends.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>

#include "pkg/kv/store.h"
#include "pkg/logging/logging.h"

namespace vexmor::kv {

// Operations refused at the bound of a stuck store; tested by identity through any wrapping.
inline const Error ErrStoreBusy = errors::New("key-value store busy");

struct CallBound {
  // Operations in flight at most; at least one.
  size_t max_in_flight = 1;
  // How long an operation at the bound waits for a store whose operations have stopped ending.
  std::chrono::nanoseconds patience = std::chrono::seconds(1);
};

class BoundedStore final : public Store {
 public:
  BoundedStore(std::shared_ptr<Store> store, CallBound bound, logging::Logger logger);

  // Straight through: closing is not an operation on the peer that callers wait for.
  void Close() override;
  // Straight through as well: the answer is the driver's own, from what it already knows.
  std::optional<uint64_t> WriteSequence() override { return store_->WriteSequence(); }
  Error Delete(const Context& ctx, std::string_view partition_key, std::string_view key) override;
  Error DeleteIf(const Context& ctx, std::string_view partition_key, std::string_view key,
                 const Predicate& predicate) override;
  Result<ValueWithPredicate> Get(const Context& ctx, std::string_view partition_key, std::string_view key) override;
  // The iterator's Next enters the bound as each call may fetch from the peer; a refused Next ends
  // the iteration with ErrStoreBusy as its error.
  Result<std::unique_ptr<EntriesIterator>> Scan(const Context& ctx, std::string_view partition_key,
                                                const ScanOptions& options) override;
  Error Set(const Context& ctx, std::string_view partition_key, std::string_view key,
            std::optional<std::string_view> value) override;
  Error SetIf(const Context& ctx, std::string_view partition_key, std::string_view key,
              std::optional<std::string_view> value, const Predicate& predicate) override;

  // One admitted operation; leaving the scope ends it.
  class Permit {
   public:
    Permit(BoundedStore* store, std::chrono::steady_clock::time_point start) : store_(store), start_(start) {}
    Permit(Permit&& o) noexcept : store_(std::exchange(o.store_, nullptr)), start_(o.start_) {}
    Permit& operator=(Permit&&) = delete;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() {
      if (store_ != nullptr) store_->Leave(start_);
    }

   private:
    BoundedStore* store_;
    std::chrono::steady_clock::time_point start_;
  };
  // A permit, or ErrStoreBusy, or the context's error when it ends while waiting.
  Result<Permit> Enter(const Context& ctx);

 private:
  using SteadyClock = std::chrono::steady_clock;
  void Leave(SteadyClock::time_point start);

  const std::shared_ptr<Store> store_;
  const CallBound bound_;
  const logging::Logger logger_;
  std::mutex mu_;
  std::condition_variable left_;
  size_t in_flight_ = 0;              // guarded by mu_
  SteadyClock::time_point answered_;  // guarded by mu_; when an operation last ended within the patience
  bool busy_logged_ = false;          // guarded by mu_; a spell of refusals was logged and goes on
};

}  // namespace vexmor::kv
