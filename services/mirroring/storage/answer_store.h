#pragma once
// The store of a presence cache: answers by key (a pointer packed into bytes), at most `size` of
// them, the least recently used out first, each kept until its expiry time. Concurrent questions
// about one key run one check, whose outcome every asker receives.
//
// The first check of a new commit misses on every object and stores an answer for each, between
// two system calls that leave little of the store in the processor's caches, so what a stored
// answer touches decides the check's speed. Answers are fixed-size records in large blocks (no
// allocation per answer; the blocks of a large store are backed by huge pages, where the system
// offers them, so that filling a block costs one page fault instead of one per 4 KiB, and a page
// fault is the dearest thing a miss can meet), the index is one array of 8-byte slots, and a miss
// takes the lock twice: to look up and announce its check, then to store the answer.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/clock/clock.h"
#include "services/mirroring/storage/presence.h"

namespace vexmor::mirroring::storage {

class AnswerStore {
 public:
  // What a check stores: its answer, kept until expires_at (when unset, it leaves only by the size
  // bound).
  struct Stored {
    Status status = StatusError;
    std::optional<clock::TimePoint> expires_at;
  };

  // REQUIRES: size >= 1. The clock decides expiry.
  AnswerStore(size_t size, std::shared_ptr<clock::Clock> clock);
  ~AnswerStore();
  AnswerStore(const AnswerStore&) = delete;
  AnswerStore& operator=(const AnswerStore&) = delete;

  // The unexpired answer stored for key. Otherwise runs check() -> Stored, stores what it returns
  // and returns its status; while a check of key runs, other askers of key wait for its outcome
  // instead of running their own. check runs on the calling thread without the store's lock and
  // must not ask about the same key; an exception from it reaches every asker and stores nothing.
  template <typename Check>
  Status GetOrCheck(std::string_view key, Check&& check) {
    Flight flight{
        .key = key, .hash = Hash(key), .waiters = 0, .finished = false, .status = StatusError, .failure = nullptr};
    if (std::optional<Status> known = Begin(flight)) return *known;
    Stored stored;
    try {
      stored = check();
    } catch (...) {
      Finish(flight, nullptr, std::current_exception());
      throw;
    }
    Finish(flight, &stored, nullptr);
    return stored.status;
  }

  // Starts bringing the index entry of key into the processor's cache, for a GetOrCheck of key that
  // follows soon: a new key's first look-up otherwise waits on memory. Takes no lock; a hint only.
  void Prefetch(std::string_view key) const;

  // Answers stored, expired ones not yet dropped included.
  size_t Len() const;

 private:
  struct Record;
  struct Block;

  // One check in progress, on the stack of the thread running it.
  struct Flight {
    std::string_view key;
    uint32_t hash = 0;
    int waiters = 0;
    bool finished = false;
    Status status = StatusError;  // the outcome, once finished without an exception
    std::exception_ptr failure;   // the check's exception, once finished with one
  };

  uint32_t Hash(std::string_view key) const;

  // Under the lock: the stored answer, or the outcome of the running check of the key (waited
  // for), or, when neither, flight announced as running: nullopt.
  std::optional<Status> Begin(Flight& flight);
  // Stores the answer (when the check returned one), ends flight and hands its outcome to its
  // waiters.
  void Finish(Flight& flight, const Stored* stored, std::exception_ptr failure);

  // All below: under mu_.
  void Store(std::string_view key, uint32_t hash, const Stored& stored);
  Record& At(uint32_t ref) const;
  std::string_view KeyOf(const Record& r) const;
  size_t Find(std::string_view key, uint32_t hash) const;
  size_t FindRef(uint32_t ref) const;
  void Erase(size_t at);
  void Grow();
  uint32_t Allocate();
  void Free(uint32_t ref);
  void Unlink(uint32_t ref);
  void PushFront(uint32_t ref);

  const size_t size_;
  const uint64_t seed_;  // of the hash: chosen per store, so that no key set collides everywhere
  const std::shared_ptr<clock::Clock> clock_;
  mutable std::mutex mu_;
  std::condition_variable changed_;  // a check finished, or the last waiter of one took its outcome
  std::vector<Flight*> flights_;     // checks in progress: at most as many as threads asking at once
  // The index: open addressing, linear probing; a slot is (hash << 32 | ref), 0 when free. A power
  // of two in size once anything was stored, at most half full.
  uint64_t* slots_ = nullptr;
  size_t slot_count_ = 0;
  // The same two for Prefetch, which reads them without the lock: the address of slots_ (0 before
  // the first answer) and slot_count_ - 1. Either may be stale or belong to an index Grow has just
  // freed; a prefetch of any address is harmless, it never faults.
  std::atomic<uintptr_t> prefetch_slots_{0};
  std::atomic<size_t> prefetch_mask_{0};
  std::unique_ptr<Block> index_block_;
  // The records, in blocks of at most kBlockRecords; a ref is (block << kBlockShift | record) + 1.
  std::vector<std::unique_ptr<Block>> blocks_;
  size_t used_in_last_ = 0;  // records of the last block handed out at least once
  uint32_t free_ = 0;        // freed records, linked through their older field; 0: none
  size_t count_ = 0;         // stored answers: each in one slot and in the recency list
  uint32_t newest_ = 0;      // the most recently used record; 0 when empty
  uint32_t oldest_ = 0;      // the least recently used record, the next to go
};

}  // namespace vexmor::mirroring::storage
