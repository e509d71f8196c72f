/*
 * Passes each store operation on to the driver's store and measures it on the way. The keyed
 * operations and Scan go through Observe, which opens the trace region, times the call, attaches
 * the client trace if there is one and counts an error; Close is only timed. Results and errors
 * come back unchanged, except that a successful Scan has its iterator wrapped. Duration series are
 * looked up on first use and then read without a lock.
 */
#include "pkg/kv/metrics_wrapper.h"

#include "pkg/kv/trace.h"
#include "platform/httpclient/trace.h"
#include "platform/sync/blocking.h"

namespace vexmor::kv {

namespace {

// The driver's iterator with Next and Close inside trace regions; the other steps go straight
// through. Iteration steps are neither timed nor counted.
class tracingEntriesIterator final : public EntriesIterator {
 public:
  // Context and store type are held by value, because the iterator can outlive both the Scan call
  // and the wrapper that made it.
  tracingEntriesIterator(Context ctx, std::unique_ptr<EntriesIterator> iter, std::string store_type)
      : ctx_(std::move(ctx)), iter_(std::move(iter)), store_type_(std::move(store_type)) {}

  void Close() override {
    // The suffix tells the phases of one scan apart: ":start" comes from Observe, ":next" and
    // ":end" from here.
    TraceRegion region(ctx_, store_type_, "Scan", ":end");
    iter_->Close();
  }
  const kv::Entry* Entry() const override { return iter_->Entry(); }
  Error Err() const override { return iter_->Err(); }
  bool Next() override {
    TraceRegion region(ctx_, store_type_, "Scan", ":next");
    return iter_->Next();
  }
  void SeekGE(std::string_view key) override { iter_->SeekGE(key); }

