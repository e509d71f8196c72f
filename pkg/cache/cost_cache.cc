#include "pkg/cache/cost_cache.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <random>
#include <thread>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace vexmor::cache {
namespace {

// Queued operations beyond which Set refuses instead of waiting.
constexpr size_t kIntakeCapacity = 32 * 1024;
// Entries compared when room must be made; the least frequently used of them is the candidate.
constexpr int kEvictionSamples = 5;

uint64_t Mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// Counter memory that costs nothing until it is written: anonymous pages are zero when first read
// and become resident only on their first write, whereas filling a vector with zeros touches every
// page at construction. A sketch for a large cache is tens of MiB, most of which a lightly used
// cache never writes.
class ZeroPages {
 public:
  // REQUIRES: bytes > 0.
  static Result<ZeroPages> Map(size_t bytes) {
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return Fail(errors::Errorf("map {} bytes of counters: {}", bytes, std::strerror(errno)));
    return ZeroPages(static_cast<uint8_t*>(p), bytes);
  }
  ZeroPages(ZeroPages&& other) noexcept : data_(std::exchange(other.data_, nullptr)), size_(other.size_) {}
  ZeroPages& operator=(ZeroPages&&) = delete;
  ~ZeroPages() {
    if (data_ != nullptr) ::munmap(data_, size_);
  }

  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  ZeroPages(uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t* data_;
  size_t size_;
};

// Count-min sketch of 4-bit counters in four rows. Counters are halved every 10 x width
// increments, so old popularity fades and a once-hot entry cannot stay forever.
class Sketch {
 public:
  // Counters per row for a wanted number of counters: a power of two, at least 16.
  static uint64_t Width(int64_t counters) {
    uint64_t width = 16;
    while (width < static_cast<uint64_t>(counters)) width <<= 1;
    return width;
  }
  // Bytes of counter memory for a width: four rows of two counters per byte.
  static size_t Bytes(uint64_t width) { return kRows * width / 2; }

  // REQUIRES: table.size() == Bytes(width), every byte zero.
  Sketch(uint64_t width, ZeroPages table) : width_(width), reset_at_(10 * width), table_(std::move(table)) {}

  void Increment(uint64_t h) {
    for (size_t i = 0; i < kRows; ++i) {
      uint64_t idx = Mix(h ^ kSeeds[i]) & (width_ - 1);
      uint8_t& byte = Row(i)[idx / 2];
      int shift = (idx & 1) * 4;
      if (((byte >> shift) & 0x0f) < 15) byte = static_cast<uint8_t>(byte + (1 << shift));
    }
    if (++increments_ >= reset_at_) Halve();
  }

  int Estimate(uint64_t h) const {
    int min = 15;
    for (size_t i = 0; i < kRows; ++i) {
      uint64_t idx = Mix(h ^ kSeeds[i]) & (width_ - 1);
      min = std::min(min, (Row(i)[idx / 2] >> ((idx & 1) * 4)) & 0x0f);
    }
    return min;
  }

 private:
  static constexpr size_t kRows = 4;
  static constexpr uint64_t kSeeds[kRows] = {0x2545f4914f6cdd1dULL, 0x9e3779b97f4a7c15ULL, 0xc2b2ae3d27d4eb4fULL,
                                             0x165667b19e3779f9ULL};

  uint8_t* Row(size_t i) const { return table_.data() + i * (width_ / 2); }

  void Halve() {
    // Zero bytes stay zero and are not written, so pages never counted into stay untouched.
    uint8_t* bytes = table_.data();
    for (size_t i = 0; i < table_.size(); ++i) {
      if (bytes[i] != 0) bytes[i] = static_cast<uint8_t>((bytes[i] >> 1) & 0x77);
    }
    increments_ = 0;
  }

  const uint64_t width_;  // counters per row, a power of two
  const uint64_t reset_at_;
  uint64_t increments_ = 0;
  ZeroPages table_;  // the rows one after the other, two counters per byte
};

uint64_t HashKey(std::string_view key) { return std::hash<std::string_view>{}(key); }

struct SetOp {
  CostItem item;
};
struct AccessOp {
  std::vector<uint64_t> hashes;
};
struct BarrierOp {
  std::shared_ptr<std::promise<void>> done;
};
using Op = std::variant<SetOp, AccessOp, BarrierOp>;

class CostCacheImpl final : public CostCache {
 public:
  CostCacheImpl(CostCacheConfig config, Sketch sketch)
      : config_(std::move(config)), sketch_(std::move(sketch)), worker_([this] { Run(); }) {}

  ~CostCacheImpl() override { Close(); }

  bool Set(std::string key, std::string value, int64_t cost) override {
    if (cost < 0 || cost > config_.MaxCost) return false;
    return TryPush(SetOp{CostItem{std::move(key), std::move(value), cost}});
  }

  void Touch(std::string_view key) override {
    std::vector<uint64_t> batch;
    {
      std::lock_guard lock(access_mu_);
      accesses_.push_back(HashKey(key));
      if (accesses_.size() < static_cast<size_t>(config_.BufferItems)) return;
      batch.swap(accesses_);
    }
    // Losing a batch under pressure only blurs the frequencies; it never blocks a reader.
    TryPush(AccessOp{std::move(batch)});
  }

  void Wait() override {
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    {
      std::unique_lock lock(mu_);
      room_.wait(lock, [&] { return closed_ || queue_.size() < kIntakeCapacity; });
      if (closed_) return;
      queue_.push_back(BarrierOp{std::move(done)});
      ready_.notify_one();
    }
    finished.wait();
  }

