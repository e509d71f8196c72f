#pragma once
// A Prometheus metrics registry: counters, gauges and histograms, alone or as vectors keyed by label
// values, custom collectors, and the text exposition format written exactly as the Go client writes
// it, so dashboards and `promtool` see the same output as from the Go services.
//
// Metrics are built on their own (NewCounterVec, ...) and then registered in a Registry. Every
// package registers its metrics from an explicit init function into DefaultRegistry(); tests build
// private registries. All metric operations are safe for concurrent use.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"

namespace vexmor::metrics {

enum class MetricType { kCounter, kGauge, kHistogram, kUntyped };

// ---- Gathered samples: what collectors produce and the text format consumes. ----

struct LabelPair {
  std::string name;
  std::string value;
};

struct Bucket {
  double upper_bound = 0;
  uint64_t cumulative_count = 0;
};

// One series of a family. `value` holds counters, gauges and untyped values; `count`, `sum` and
// `buckets` (finite upper bounds only, ascending; "+Inf" is implied by `count`) hold histograms.
struct Sample {
  std::vector<LabelPair> labels{};
  double value = 0;
  uint64_t count = 0;
  double sum = 0;
  std::vector<Bucket> buckets{};
};

struct MetricFamily {
  std::string name;
  std::string help;
  MetricType type = MetricType::kUntyped;
  std::vector<Sample> metrics{};
};

// What a collector promises to produce: registration checks descriptors for clashes.
struct Desc {
  std::string name;
  std::string help;
  MetricType type = MetricType::kUntyped;
  std::vector<std::string> label_names{};
};

// Metric and label names as Prometheus accepts them; "__"-prefixed label names are reserved.
Error ValidateDesc(const Desc& desc);

class Collector {
 public:
  virtual ~Collector() = default;
  // The families this collector may produce. Must not change after registration.
  virtual std::vector<Desc> Describe() const = 0;
  // Appends the current samples. Families with no samples are dropped from the output.
  virtual void Collect(std::vector<MetricFamily>& out) const = 0;
};

// ---- Options. ----

struct Opts {
  std::string namespace_{};
  std::string subsystem{};
  std::string name{};
  std::string help{};
};

struct HistogramOpts {
  std::string namespace_{};
  std::string subsystem{};
  std::string name{};
  std::string help{};
  // Upper bounds, strictly increasing; empty means DefBuckets. A trailing +Inf is dropped.
  std::vector<double> buckets{};
};

// The Go client's default buckets, for response times in seconds.
inline const std::vector<double> DefBuckets = {.005, .01, .025, .05, .1, .25, .5, 1, 2.5, 5, 10};

// "namespace_subsystem_name", skipping empty parts.
std::string BuildFQName(std::string_view namespace_, std::string_view subsystem, std::string_view name);

// ---- Metrics. ----

class Counter {
 public:
  void Inc() { Add(1); }
  // A counter only goes up: negative deltas are ignored rather than corrupting the series.
  void Add(double delta) {
    if (delta > 0) value_.fetch_add(delta, std::memory_order_relaxed);
  }
  double Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

class Gauge {
 public:
  void Set(double v) { value_.store(v, std::memory_order_relaxed); }
  void Inc() { Add(1); }
  void Dec() { Add(-1); }
  void Add(double delta) { value_.fetch_add(delta, std::memory_order_relaxed); }
  void Sub(double delta) { Add(-delta); }
  double Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

class Histogram {
 public:
  // `bounds` must already be validated (see NewHistogram).
  explicit Histogram(std::shared_ptr<const std::vector<double>> bounds);
  void Observe(double v);
  // The total count is the sum of the per-bucket counts, so a snapshot's buckets and count always
  // agree even while other threads observe.
  void Snapshot(Sample& out) const;

 private:
  // Threads observe into one of a few shards, each on cache lines of its own: a histogram that
  // every request observes (a store's read durations) was a line that every processor fought over.
  static constexpr size_t kShards = 8;
  struct alignas(64) CountLine {
    std::atomic<uint64_t> n[8];
  };
  struct alignas(64) SumLine {
    std::atomic<double> sum{0};
  };

  std::shared_ptr<const std::vector<double>> bounds_;
  // Per shard, one slot per bound plus the overflow slot, non-cumulative, in lines_per_shard_ lines.
  size_t lines_per_shard_;
  std::unique_ptr<CountLine[]> counts_;
  std::unique_ptr<SumLine[]> sums_;
};

// Times a span and observes its length in seconds into a histogram when Observe is called.
class Timer {
 public:
  explicit Timer(Histogram& h) : histogram_(h), start_(std::chrono::steady_clock::now()) {}
  double ObserveDuration();

