/*
 * Keeps the set of registered collectors and turns what they report into one sorted, checked list
 * of families. Register validates a collector's descriptors and records them by name in descs_,
 * which decides whether a later collector is a duplicate or a conflict. Gather asks the collectors
 * for their current values, merges families of the same name and refuses repeated series; Text
 * passes the result to WriteText. mu_ guards descs_ and collectors_: changes take it exclusively,
 * Gather shares it.
 */
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "platform/metrics/metrics.h"

namespace vexmor::metrics {

namespace {

// The colon is left out here because metric names may contain it and label names may not.
bool IsNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsValidMetricName(std::string_view name) {
  if (name.empty() || !(IsNameStart(name[0]) || name[0] == ':')) return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return IsNameStart(c) || IsDigit(c) || c == ':'; });
}

bool IsValidLabelName(std::string_view name) {
  if (name.empty() || !IsNameStart(name[0])) return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return IsNameStart(c) || IsDigit(c); });
}

// The name isn't compared, as Register has already used it to look the other descriptor up.
bool SameDesc(const Desc& a, const Desc& b) {
  return a.help == b.help && a.type == b.type && a.label_names == b.label_names;
}

// Series of one family compare by their label values, label by label (labels are sorted by name).
bool SampleLess(const Sample& a, const Sample& b) {
  const size_t n = std::min(a.labels.size(), b.labels.size());
  for (size_t i = 0; i < n; ++i) {
    if (a.labels[i].name != b.labels[i].name) return a.labels[i].name < b.labels[i].name;
    if (a.labels[i].value != b.labels[i].value) return a.labels[i].value < b.labels[i].value;
  }
  return a.labels.size() < b.labels.size();
}

// Compares position by position, so both samples need their labels sorted by name first, as Gather
// does.
bool SameLabels(const Sample& a, const Sample& b) {
  if (a.labels.size() != b.labels.size()) return false;
  for (size_t i = 0; i < a.labels.size(); ++i) {
    if (a.labels[i].name != b.labels[i].name || a.labels[i].value != b.labels[i].value) return false;
  }
  return true;
}

}  // namespace

Error ValidateDesc(const Desc& desc) {
  if (!IsValidMetricName(desc.name)) {
    return errors::WithCauses(fmt::format("\"{}\" is not a valid metric name", desc.name), {ErrInvalidDescriptor});
  }
  std::set<std::string_view> seen;
  for (const auto& l : desc.label_names) {
    // Names with a leading "__" are reserved for internal use in Prometheus, so they are refused
    // although their characters are valid.
    if (!IsValidLabelName(l) || l.starts_with("__")) {
      return errors::WithCauses(fmt::format("\"{}\" is not a valid label name for metric \"{}\"", l, desc.name),
                                {ErrInvalidDescriptor});
    }
    if (!seen.insert(l).second) {
      return errors::WithCauses(fmt::format("duplicate label names in metric \"{}\"", desc.name),
                                {ErrInvalidDescriptor});
    }
  }
  return {};
}

// All or nothing: descs_ and collectors_ change only after every descriptor has passed both
// validation and the comparison with those already known, so a refused collector leaves no trace.
Error Registry::Register(std::shared_ptr<const Collector> collector) {
  if (!collector) return errors::WithCauses("nil collector", {ErrInvalidDescriptor});
  const std::vector<Desc> descs = collector->Describe();
  if (descs.empty()) return errors::WithCauses("collector describes no metrics", {ErrInvalidDescriptor});
  for (const auto& d : descs) {
    if (Error err = ValidateDesc(d)) return err;
  }
  std::unique_lock lock(mu_);
  size_t duplicates = 0;
  for (const auto& d : descs) {
    auto it = descs_.find(d.name);
    if (it == descs_.end()) continue;
    if (!SameDesc(it->second, d)) {
      return errors::WithCauses(
          fmt::format("a previously registered descriptor with the same fully-qualified name as {} has different "
                      "label names or a different help string",
                      d.name),
          {ErrInconsistentDescriptor});
    }
    ++duplicates;
  }
  if (duplicates > 0) {
    // Name the collector that owns the first clashing name, so a caller can reuse it.
    std::shared_ptr<const Collector> existing;
    // Describe runs here with mu_ held exclusively, so an implementation must not call back into
    // the registry.
    for (const auto& c : collectors_) {
      for (const auto& d : c->Describe()) {
        if (d.name == descs.front().name) existing = c;
      }
    }
    return errors::Typed(ErrAlreadyRegistered.Message(), AlreadyRegisteredError{existing}, {ErrAlreadyRegistered});
  }
  for (const auto& d : descs) descs_.emplace(d.name, d);
  collectors_.push_back(std::move(collector));
  return {};
}