  int64_t Cost() const override { return used_published_.load(); }

  void Close() override {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
      stopping_.store(true);
      ready_.notify_all();
      room_.notify_all();
    }
    worker_.join();
    // Waiters queued behind the stop are released; their work is dropped.
    std::lock_guard lock(mu_);
    for (auto& op : queue_) {
      if (auto* barrier = std::get_if<BarrierOp>(&op)) barrier->done->set_value();
    }
    queue_.clear();
  }

 private:
  bool TryPush(Op op) {
    std::lock_guard lock(mu_);
    if (closed_ || queue_.size() >= kIntakeCapacity) return false;
    queue_.push_back(std::move(op));
    ready_.notify_one();
    return true;
  }

  void Run() {
    for (;;) {
      Op op;
      {
        std::unique_lock lock(mu_);
        ready_.wait(lock, [&] { return closed_ || !queue_.empty(); });
        if (closed_) return;
        op = std::move(queue_.front());
        queue_.pop_front();
        room_.notify_all();
      }
      if (auto* set = std::get_if<SetOp>(&op)) {
        Apply(std::move(set->item));
      } else if (auto* access = std::get_if<AccessOp>(&op)) {
        for (uint64_t h : access->hashes) sketch_.Increment(h);
      } else {
        std::get<BarrierOp>(op).done->set_value();
      }
      used_published_.store(used_);
    }
  }

  void Apply(CostItem item) {
    uint64_t h = HashKey(item.key);
    sketch_.Increment(h);
    if (auto it = index_.find(item.key); it != index_.end()) {
      Entry& entry = entries_[it->second];
      used_ += item.cost - entry.item.cost;
      entry.item = std::move(item);
      while (used_ > config_.MaxCost && !entries_.empty()) Evict(SampleVictim());
      return;
    }
    if (used_ + item.cost > config_.MaxCost) {
      int incoming = sketch_.Estimate(h);
      while (used_ + item.cost > config_.MaxCost && !entries_.empty()) {
        size_t victim = SampleVictim();
        if (incoming < entries_[victim].frequency()) {
          Report(config_.OnReject, item);
          return;
        }
        Evict(victim);
      }
    }
    used_ += item.cost;
    index_.emplace(item.key, entries_.size());
    entries_.push_back(Entry{std::move(item), h, &sketch_});
  }

  struct Entry {
    CostItem item;
    uint64_t hash;
    const Sketch* sketch;
    int frequency() const { return sketch->Estimate(hash); }
  };

  // REQUIRES: !entries_.empty().
  size_t SampleVictim() {
    std::uniform_int_distribution<size_t> pick(0, entries_.size() - 1);
    size_t best = pick(rng_);
    int best_frequency = entries_[best].frequency();
    for (int i = 1; i < kEvictionSamples && i < static_cast<int>(entries_.size()); ++i) {
      size_t candidate = pick(rng_);
      int frequency = entries_[candidate].frequency();
      if (frequency < best_frequency) {
        best = candidate;
        best_frequency = frequency;
      }
    }
    return best;
  }

  void Evict(size_t pos) {
    CostItem item = std::move(entries_[pos].item);
    index_.erase(item.key);
    if (pos != entries_.size() - 1) {
      entries_[pos] = std::move(entries_.back());
      index_[entries_[pos].item.key] = pos;
    }
    entries_.pop_back();
    used_ -= item.cost;
    Report(config_.OnEvict, item);
  }

  void Report(const std::function<void(const CostItem&)>& callback, const CostItem& item) {
    if (callback && !stopping_.load()) callback(item);
  }

  const CostCacheConfig config_;

  std::mutex mu_;
  std::condition_variable ready_;  // queue_ not empty or closed_
  std::condition_variable room_;   // queue_ below capacity or closed_
  std::deque<Op> queue_;
  bool closed_ = false;
  std::atomic<bool> stopping_{false};

  std::mutex access_mu_;
  std::vector<uint64_t> accesses_;  // accesses not yet handed to the worker

  // Owned by the worker thread.
  Sketch sketch_;
  std::vector<Entry> entries_;  // kept entries, in no order; index_ maps a key to its position
  std::unordered_map<std::string, size_t> index_;
  int64_t used_ = 0;  // total cost of entries_
  std::mt19937_64 rng_{std::random_device{}()};
  std::atomic<int64_t> used_published_{0};

  std::thread worker_;  // last: starts once every member above exists
};

}  // namespace

Result<std::unique_ptr<CostCache>> NewCostCache(CostCacheConfig config) {
  if (config.NumCounters <= 0) return Fail(errors::Wrap(ErrInvalidCostCacheConfig, "NumCounters must be positive"));
  if (config.MaxCost < 0) return Fail(errors::Wrap(ErrInvalidCostCacheConfig, "MaxCost must not be negative"));
  if (config.BufferItems <= 0) return Fail(errors::Wrap(ErrInvalidCostCacheConfig, "BufferItems must be positive"));
  const uint64_t width = Sketch::Width(config.NumCounters);
  auto table = ZeroPages::Map(Sketch::Bytes(width));
  if (!table) return Fail(table.error());
  return std::make_unique<CostCacheImpl>(std::move(config), Sketch(width, std::move(*table)));
}

}  // namespace vexmor::cache
