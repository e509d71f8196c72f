#pragma once
// The wrapper that every opened store is handed out in: it times every operation into
// "kv_request_duration_seconds", counts failures into "kv_request_failures_total" (labels "type"
// and "operation"), marks each operation as an execution-trace region, and attaches a client trace
// so that HTTP connections a driver opens are counted under the store type.

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "pkg/kv/store.h"
#include "platform/metrics/metrics.h"

namespace vexmor::httpclient {
class ClientTrace;
}  // namespace vexmor::httpclient

namespace vexmor::kv {

struct StoreMetrics {
  std::shared_ptr<metrics::HistogramVec> request_duration;
  std::shared_ptr<metrics::CounterVec> request_failures;
};

// A fresh, unregistered pair of the two metrics (for tests with a private registry).
std::shared_ptr<StoreMetrics> NewStoreMetrics();
// The process's pair, reported by DefaultDrivers().
const std::shared_ptr<StoreMetrics>& DefaultStoreMetrics();
// Registers the pair; main calls it once with the default registry and DefaultStoreMetrics().
Error RegisterMetrics(metrics::Registry& registry, const StoreMetrics& store_metrics);

class StoreMetricsWrapper final : public Store {
 public:
  // Without trace_connections (a store that makes no HTTP calls) calls get no client trace.
  StoreMetricsWrapper(std::shared_ptr<Store> store, std::string store_type,
                      std::shared_ptr<StoreMetrics> store_metrics = DefaultStoreMetrics(),
                      bool trace_connections = true);

  // Timed under the operation "Close"; no region, no failure count, no client trace.
  void Close() override;
  // The driver's, neither timed nor counted.
  Error WriteHealth() override { return store_->WriteHealth(); }
  std::optional<uint64_t> WriteSequence() override { return store_->WriteSequence(); }
  Error Delete(const Context& ctx, std::string_view partition_key, std::string_view key) override;
  Error DeleteIf(const Context& ctx, std::string_view partition_key, std::string_view key,
                 const Predicate& predicate) override;
  Result<ValueWithPredicate> Get(const Context& ctx, std::string_view partition_key, std::string_view key) override;
  // On success the driver's iterator comes back wrapped so that its steps are traced too.
  Result<std::unique_ptr<EntriesIterator>> Scan(const Context& ctx, std::string_view partition_key,
                                                const ScanOptions& options) override;
  Error Set(const Context& ctx, std::string_view partition_key, std::string_view key,
            std::optional<std::string_view> value) override;
  Error SetIf(const Context& ctx, std::string_view partition_key, std::string_view key,
              std::optional<std::string_view> value, const Predicate& predicate) override;

  const std::shared_ptr<Store>& store() const { return store_; }
  const std::string& store_type() const { return store_type_; }

 private:
  enum class Op { kClose, kDelete, kDeleteIf, kGet, kScan, kSet, kSetIf };
  static constexpr size_t kOps = 7;
  // The operation label of op.
  static std::string_view OpName(Op op);

  template <typename Call>
  auto Observe(const Context& ctx, Op op, Call&& call);
  // The duration series of op, looked up once: a series appears when its operation first runs.
  metrics::Histogram& Duration(Op op);

  std::shared_ptr<Store> store_;
  std::string store_type_;
  std::shared_ptr<StoreMetrics> metrics_;
  // Built once and attached to the context of every call; null without trace_connections.
  const std::shared_ptr<const httpclient::ClientTrace> client_trace_;
  std::array<std::atomic<metrics::Histogram*>, kOps> durations_{};  // null until first looked up
  std::mutex durations_mu_;
  std::array<std::shared_ptr<metrics::Histogram>, kOps> duration_series_;  // what durations_ point to
};

}  // namespace vexmor::kv
