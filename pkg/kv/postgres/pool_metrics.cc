// The pool statistics that stores with metrics on export.
#include <map>
#include <mutex>

#include "pkg/kv/postgres/store.h"
#include "platform/metrics/metrics.h"

namespace vexmor::kv::postgres {

namespace {

// The statistics of every exporting pool, one series per db_name.
class PoolCollector final : public metrics::Collector {
 public:
  bool Add(const std::string& db_name, std::shared_ptr<Pool> pool) {
    std::lock_guard lock(mu_);
    return pools_.emplace(db_name, std::move(pool)).second;
  }
  // Returns whether pools remain.
  bool Remove(const std::string& db_name) {
    std::lock_guard lock(mu_);
    pools_.erase(db_name);
    return !pools_.empty();
  }

  std::vector<metrics::Desc> Describe() const override {
    std::vector<metrics::Desc> descs;
    for (const auto& f : kFamilies) descs.push_back({std::string(f.name), std::string(f.help), f.type, {"db_name"}});
    descs.push_back(
        {std::string(kConnsName), std::string(kConnsHelp), metrics::MetricType::kGauge, {"db_name", "state"}});
    return descs;
  }

  void Collect(std::vector<metrics::MetricFamily>& out) const override {
    std::map<std::string, PoolStats> stats;
    {
      std::lock_guard lock(mu_);
      for (const auto& [name, pool] : pools_) stats.emplace(name, pool->Stat());
    }
    for (const auto& f : kFamilies) {
      metrics::MetricFamily family{std::string(f.name), std::string(f.help), f.type, {}};
      for (const auto& [name, s] : stats)
        family.metrics.push_back({.labels = {{"db_name", name}}, .value = f.value(s)});
      out.push_back(std::move(family));
    }
    metrics::MetricFamily conns{std::string(kConnsName), std::string(kConnsHelp), metrics::MetricType::kGauge, {}};
    for (const auto& [name, s] : stats) {
      for (const auto& [state, n] : {std::pair<std::string_view, int>{"acquired", s.acquired_conns},
                                     {"constructing", s.constructing_conns},
                                     {"idle", s.idle_conns}}) {
        conns.metrics.push_back({.labels = {{"db_name", name}, {"state", std::string(state)}}, .value = double(n)});
      }
    }
    out.push_back(std::move(conns));
  }

 private:
  struct Family {
    std::string_view name;
    std::string_view help;
    metrics::MetricType type;
    double (*value)(const PoolStats&);
  };
  static constexpr std::string_view kConnsName = "kv_postgres_pool_conns";
  static constexpr std::string_view kConnsHelp = "Connections of the pool by state.";
  static constexpr metrics::MetricType kCounter = metrics::MetricType::kCounter;
  static constexpr metrics::MetricType kGauge = metrics::MetricType::kGauge;
  static constexpr Family kFamilies[] = {
      {"kv_postgres_pool_acquires_total", "Successful acquisitions of a connection.", kCounter,
       [](const PoolStats& s) { return double(s.acquire_count); }},
      {"kv_postgres_pool_acquire_seconds_total", "Total time spent acquiring connections.", kCounter,
       [](const PoolStats& s) { return s.acquire_duration_seconds; }},
      {"kv_postgres_pool_canceled_acquires_total", "Acquisitions ended by their context.", kCounter,
       [](const PoolStats& s) { return double(s.canceled_acquire_count); }},
      {"kv_postgres_pool_empty_acquires_total", "Acquisitions that found no idle connection.", kCounter,
       [](const PoolStats& s) { return double(s.empty_acquire_count); }},
      {"kv_postgres_pool_max_conns", "Most connections the pool may hold.", kGauge,
       [](const PoolStats& s) { return double(s.max_conns); }},
      {"kv_postgres_pool_new_conns_total", "Connections opened.", kCounter,
       [](const PoolStats& s) { return double(s.new_conns_count); }},
      {"kv_postgres_pool_max_lifetime_destroys_total", "Connections closed for reaching their longest life.", kCounter,
       [](const PoolStats& s) { return double(s.max_lifetime_destroy_count); }},
      {"kv_postgres_pool_max_idle_destroys_total", "Connections closed for being idle too long.", kCounter,
       [](const PoolStats& s) { return double(s.max_idle_destroy_count); }},
  };

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Pool>> pools_;
};

// The collector in the default registry while any store exports; guarded by Mutex().
std::shared_ptr<PoolCollector>& Registered() {
  static auto* collector = new std::shared_ptr<PoolCollector>;
  return *collector;
}
std::mutex& Mutex() {
  static auto* mu = new std::mutex;
  return *mu;
}

}  // namespace

Result<std::unique_ptr<PoolStatsRegistration>> RegisterPoolStats(std::shared_ptr<Pool> pool, std::string db_name) {
  std::lock_guard lock(Mutex());
  auto& collector = Registered();
  if (!collector) {
    auto fresh = std::make_shared<PoolCollector>();
    if (Error err = metrics::DefaultRegistry().Register(fresh)) return Fail(err);
    collector = std::move(fresh);
  }
  if (!collector->Add(db_name, std::move(pool))) {
    return Fail(errors::Typed(metrics::ErrAlreadyRegistered.Message(), metrics::AlreadyRegisteredError{collector},
                              {metrics::ErrAlreadyRegistered}));
  }
  return std::make_unique<PoolStatsRegistration>(std::move(db_name));
}

PoolStatsRegistration::~PoolStatsRegistration() {
  std::lock_guard lock(Mutex());
  auto& collector = Registered();
  if (collector && !collector->Remove(db_name_)) {
    metrics::DefaultRegistry().Unregister(collector.get());
    collector.reset();
  }
}

}  // namespace vexmor::kv::postgres
