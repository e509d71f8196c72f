/*
 * Keeps metric values in relaxed atomics and turns them into MetricFamily samples when Collect is
 * called. The constructors at the end check names and buckets once and end the process on misuse,
 * so the update paths need no such checks. A vector guards its map of children with a shared
 * mutex, but a child handed out is updated without that lock. Histograms spread their updates over
 * shards that Snapshot adds up again.
 */
#include "platform/metrics/metrics.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "platform/text/utf8.h"

namespace vexmor::metrics {

namespace {

// Misuse of the metric constructors is a bug in the program, not a condition to handle.
[[noreturn]] void Die(const std::string& message) {
  std::fprintf(stderr, "metrics: %s\n", message.c_str());
  // _Exit runs no destructors or exit handlers and need not flush streams, so the message is
  // flushed first.
  std::fflush(stderr);
  std::_Exit(1);
}

// Ends each value with 0xff instead of only separating them, so {"ab", "c"} and {"a", "bc"} give
// different keys. KeyBuffer must produce the same bytes, since its view is looked up among these
// keys.
std::string JoinKey(std::span<const std::string_view> values) {
  std::string key;
  for (const auto& v : values) {
    key.append(v);
    key.push_back('\xff');
  }
  return key;
}

// The lookup key of a child built in a caller's buffer when it fits, so the hot path of a
// vector (finding an existing child) allocates nothing.
class KeyBuffer {
 public:
  // The size counts one terminator per value: {"GET", "200"} needs 3+1+3+1 = 8 bytes, and up to
  // 128 fit in small_. view_ points into this object's own storage, so use it in place; a copy's
  // view would still point at the original.
  explicit KeyBuffer(std::span<const std::string_view> values) {
    size_t n = 0;
    for (const auto& v : values) n += v.size() + 1;
    if (n > sizeof small_) {
      large_ = JoinKey(values);
      view_ = large_;
      return;
    }
    char* p = small_;
    for (const auto& v : values) {
      p = std::copy(v.begin(), v.end(), p);
      *p++ = '\xff';
    }
    view_ = std::string_view(small_, n);
  }
  std::string_view view() const { return view_; }

