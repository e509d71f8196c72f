#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <limits>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "pkg/api/middleware.h"
#include "pkg/httputil/logging_middleware.h"
#include "pkg/httputil/metrics.h"
#include "platform/text/text.h"

namespace vexmor::api {
namespace {

// The series of one vector, each found once per key: a look-up in the vector takes its lock and a
// share of the series, each a count that every thread's requests change.
template <class M>
class SeriesMemo {
 public:
  // A series to use now: a remembered one is borrowed, another is held for the use.
  struct Use {
    M* series;
    std::shared_ptr<M> held;
    M* operator->() const { return series; }
  };

  SeriesMemo(std::shared_ptr<metrics::Vec<M>> vec, size_t slots)
      : vec_(std::move(vec)), slots_(std::make_unique<std::atomic<M*>[]>(slots)), size_(slots) {}

  // The series of the label values that labels() gives (a container of strings), remembered under
  // slot; one past the end is looked up each time. labels() runs only for a look-up.
  template <class Labels>
  Use Get(size_t slot, const Labels& labels) {
    if (slot >= size_) {
      auto series = WithLabels(labels);
      return {series.get(), std::move(series)};
    }
    if (M* known = slots_[slot].load(std::memory_order_acquire)) return {known, nullptr};
    auto series = WithLabels(labels);
    std::lock_guard lock(mu_);
    if (M* known = slots_[slot].load(std::memory_order_relaxed)) return {known, nullptr};
    slots_[slot].store(series.get(), std::memory_order_release);
    // Kept while the memo lives, also when the vector drops it (a held series stays usable).
    owned_.push_back(std::move(series));
    return {owned_.back().get(), nullptr};
  }

 private:
  template <class Labels>
  std::shared_ptr<M> WithLabels(const Labels& labels) const {
    const auto owned = labels();
    const std::vector<std::string_view> values(owned.begin(), owned.end());
    return vec_->WithLabelValues(std::span<const std::string_view>(values));
  }

  std::shared_ptr<metrics::Vec<M>> vec_;
  std::unique_ptr<std::atomic<M*>[]> slots_;
  size_t size_;
  std::mutex mu_;
  std::vector<std::shared_ptr<M>> owned_;
};

// Status codes that have a slot of their own; others are looked up each time.
constexpr int kFirstStatus = 100;
constexpr size_t kStatuses = 500;
constexpr std::array<std::string_view, 9> kMethods = {"get",    "head",    "post",  "put",    "patch",
                                                      "delete", "options", "trace", "connect"};

size_t StatusSlot(int status) {
  return status >= kFirstStatus && status < kFirstStatus + static_cast<int>(kStatuses)
             ? static_cast<size_t>(status - kFirstStatus)
             : kStatuses;
}

// The series the API's requests observe: in flight by operation, duration by operation and
// status, count by status and method.
class RequestSeries {
 public:
  RequestSeries(std::shared_ptr<const openapi::RouteFinder> finder, std::shared_ptr<metrics::HistogramVec> duration,
                std::shared_ptr<metrics::CounterVec> requests)
      : finder_(std::move(finder)),
        operations_(finder_->document().Operations()),
        in_flight_(httputil::ConcurrentRequests(), operations_.size() + 1),
        durations_(std::move(duration), (operations_.size() + 1) * kStatuses),
        requests_(std::move(requests), kMethods.size() * kStatuses) {}

  // The request's operation, null for none.
  const openapi::Operation* OperationOf(const httputil::Request& r) const {
    auto found = finder_->FindOperation(r.method, r.Path());
    return found ? *found : nullptr;
  }

  SeriesMemo<metrics::Gauge>::Use InFlight(const openapi::Operation* operation) {
    return in_flight_.Get(OperationSlot(operation), [&] {
      return std::array<std::string, 2>{"api", std::string(OperationID(operation))};
    });
  }
  SeriesMemo<metrics::Histogram>::Use Duration(const openapi::Operation* operation, int status) {
    const size_t slot = StatusSlot(status) < kStatuses ? OperationSlot(operation) * kStatuses + StatusSlot(status)
                                                       : std::numeric_limits<size_t>::max();
    return durations_.Get(slot, [&] {
      return std::array<std::string, 2>{std::string(OperationID(operation)), std::to_string(status)};
    });
  }
  SeriesMemo<metrics::Counter>::Use Requests(int status, std::string_view method) {
    const auto known =
        std::ranges::find_if(kMethods, [&](std::string_view m) { return text::EqualFoldASCII(m, method); });
    const size_t slot = StatusSlot(status) < kStatuses && known != kMethods.end()
                            ? static_cast<size_t>(known - kMethods.begin()) * kStatuses + StatusSlot(status)
                            : std::numeric_limits<size_t>::max();
    return requests_.Get(slot, [&] {
      return std::array<std::string, 2>{std::to_string(status), text::ToLowerASCII(method)};
    });
  }

 private:
  // The operations the finder finds are the document's own.
  size_t OperationSlot(const openapi::Operation* operation) const {
    return operation != nullptr ? static_cast<size_t>(operation - operations_.data()) : operations_.size();
  }
  static std::string_view OperationID(const openapi::Operation* operation) {
    return operation != nullptr ? std::string_view(operation->operation_id) : std::string_view();
  }

  std::shared_ptr<const openapi::RouteFinder> finder_;
  const std::vector<openapi::Operation>& operations_;
  SeriesMemo<metrics::Gauge> in_flight_;
  SeriesMemo<metrics::Histogram> durations_;
  SeriesMemo<metrics::Counter> requests_;
};

// Lowers the gauge however the request leaves, an exception included.
class GaugeHold {
 public:
  explicit GaugeHold(SeriesMemo<metrics::Gauge>::Use gauge) : gauge_(std::move(gauge)) { gauge_->Inc(); }
  ~GaugeHold() { gauge_->Dec(); }
  GaugeHold(const GaugeHold&) = delete;
  GaugeHold& operator=(const GaugeHold&) = delete;

 private:
  SeriesMemo<metrics::Gauge>::Use gauge_;
};

}  // namespace

httputil::Middleware MetricsMiddleware(std::shared_ptr<const openapi::Document> document,
                                       std::shared_ptr<metrics::HistogramVec> duration,
                                       std::shared_ptr<metrics::CounterVec> requests) {
  auto series = std::make_shared<RequestSeries>(
      std::make_shared<const openapi::RouteFinder>(mustRouteFinder(logging::ContextUnavailable(), document)),
      std::move(duration), std::move(requests));
  return [series](httputil::Handler next) -> httputil::Handler {
    return [series, next = std::move(next)](httputil::ResponseWriter& w, const httputil::Request& r) {
      // Requests that match no operation never get here in the API chain (validation answers
      // them); elsewhere they are counted without an operation.
      const openapi::Operation* operation = series->OperationOf(r);
      httputil::MetricResponseWriter mrw = httputil::NewMetricResponseWriter(w);
      // The counter is the outer layer: it counts with the status written, also when the handler throws.
      struct Count {
        RequestSeries& series;
        const httputil::MetricResponseWriter& mrw;
        std::string_view method;
        ~Count() { series.Requests(mrw.StatusCode, method)->Inc(); }
      } count{*series, mrw, r.method};
      const auto start = std::chrono::steady_clock::now();
      {
        const GaugeHold hold(series->InFlight(operation));
        next(mrw, r);
      }
      const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
      series->Duration(operation, mrw.StatusCode)->Observe(spent.count());
    };
  };
}

}  // namespace vexmor::api
