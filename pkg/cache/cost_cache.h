#pragma once
// A cost-bounded in-memory cache: the total cost of the entries it keeps stays within a maximum.
// Sets are queued into an intake buffer and applied by the cache's own thread, which decides with
// a TinyLFU-style admission (access frequencies in a count-min sketch) whether a new entry is kept
// and which entries leave to make room. Setting and recording accesses never wait for that thread:
// a set that cannot be queued is refused at once, an access batch that cannot be queued is dropped.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace vexmor::cache {

struct CostItem {
  std::string key;
  std::string value;
  int64_t cost = 0;
};

struct CostCacheConfig {
  int64_t NumCounters = 0;   // access-frequency counters; about ten per expected entry
  int64_t MaxCost = 0;       // bound on the total cost of the kept entries; zero keeps only free ones
  int64_t BufferItems = 64;  // accesses gathered before they are handed to the cache's thread
  // Called on the cache's thread, once per entry: OnEvict for an entry pushed out to make room,
  // OnReject for a queued entry that the admission policy refused. Never called after Close.
  std::function<void(const CostItem&)> OnEvict = nullptr;
  std::function<void(const CostItem&)> OnReject = nullptr;
};

inline const Error ErrInvalidCostCacheConfig = errors::New("invalid cost cache configuration");

class CostCache {
 public:
  virtual ~CostCache() = default;

  // Queues key with value and cost, or a new cost for a kept key. False when the set was refused at
  // once: the intake is full, the cost alone exceeds MaxCost, or the cache is closed. A true result
  // does not mean the entry is kept: admission may still refuse it (OnReject).
  virtual bool Set(std::string key, std::string value, int64_t cost) = 0;
  // Records one access to key; an absent key is not created.
  virtual void Touch(std::string_view key) = 0;
  // Blocks until every set and access queued before the call is applied and its callbacks returned.
  virtual void Wait() = 0;
  // Total cost of the kept entries, as of the last applied set.
  virtual int64_t Cost() const = 0;
  // Stops the cache's thread; queued work is dropped and no callback runs afterwards. Idempotent.
  virtual void Close() = 0;
};

Result<std::unique_ptr<CostCache>> NewCostCache(CostCacheConfig config);

}  // namespace vexmor::cache
