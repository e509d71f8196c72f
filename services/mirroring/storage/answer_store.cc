#include "services/mirroring/storage/answer_store.h"

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <new>
#include <random>

namespace vexmor::mirroring::storage {

namespace {

constexpr size_t kHugePage = size_t{2} << 20;
constexpr int kBlockShift = 14;
constexpr size_t kBlockRecords = size_t{1} << kBlockShift;  // 2 MiB of records
constexpr size_t kFirstRecords = 512;                       // 64 KiB
constexpr size_t kFirstSlots = 512;                         // 4 KiB
// Refs are 32 bits: (block << kBlockShift | record) + 1. A larger size keeps this many answers.
constexpr size_t kMaxSize = size_t{1} << 31;
constexpr int64_t kNever = std::numeric_limits<int64_t>::max();
constexpr size_t kInline = 103;  // key bytes a record holds itself: a namespace and an address fit

int64_t Ticks(clock::TimePoint t) { return t.time_since_epoch().count(); }

}  // namespace

// One stored answer: 128 bytes, two cache lines of its block.
struct AnswerStore::Record {
  int64_t expires;  // Ticks of the expiry time; kNever: leaves only by the size bound
  uint32_t newer;   // the neighbours in recency order; 0: none
  uint32_t older;   // likewise; in a freed record, the next freed one
  uint32_t hash;
  uint32_t key_size;
  Status status;
  char key[kInline];  // the key when it fits, else the address of a heap copy
};

// Memory for records or the index. A region of a huge page or more is mapped on its own, aligned
// and marked for huge pages (a hint: without them it works the same, a page at a time); a smaller
// one comes from the heap. Mapped memory starts zeroed; heap memory only when asked.
struct AnswerStore::Block {
  Block(size_t size, bool zeroed) : bytes(size) {
    if (bytes < kHugePage) {
      data = static_cast<char*>(::operator new (bytes, std::align_val_t{64}));
      if (zeroed) std::memset(data, 0, bytes);
      return;
    }
    // One huge page more than asked, so that an aligned region lies inside; the rest goes back.
    void* got = ::mmap(nullptr, bytes + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (got == MAP_FAILED) throw std::bad_alloc();
    const auto start = reinterpret_cast<uintptr_t>(got);
    const uintptr_t aligned = (start + kHugePage - 1) & ~(kHugePage - 1);
    if (aligned > start) ::munmap(got, aligned - start);
    const uintptr_t end = start + bytes + kHugePage;
    if (end > aligned + bytes) ::munmap(reinterpret_cast<void*>(aligned + bytes), end - (aligned + bytes));
    data = reinterpret_cast<char*>(aligned);
    mapped = true;
    (void)::madvise(data, bytes, MADV_HUGEPAGE);
  }
  ~Block() {
    if (mapped) {
      ::munmap(data, bytes);
    } else {
      ::operator delete (data, std::align_val_t{64});
    }
  }
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;

  const size_t bytes;
  char* data = nullptr;
  bool mapped = false;
};

AnswerStore::AnswerStore(size_t size, std::shared_ptr<clock::Clock> clock)
    : size_(std::clamp<size_t>(size, 1, kMaxSize)), seed_(std::random_device{}()), clock_(std::move(clock)) {
  static_assert(sizeof(Record) == 128);
}

AnswerStore::~AnswerStore() {
  for (uint32_t ref = newest_; ref != 0;) {
    Record& r = At(ref);
    ref = r.older;
    if (r.key_size > kInline) {
      char* heap;
      std::memcpy(&heap, r.key, sizeof heap);
      delete[] heap;
    }
  }
}

size_t AnswerStore::Len() const {
  std::lock_guard lock(mu_);
  return count_;
}

// Eight bytes at a time, each folded in by a multiply: inline, where the library's string hash is a
// call into code that a miss finds cold after its system call.
uint32_t AnswerStore::Hash(std::string_view key) const {
  constexpr uint64_t kMul = 0x9e3779b97f4a7c15ull;
  uint64_t h = seed_ ^ (key.size() * kMul);
  const char* p = key.data();
  size_t n = key.size();
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t word;
    std::memcpy(&word, p, 8);
    h = (h ^ word) * kMul;
    h ^= h >> 29;
  }
  if (n > 0) {
    uint64_t word = 0;
    for (size_t i = 0; i < n; ++i) word |= uint64_t{static_cast<unsigned char>(p[i])} << (8 * i);
    h = (h ^ word) * kMul;
  }
  h ^= h >> 32;
  h *= 0xd6e8feb86659fd93ull;
  return static_cast<uint32_t>(h ^ (h >> 32));
}

void AnswerStore::Prefetch(std::string_view key) const {
  const uintptr_t slots = prefetch_slots_.load(std::memory_order_relaxed);
  if (slots == 0) return;
  const size_t at = Hash(key) & prefetch_mask_.load(std::memory_order_relaxed);
  __builtin_prefetch(reinterpret_cast<const void*>(slots + at * sizeof(uint64_t)));
}

std::optional<Status> AnswerStore::Begin(Flight& flight) {
  std::unique_lock lock(mu_);
  if (count_ > 0) {
    const size_t at = Find(flight.key, flight.hash);
    if (const uint64_t slot = slots_[at]; slot != 0) {
      const auto ref = static_cast<uint32_t>(slot);
      Record& r = At(ref);
      if (r.expires == kNever || Ticks(clock_->Now()) < r.expires) {
        if (ref != newest_) {
          Unlink(ref);
          PushFront(ref);
        }
        return r.status;
      }
      Unlink(ref);
      Erase(at);
      Free(ref);
    }
  }
  for (Flight* running : flights_) {
    if (running->hash != flight.hash || running->key != flight.key) continue;
    ++running->waiters;
    changed_.wait(lock, [&] { return running->finished; });
    const Status status = running->status;
    const std::exception_ptr failure = running->failure;
    if (--running->waiters == 0) changed_.notify_all();
    lock.unlock();
    if (failure) std::rethrow_exception(failure);
    return status;
  }
  flights_.push_back(&flight);
  return std::nullopt;
}

void AnswerStore::Finish(Flight& flight, const Stored* stored, std::exception_ptr failure) {
  std::unique_lock lock(mu_);
  if (stored) {
    try {
      Store(flight.key, flight.hash, *stored);
    } catch (const std::bad_alloc&) {
      // Left unstored: the next question about the key asks storage again.
    }
  }
  // The flight leaves the list before its outcome is published, so that a waiter asking again at
  // once starts or finds a new check rather than joining this finished one.
  std::erase(flights_, &flight);
  if (flight.waiters == 0) return;
  if (stored) flight.status = stored->status;
  flight.failure = std::move(failure);
  flight.finished = true;
  changed_.notify_all();
  // The flight lives on this stack: it stays until every waiter has taken its copy.
  changed_.wait(lock, [&] { return flight.waiters == 0; });
}

void AnswerStore::Store(std::string_view key, uint32_t hash, const Stored& stored) {
  const int64_t expires = stored.expires_at ? Ticks(*stored.expires_at) : kNever;
  if (count_ > 0) {
    if (const uint64_t slot = slots_[Find(key, hash)]; slot != 0) {
      const auto ref = static_cast<uint32_t>(slot);
      At(ref).status = stored.status;
      At(ref).expires = expires;
      Unlink(ref);
      PushFront(ref);
      return;
    }
  }
  // Made first: failing to allocate it leaves the store as it was.
  std::unique_ptr<char[]> heap_key;
  if (key.size() > kInline) {
    heap_key = std::make_unique_for_overwrite<char[]>(key.size());
    std::memcpy(heap_key.get(), key.data(), key.size());
  }
  if (count_ >= size_) {
    const uint32_t oldest = oldest_;
    Unlink(oldest);
    Erase(FindRef(oldest));
    Free(oldest);
  }
  if (slots_ == nullptr || 2 * (count_ + 1) > slot_count_) Grow();
  const uint32_t ref = Allocate();
  Record& r = At(ref);
  r.expires = expires;
  r.hash = hash;
  r.key_size = static_cast<uint32_t>(key.size());
  r.status = stored.status;
  if (heap_key) {
    char* heap = heap_key.release();
    std::memcpy(r.key, &heap, sizeof heap);
  } else {
    std::memcpy(r.key, key.data(), key.size());
  }
  slots_[Find(key, hash)] = uint64_t{hash} << 32 | ref;
  ++count_;
  PushFront(ref);
}

AnswerStore::Record& AnswerStore::At(uint32_t ref) const {
  const uint32_t i = ref - 1;
  return reinterpret_cast<Record*>(blocks_[i >> kBlockShift]->data)[i & (kBlockRecords - 1)];
}

std::string_view AnswerStore::KeyOf(const Record& r) const {
  if (r.key_size <= kInline) return {r.key, r.key_size};
  const char* heap;
  std::memcpy(&heap, r.key, sizeof heap);
  return {heap, r.key_size};
}

// The slot holding key, or the free slot where it would go. REQUIRES: slots_ set.
size_t AnswerStore::Find(std::string_view key, uint32_t hash) const {
  const size_t mask = slot_count_ - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const uint64_t slot = slots_[i];
    if (slot == 0) return i;
    if (static_cast<uint32_t>(slot >> 32) == hash && KeyOf(At(static_cast<uint32_t>(slot))) == key) return i;
  }
}