void Registry::MustRegister(std::shared_ptr<const Collector> collector) {
  if (Error err = Register(std::move(collector))) {
    std::fprintf(stderr, "metrics: register: %s\n", err.Message().c_str());
    // _Exit runs no destructors or exit handlers and need not flush streams, hence the explicit
    // flush before it.
    std::fflush(stderr);
    std::_Exit(1);
  }
}

bool Registry::Unregister(const Collector* collector) {
  std::unique_lock lock(mu_);
  auto it = std::find_if(collectors_.begin(), collectors_.end(), [&](const auto& c) { return c.get() == collector; });
  if (it == collectors_.end()) return false;
  // Describe has to return the same names as at registration, or stale ones would stay in descs_.
  // This must come before the erase below, which may release the last reference to the collector.
  for (const auto& d : (*it)->Describe()) descs_.erase(d.name);
  collectors_.erase(it);
  return true;
}

Result<std::vector<MetricFamily>> Registry::Gather() const {
  std::vector<MetricFamily> collected;
  {
    // Values are read under the shared lock, so several gathers can run at once but no collector
    // can be removed halfway. The merging below works on local data and needs no lock.
    std::shared_lock lock(mu_);
    for (const auto& c : collectors_) c->Collect(collected);
  }
  std::map<std::string, MetricFamily, std::less<>> by_name;
  for (auto& f : collected) {
    if (f.metrics.empty()) continue;
    for (auto& s : f.metrics) {
      // Samples compare label by label, so the same series must have one label order whichever
      // collector it came from.
      std::sort(s.labels.begin(), s.labels.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    }
    auto [it, inserted] = by_name.try_emplace(f.name);
    if (inserted) {
      it->second = std::move(f);
      continue;
    }
    if (it->second.type != f.type || it->second.help != f.help) {
      return Fail(
          errors::WithCauses(fmt::format("collected metric {} has help or type inconsistent with its family", f.name),
                             {ErrInconsistentCollection}));
    }
    std::move(f.metrics.begin(), f.metrics.end(), std::back_inserter(it->second.metrics));
  }
  std::vector<MetricFamily> out;
  out.reserve(by_name.size());
  for (auto& [name, f] : by_name) {
    std::sort(f.metrics.begin(), f.metrics.end(), SampleLess);
    // Sorting has put equal label sets next to each other, so comparing neighbours finds every
    // repeated series.
    for (size_t i = 1; i < f.metrics.size(); ++i) {
      if (SameLabels(f.metrics[i - 1], f.metrics[i])) {
        return Fail(errors::WithCauses(
            fmt::format("collected metric {} was collected before with the same name and label values", name),
            {ErrInconsistentCollection}));
      }
    }
    out.push_back(std::move(f));
  }
  return out;
}

Result<std::string> Registry::Text() const {
  auto families = Gather();
  if (!families) return Fail(families.error());
  return WriteText(*families);
}

Registry& DefaultRegistry() {
  // Built on first use and never destroyed: metrics may be touched by threads still running while
  // the process exits.
  static Registry* registry = new Registry();
  return *registry;
}

}  // namespace vexmor::metrics