 private:
  Histogram& histogram_;
  std::chrono::steady_clock::time_point start_;
};

// A metric without labels, registrable on its own: it is the metric and its own collector.
template <typename M>
class Single : public M, public Collector {
 public:
  template <typename... Args>
  explicit Single(Desc desc, Args&&... args) : M(std::forward<Args>(args)...), desc_(std::move(desc)) {}
  std::vector<Desc> Describe() const override { return {desc_}; }
  void Collect(std::vector<MetricFamily>& out) const override;

 private:
  Desc desc_;
};

// Children keyed by label values, created on first use. A vector with no children produces no
// family at all.
template <typename M>
class Vec : public Collector {
 public:
  Vec(Desc desc, std::function<std::shared_ptr<M>()> make) : desc_(std::move(desc)), make_(std::move(make)) {}

  // The child for these values, in the order of the label names. Fails when the count differs
  // or a value is not valid UTF-8.
  Result<std::shared_ptr<M>> GetMetricWithLabelValues(std::span<const std::string_view> values) const;
  // As GetMetricWithLabelValues; a wrong count or invalid value is a programming error and ends
  // the process.
  std::shared_ptr<M> WithLabelValues(std::initializer_list<std::string_view> values) const;
  std::shared_ptr<M> WithLabelValues(std::span<const std::string_view> values) const;
  // Removes one child; returns whether it existed. A held child stays usable but is not exported.
  bool DeleteLabelValues(std::span<const std::string_view> values);
  void Reset();

  std::vector<Desc> Describe() const override { return {desc_}; }
  void Collect(std::vector<MetricFamily>& out) const override;

 private:
  struct Child {
    std::vector<std::string> values;
    std::shared_ptr<M> metric;
  };
  Desc desc_;
  std::function<std::shared_ptr<M>()> make_;
  mutable std::shared_mutex mu_;
  // Keyed by the label values joined with a byte that UTF-8 text never contains.
  mutable std::map<std::string, Child, std::less<>> children_;
};

using CounterVec = Vec<Counter>;
using GaugeVec = Vec<Gauge>;
using HistogramVec = Vec<Histogram>;

// Constructors. Invalid names, labels or buckets are programming errors and end the process with
// a message, as the Go client panics.
std::shared_ptr<Single<Counter>> NewCounter(const Opts& opts);
std::shared_ptr<Single<Gauge>> NewGauge(const Opts& opts);
std::shared_ptr<Single<Histogram>> NewHistogram(const HistogramOpts& opts);
std::shared_ptr<CounterVec> NewCounterVec(const Opts& opts, std::vector<std::string> label_names);
std::shared_ptr<GaugeVec> NewGaugeVec(const Opts& opts, std::vector<std::string> label_names);
std::shared_ptr<HistogramVec> NewHistogramVec(const HistogramOpts& opts, std::vector<std::string> label_names);

// ---- Registry. ----

// Registering a collector whose descriptors are already registered, with the same help and labels.
inline const Error ErrAlreadyRegistered = errors::New("duplicate metrics collector registration attempted");
// The payload of that error, to reuse the collector that won.
struct AlreadyRegisteredError {
  std::shared_ptr<const Collector> existing;
};
// A name registered before with other labels, help or type.
inline const Error ErrInconsistentDescriptor = errors::New("inconsistent metric descriptor");
inline const Error ErrInvalidDescriptor = errors::New("invalid metric descriptor");
inline const Error ErrInconsistentCollection = errors::New("inconsistent collected metrics");

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Refuses a collector that describes nothing valid or clashes with a registered name.
  Error Register(std::shared_ptr<const Collector> collector);
  // Register, ending the process on failure: for start-up code where a clash is a program bug.
  void MustRegister(std::shared_ptr<const Collector> collector);
  bool Unregister(const Collector* collector);

  // Families sorted by name, series sorted by label values, empty families dropped.
  Result<std::vector<MetricFamily>> Gather() const;
  // Gather written in the text exposition format (version 0.0.4).
  Result<std::string> Text() const;

 private:
  mutable std::shared_mutex mu_;
  std::vector<std::shared_ptr<const Collector>> collectors_;
  std::map<std::string, Desc, std::less<>> descs_;
};

// The process-wide registry that the metrics page serves.
Registry& DefaultRegistry();

// Text exposition of already gathered families (assumed sorted, as Gather returns them).
std::string WriteText(const std::vector<MetricFamily>& families);
// A sample value as the Go client writes it: shortest round-trip form, "%g"-style exponent switch,
// "+Inf", "-Inf", "NaN".
std::string FormatFloat(double v);

}  // namespace vexmor::metrics