// The slot of a stored record.
size_t AnswerStore::FindRef(uint32_t ref) const {
  const size_t mask = slot_count_ - 1;
  for (size_t i = At(ref).hash & mask;; i = (i + 1) & mask) {
    if (static_cast<uint32_t>(slots_[i]) == ref) return i;
  }
}

// Frees slot at, moving later slots of its probe run back so that no lookup stops short.
void AnswerStore::Erase(size_t at) {
  const size_t mask = slot_count_ - 1;
  for (size_t next = (at + 1) & mask; slots_[next] != 0; next = (next + 1) & mask) {
    const size_t home = (slots_[next] >> 32) & mask;
    // The slot at next may move to at only if its home does not lie in (at, next].
    const bool stays = at <= next ? (at < home && home <= next) : (at < home || home <= next);
    if (stays) continue;
    slots_[at] = slots_[next];
    at = next;
  }
  slots_[at] = 0;
  --count_;
}

// A store starts small, as most stores stay, then jumps to a huge page (or to its whole size, when
// that is less) and doubles from there: growing through the sizes between would fault page by page.
void AnswerStore::Grow() {
  const size_t whole = std::bit_ceil(std::max<size_t>(16, 2 * size_));
  const size_t count = slots_ == nullptr ? std::min<size_t>(whole, kFirstSlots)
                                         : std::min(std::max(2 * slot_count_, kHugePage / sizeof(uint64_t)), whole);
  auto block = std::make_unique<Block>(count * sizeof(uint64_t), true);
  auto* slots = reinterpret_cast<uint64_t*>(block->data);
  const size_t mask = count - 1;
  for (size_t i = 0; i < slot_count_; ++i) {
    const uint64_t slot = slots_[i];
    if (slot == 0) continue;
    size_t at = (slot >> 32) & mask;
    while (slots[at] != 0) at = (at + 1) & mask;
    slots[at] = slot;
  }
  index_block_ = std::move(block);
  slots_ = slots;
  slot_count_ = count;
  prefetch_slots_.store(reinterpret_cast<uintptr_t>(slots), std::memory_order_relaxed);
  prefetch_mask_.store(mask, std::memory_order_relaxed);
}