 private:
  char small_[128];
  std::string large_;
  std::string_view view_;
};

// Overload resolution picks the fields to set for each metric type; labels are left to the caller.
void Fill(const Counter& c, Sample& s) { s.value = c.Value(); }
void Fill(const Gauge& g, Sample& s) { s.value = g.Value(); }
void Fill(const Histogram& h, Sample& s) { h.Snapshot(s); }

}  // namespace

std::string BuildFQName(std::string_view namespace_, std::string_view subsystem, std::string_view name) {
  // Without a name the result is empty even when the other parts are set. Otherwise "app", "" and
  // "hits" give "app_hits".
  if (name.empty()) return {};
  std::string out;
  for (std::string_view part : {namespace_, subsystem, name}) {
    if (part.empty()) continue;
    if (!out.empty()) out.push_back('_');
    out.append(part);
  }
  return out;
}

// Rounds the slots up to whole lines of eight: the 11 default bounds plus the overflow slot make
// 12, and (11+1+7)/8 = 2 lines per shard. The initializers read bounds_ and lines_per_shard_, so
// those members must stay declared before counts_.
Histogram::Histogram(std::shared_ptr<const std::vector<double>> bounds)
    : bounds_(std::move(bounds)),
      lines_per_shard_((bounds_->size() + 1 + 7) / 8),
      counts_(std::make_unique<CountLine[]>(kShards * lines_per_shard_)),
      sums_(std::make_unique<SumLine[]>(kShards)) {}

namespace {

// The shard of the calling thread: threads take them in turn as they first observe.
size_t ThreadShard(size_t shards) {
  // Numbers are never reused, so with 8 shards the ninth thread shares shard 0 with the first. A
  // thread keeps its number across all histograms.
  static std::atomic<size_t> next{0};
  thread_local const size_t mine = next.fetch_add(1, std::memory_order_relaxed);
  return mine % shards;
}

}  // namespace

// Takes no lock. lower_bound finds the first bound not below v, so 0.1 with the default buckets
// lands in slot 4, the one bounded by .1. NaN needs its own test because it compares false with
// everything and would otherwise land in slot 0.
void Histogram::Observe(double v) {
  const auto& b = *bounds_;
  // Buckets are upper-inclusive ("le"); NaN lands in the overflow slot like in the Go client.
  const size_t i = std::isnan(v) ? b.size() : static_cast<size_t>(std::lower_bound(b.begin(), b.end(), v) - b.begin());
  const size_t shard = ThreadShard(kShards);
  counts_[shard * lines_per_shard_ + i / 8].n[i % 8].fetch_add(1, std::memory_order_relaxed);
  // Count and sum are separate atomics, so a snapshot taken between the two updates can hold the
  // count without its value in the sum.
  sums_[shard].sum.fetch_add(v, std::memory_order_relaxed);
}

void Histogram::Snapshot(Sample& out) const {
  const auto& b = *bounds_;
  const auto count = [&](size_t i) {
    uint64_t n = 0;
    for (size_t shard = 0; shard < kShards; ++shard) {
      n += counts_[shard * lines_per_shard_ + i / 8].n[i % 8].load(std::memory_order_relaxed);
    }
    return n;
  };
  out.buckets.clear();
  out.buckets.reserve(b.size());
  // Slots hold separate counts and are summed on the way out: 2, 3, 1 with 4 in overflow become
  // buckets 2, 5, 6 and a count of 10.
  uint64_t cumulative = 0;
  for (size_t i = 0; i < b.size(); ++i) {
    cumulative += count(i);
    out.buckets.push_back(Bucket{b[i], cumulative});
  }
  out.count = cumulative + count(b.size());
  out.sum = 0;
  for (size_t shard = 0; shard < kShards; ++shard) out.sum += sums_[shard].sum.load(std::memory_order_relaxed);
}

// Leaves start_ alone, so a second call records another, longer span from the same start.
double Timer::ObserveDuration() {
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  histogram_.Observe(seconds);
  return seconds;
}

template <typename M>
void Single<M>::Collect(std::vector<MetricFamily>& out) const {
  MetricFamily family{desc_.name, desc_.help, desc_.type, {}};
  // The cast to M selects the matching Fill. A metric without labels exports its one sample even
  // before its first update.
  Fill(static_cast<const M&>(*this), family.metrics.emplace_back());
  out.push_back(std::move(family));
}

template <typename M>
Result<std::shared_ptr<M>> Vec<M>::GetMetricWithLabelValues(std::span<const std::string_view> values) const {
  if (values.size() != desc_.label_names.size()) {
    return Fail(errors::Errorf("inconsistent label cardinality for {}: expected {} label values but got {}", desc_.name,
                               desc_.label_names.size(), values.size()));
  }
  const KeyBuffer key(values);
  {
    // The shared lock must end with this block: a shared_mutex cannot be upgraded, and taking it
    // exclusively while still holding it shared would deadlock.
    std::shared_lock lock(mu_);
    if (auto it = children_.find(key.view()); it != children_.end()) return it->second.metric;
  }
  // Only a miss needs this check, since stored children have passed it. A value containing 0xff
  // cannot match one by accident either: its key has more 0xff bytes than there are labels.
  for (const auto& v : values) {
    if (!text::ValidUTF8(v)) return Fail(errors::Errorf("label value for {} is not valid UTF-8", desc_.name));
  }
  std::unique_lock lock(mu_);
  // Another thread may have added the child between the two locks; try_emplace then keeps that
  // one, so both callers share a metric.
  auto [it, inserted] = children_.try_emplace(std::string(key.view()));
  if (inserted) {
    it->second.values.assign(values.begin(), values.end());
    it->second.metric = make_();
  }
  return it->second.metric;
}

template <typename M>
std::shared_ptr<M> Vec<M>::WithLabelValues(std::span<const std::string_view> values) const {
  auto metric = GetMetricWithLabelValues(values);
  if (!metric) Die(metric.error().Message());
  return *std::move(metric);
}

template <typename M>
std::shared_ptr<M> Vec<M>::WithLabelValues(std::initializer_list<std::string_view> values) const {
  return WithLabelValues(std::span<const std::string_view>(values.begin(), values.size()));
}

template <typename M>
bool Vec<M>::DeleteLabelValues(std::span<const std::string_view> values) {
  std::unique_lock lock(mu_);
  const KeyBuffer key(values);
  auto it = children_.find(key.view());
  // The values are not validated here; a key that matches no child just returns false.
  if (it == children_.end()) return false;
  children_.erase(it);
  return true;
}

template <typename M>
void Vec<M>::Reset() {
  std::unique_lock lock(mu_);
  // Callers keep the children they hold, but later lookups create new ones starting from zero.
  children_.clear();
}

template <typename M>
void Vec<M>::Collect(std::vector<MetricFamily>& out) const {
  MetricFamily family{desc_.name, desc_.help, desc_.type, {}};
  {
    // Held shared while samples are filled: creating or removing children waits, but updates to
    // existing ones go on.
    std::shared_lock lock(mu_);
    family.metrics.reserve(children_.size());
    for (const auto& [key, child] : children_) {
      Sample& s = family.metrics.emplace_back();
      for (size_t i = 0; i < child.values.size(); ++i) {
        // Names and values pair up by index, which holds because a child is only created with as
        // many values as there are label names.
        s.labels.push_back(LabelPair{desc_.label_names[i], child.values[i]});
      }
      Fill(*child.metric, s);
    }
  }
  if (!family.metrics.empty()) out.push_back(std::move(family));
}

// The member templates are defined in this source file, so a vector or single of another metric
// type needs its own line here, and a Fill overload, to link.
template class Single<Counter>;
template class Single<Gauge>;
template class Single<Histogram>;
template class Vec<Counter>;
template class Vec<Gauge>;
template class Vec<Histogram>;

namespace {

Desc MakeDesc(std::string_view ns, std::string_view sub, std::string_view name, std::string help, MetricType type,
              std::vector<std::string> labels) {
  Desc desc{BuildFQName(ns, sub, name), std::move(help), type, std::move(labels)};
  if (Error err = ValidateDesc(desc)) Die(err.Message());
  return desc;
}

// A final +Inf is dropped because the overflow slot already counts everything above the last
// bound: {1, 5, +Inf} becomes {1, 5}. Equal neighbours are refused too. NaN is tested by itself,
// since a comparison with it is false and would let it through.
std::shared_ptr<const std::vector<double>> CheckedBuckets(const std::vector<double>& given) {
  std::vector<double> bounds = given.empty() ? DefBuckets : given;
  if (!bounds.empty() && std::isinf(bounds.back()) && bounds.back() > 0) bounds.pop_back();
  for (size_t i = 0; i < bounds.size(); ++i) {
    if (std::isnan(bounds[i]) || (i > 0 && bounds[i] <= bounds[i - 1])) {
      Die("histogram buckets must be in increasing order");
    }
  }
  return std::make_shared<const std::vector<double>>(std::move(bounds));
}

// The text format uses "le" for the bucket bound, so a label of that name would clash with it.
void RefuseLe(const Desc& desc) {
  for (const auto& l : desc.label_names) {
    if (l == "le") Die(fmt::format("\"le\" is not allowed as label name in histogram {}", desc.name));
  }
}

}  // namespace

std::shared_ptr<Single<Counter>> NewCounter(const Opts& o) {
  return std::make_shared<Single<Counter>>(
      MakeDesc(o.namespace_, o.subsystem, o.name, o.help, MetricType::kCounter, {}));
}

std::shared_ptr<Single<Gauge>> NewGauge(const Opts& o) {
  return std::make_shared<Single<Gauge>>(MakeDesc(o.namespace_, o.subsystem, o.name, o.help, MetricType::kGauge, {}));
}

std::shared_ptr<Single<Histogram>> NewHistogram(const HistogramOpts& o) {
  Desc desc = MakeDesc(o.namespace_, o.subsystem, o.name, o.help, MetricType::kHistogram, {});
  return std::make_shared<Single<Histogram>>(std::move(desc), CheckedBuckets(o.buckets));
}

std::shared_ptr<CounterVec> NewCounterVec(const Opts& o, std::vector<std::string> labels) {
  return std::make_shared<CounterVec>(
      MakeDesc(o.namespace_, o.subsystem, o.name, o.help, MetricType::kCounter, std::move(labels)),
      [] { return std::make_shared<Counter>(); });
}

std::shared_ptr<GaugeVec> NewGaugeVec(const Opts& o, std::vector<std::string> labels) {
  return std::make_shared<GaugeVec>(
      MakeDesc(o.namespace_, o.subsystem, o.name, o.help, MetricType::kGauge, std::move(labels)),
      [] { return std::make_shared<Gauge>(); });
}

std::shared_ptr<HistogramVec> NewHistogramVec(const HistogramOpts& o, std::vector<std::string> labels) {
  Desc desc = MakeDesc(o.namespace_, o.subsystem, o.name, o.help, MetricType::kHistogram, std::move(labels));
  RefuseLe(desc);
  // Checked here, not in the lambda, so bad buckets end the process at construction and not at the
  // first observation. The lambda's copy of the pointer lets all children share one vector of
  // bounds.
  auto bounds = CheckedBuckets(o.buckets);
  return std::make_shared<HistogramVec>(std::move(desc), [bounds] { return std::make_shared<Histogram>(bounds); });
}

}  // namespace vexmor::metrics