 private:
  Context ctx_;
  std::unique_ptr<EntriesIterator> iter_;
  std::string store_type_;
};

// The two overloads let Observe test an Error and a Result in the same way.
const Error& ErrorOf(const Error& err) { return err; }
template <typename T>
const Error& ErrorOf(const Result<T>& result) {
  // A static, so that the returned reference stays valid after the call.
  static const Error kNone;
  return result ? kNone : result.error();
}

}  // namespace

// The names are indexed by the enum's value, so both must keep the same order: kGet is 3 and picks
// "Get". A new Op needs its name here and a larger kOps; with too few names the array would
// compile and give an empty label.
std::string_view StoreMetricsWrapper::OpName(Op op) {
  static constexpr std::array<std::string_view, kOps> kNames = {"Close", "Delete", "DeleteIf", "Get",
                                                                "Scan",  "Set",    "SetIf"};
  return kNames[static_cast<size_t>(op)];
}

// The label order, type and then operation, is what the WithLabelValues calls below rely on, since
// they pass values by position. The buckets are upper bounds in seconds: a call of 30 ms falls
// into 0.05, and anything above 10 is caught only by the implicit last bucket.
std::shared_ptr<StoreMetrics> NewStoreMetrics() {
  auto m = std::make_shared<StoreMetrics>();
  m->request_duration = metrics::NewHistogramVec({.name = "kv_request_duration_seconds",
                                                  .help = "request durations for the kv Store",
                                                  .buckets = {0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10}},
                                                 {"type", "operation"});
  m->request_failures = metrics::NewCounterVec(
      {.name = "kv_request_failures_total", .help = "The total number of errors while working for kv store."},
      {"type", "operation"});
  return m;
}

const std::shared_ptr<StoreMetrics>& DefaultStoreMetrics() {
  // Allocated once and never freed, so it can still be used while other static objects are
  // destroyed at exit.
  static const auto* metrics = new std::shared_ptr<StoreMetrics>(NewStoreMetrics());
  return *metrics;
}

// Stops at the first error. If the second registration fails, the first one stays in place.
Error RegisterMetrics(metrics::Registry& registry, const StoreMetrics& store_metrics) {
  if (Error err = registry.Register(store_metrics.request_duration)) return err;
  return registry.Register(store_metrics.request_failures);
}

// The trace is built from the member store_type_, as the parameter has been moved from by then.
// This works because store_type_ is declared before client_trace_, and members are initialised in
// order of declaration.
StoreMetricsWrapper::StoreMetricsWrapper(std::shared_ptr<Store> store, std::string store_type,
                                         std::shared_ptr<StoreMetrics> store_metrics, bool trace_connections)
    : store_(std::move(store)),
      store_type_(std::move(store_type)),
      metrics_(std::move(store_metrics)),
      client_trace_(trace_connections ? httpclient::NewInUseConnsTrace(store_type_) : nullptr) {}

// The usual path is a single atomic load. Its acquire pairs with the release store below, so a
// thread that sees the pointer also sees the finished series.
metrics::Histogram& StoreMetricsWrapper::Duration(Op op) {
  const auto i = static_cast<size_t>(op);
  if (metrics::Histogram* known = durations_[i].load(std::memory_order_acquire)) return *known;
  // Asking twice gives the same series, so a race here only repeats the look-up.
  auto series = metrics_->request_duration->WithLabelValues({store_type_, OpName(op)});
  std::lock_guard lock(durations_mu_);
  // Only the first thread to get here stores its series; a later one drops its copy. An entry is
  // never replaced, which keeps the raw pointer in durations_ valid for the wrapper's lifetime.
  if (!duration_series_[i]) {
    duration_series_[i] = std::move(series);
    durations_[i].store(duration_series_[i].get(), std::memory_order_release);
  }
  return *duration_series_[i];
}

// Runs call exactly once, before returning, so the callers' lambdas may capture their arguments by
// reference. They must use the context handed to them, not the outer one, because only the former
// carries the client trace.
template <typename Call>
auto StoreMetricsWrapper::Observe(const Context& ctx, Op op, Call&& call) {
  const std::string_view operation = OpName(op);
  TraceRegion region(ctx, store_type_, operation, op == Op::kScan ? ":start" : "");
  metrics::Timer timer(Duration(op));
  // A driver that calls a remote server waits for it: a thread that serves other work meanwhile
  // hands that over first.
  if (client_trace_) sync::WillBlock();
  auto result = client_trace_ ? call(httpclient::WithClientTrace(ctx, client_trace_)) : call(ctx);
  // Any error counts as a failure, including expected outcomes such as ErrKeyNotFound from Get or
  // ErrPredicateFailed from SetIf. The counter's series is looked up only on this path.
  if (ErrorOf(result)) metrics_->request_failures->WithLabelValues({store_type_, operation})->Inc();
  timer.ObserveDuration();
  return result;
}

// Bypasses Observe, which needs a context and a result to inspect; Close has neither.
void StoreMetricsWrapper::Close() {
  metrics::Timer timer(Duration(Op::kClose));
  store_->Close();
  timer.ObserveDuration();
}

Error StoreMetricsWrapper::Delete(const Context& ctx, std::string_view partition_key, std::string_view key) {
  return Observe(ctx, Op::kDelete, [&](const Context& c) { return store_->Delete(c, partition_key, key); });
}

Error StoreMetricsWrapper::DeleteIf(const Context& ctx, std::string_view partition_key, std::string_view key,
                                    const Predicate& predicate) {
  return Observe(ctx, Op::kDeleteIf,
                 [&](const Context& c) { return store_->DeleteIf(c, partition_key, key, predicate); });
}

Result<ValueWithPredicate> StoreMetricsWrapper::Get(const Context& ctx, std::string_view partition_key,
                                                    std::string_view key) {
  return Observe(ctx, Op::kGet, [&](const Context& c) { return store_->Get(c, partition_key, key); });
}

Result<std::unique_ptr<EntriesIterator>> StoreMetricsWrapper::Scan(const Context& ctx, std::string_view partition_key,
                                                                   const ScanOptions& options) {
  // The return type is spelled out because the two returns differ: one gives back the driver's
  // Result, the other a pointer to the tracing iterator.
  return Observe(ctx, Op::kScan, [&](const Context& c) -> Result<std::unique_ptr<EntriesIterator>> {
    auto iter = store_->Scan(c, partition_key, options);
    if (!iter) return iter;
    // The iterator gets c, so its later regions belong to the same context that the driver's Scan
    // was given.
    return std::make_unique<tracingEntriesIterator>(c, *std::move(iter), store_type_);
  });
}

Error StoreMetricsWrapper::Set(const Context& ctx, std::string_view partition_key, std::string_view key,
                               std::optional<std::string_view> value) {
  return Observe(ctx, Op::kSet, [&](const Context& c) { return store_->Set(c, partition_key, key, value); });
}

// A lost condition comes back as the driver's own error, so callers can match it as if they had
// called the driver directly.
Error StoreMetricsWrapper::SetIf(const Context& ctx, std::string_view partition_key, std::string_view key,
                                 std::optional<std::string_view> value, const Predicate& predicate) {
  return Observe(ctx, Op::kSetIf,
                 [&](const Context& c) { return store_->SetIf(c, partition_key, key, value, predicate); });
}

}  // namespace vexmor::kv