uint32_t AnswerStore::Allocate() {
  if (free_ != 0) {
    const uint32_t ref = free_;
    free_ = At(ref).older;
    return ref;
  }
  // Likewise the first block is small; the later ones take a huge page each, or the whole size when
  // that is less. The records a store may hold are all handed out before any is freed, so a new
  // block is needed only below the size bound.
  const auto capacity = [&](size_t block) { return std::min(size_, block == 0 ? kFirstRecords : kBlockRecords); };
  if (blocks_.empty() || used_in_last_ == capacity(blocks_.size() - 1)) {
    blocks_.push_back(std::make_unique<Block>(capacity(blocks_.size()) * sizeof(Record), false));
    used_in_last_ = 0;
  }
  return static_cast<uint32_t>(((blocks_.size() - 1) << kBlockShift | used_in_last_++) + 1);
}

void AnswerStore::Free(uint32_t ref) {
  Record& r = At(ref);
  if (r.key_size > kInline) {
    char* heap;
    std::memcpy(&heap, r.key, sizeof heap);
    delete[] heap;
  }
  r.older = free_;
  free_ = ref;
}

void AnswerStore::Unlink(uint32_t ref) {
  Record& r = At(ref);
  (r.newer != 0 ? At(r.newer).older : newest_) = r.older;
  (r.older != 0 ? At(r.older).newer : oldest_) = r.newer;
  r.newer = r.older = 0;
}

void AnswerStore::PushFront(uint32_t ref) {
  Record& r = At(ref);
  r.newer = 0;
  r.older = newest_;
  if (newest_ != 0) At(newest_).newer = ref;
  newest_ = ref;
  if (oldest_ == 0) oldest_ = ref;
}

}  // namespace vexmor::mirroring::storage
