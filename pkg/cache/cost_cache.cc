#include "pkg/cache/cost_cache.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <random>
#include <thread>
#include <unordered_map>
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

// Count-min sketch of 4-bit counters in four rows. Counters are halved every 10 x width
// increments, so old popularity fades and a once-hot entry cannot stay forever.
class Sketch {
 public:
  explicit Sketch(int64_t counters) {
    width_ = 16;
    while (width_ < static_cast<uint64_t>(counters)) width_ <<= 1;
    for (auto& row : rows_) row.assign(width_ / 2, 0);
    reset_at_ = 10 * width_;
  }

  void Increment(uint64_t h) {
    for (size_t i = 0; i < rows_.size(); ++i) {
      uint64_t idx = Mix(h ^ kSeeds[i]) & (width_ - 1);
      uint8_t& byte = rows_[i][idx / 2];
      int shift = (idx & 1) * 4;
      if (((byte >> shift) & 0x0f) < 15) byte = static_cast<uint8_t>(byte + (1 << shift));
    }
    if (++increments_ >= reset_at_) Halve();
  }

  int Estimate(uint64_t h) const {
    int min = 15;
    for (size_t i = 0; i < rows_.size(); ++i) {
      uint64_t idx = Mix(h ^ kSeeds[i]) & (width_ - 1);
      min = std::min(min, (rows_[i][idx / 2] >> ((idx & 1) * 4)) & 0x0f);
    }
    return min;
  }

 private:
  static constexpr uint64_t kSeeds[4] = {0x2545f4914f6cdd1dULL, 0x9e3779b97f4a7c15ULL, 0xc2b2ae3d27d4eb4fULL,
                                         0x165667b19e3779f9ULL};
  void Halve() {
    for (auto& row : rows_) {
      for (auto& byte : row) byte = static_cast<uint8_t>((byte >> 1) & 0x77);
    }
    increments_ = 0;
  }

  uint64_t width_;  // counters per row, a power of two
  uint64_t reset_at_;
  uint64_t increments_ = 0;
  std::array<std::vector<uint8_t>, 4> rows_;  // two counters per byte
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
  explicit CostCacheImpl(CostCacheConfig config)
      : config_(std::move(config)), sketch_(config_.NumCounters), worker_([this] { Run(); }) {}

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
  return std::make_unique<CostCacheImpl>(std::move(config));
}

}  // namespace vexmor::cache
