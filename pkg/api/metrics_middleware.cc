#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <limits>
#include <memory>
#include <mutex>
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

  // The series of values, remembered under slot; one past the end is looked up each time.
  Use Get(size_t slot, std::initializer_list<std::string_view> values) {
    if (slot >= size_) {
      auto series = vec_->WithLabelValues(values);
      return {series.get(), std::move(series)};
    }
    if (M* known = slots_[slot].load(std::memory_order_acquire)) return {known, nullptr};
    auto series = vec_->WithLabelValues(values);
    std::lock_guard lock(mu_);
    if (M* known = slots_[slot].load(std::memory_order_relaxed)) return {known, nullptr};
    slots_[slot].store(series.get(), std::memory_order_release);
    // Kept while the memo lives, also when the vector drops it (a held series stays usable).
    owned_.push_back(std::move(series));
    return {owned_.back().get(), nullptr};
  }

 private:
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
  RequestSeries(std::shared_ptr<const openapi::Document> document, std::shared_ptr<metrics::HistogramVec> duration,
                std::shared_ptr<metrics::CounterVec> requests)
      : document_(std::move(document)),
        operations_(document_->Operations()),
        in_flight_(httputil::ConcurrentRequests(), operations_.size() + 1),
        durations_(std::move(duration), (operations_.size() + 1) * kStatuses),
        requests_(std::move(requests), kMethods.size() * kStatuses) {}

  SeriesMemo<metrics::Gauge>::Use InFlight(const openapi::Operation* operation) {
    return in_flight_.Get(OperationSlot(operation), {"api", OperationID(operation)});
  }
  SeriesMemo<metrics::Histogram>::Use Duration(const openapi::Operation* operation, int status) {
    const size_t slot = StatusSlot(status) < kStatuses ? OperationSlot(operation) * kStatuses + StatusSlot(status)
                                                       : std::numeric_limits<size_t>::max();
    return durations_.Get(slot, {OperationID(operation), std::to_string(status)});
  }
  SeriesMemo<metrics::Counter>::Use Requests(int status, std::string_view method) {
    const auto known = std::ranges::find_if(kMethods, [&](std::string_view m) { return EqualFoldASCII(m, method); });
    const size_t slot = StatusSlot(status) < kStatuses && known != kMethods.end()
                            ? static_cast<size_t>(known - kMethods.begin()) * kStatuses + StatusSlot(status)
                            : std::numeric_limits<size_t>::max();
    return requests_.Get(slot, {std::to_string(status), text::ToLowerASCII(method)});
  }

 private:
  // The operations the finder finds are the document's own.
  size_t OperationSlot(const openapi::Operation* operation) const {
    return operation != nullptr ? static_cast<size_t>(operation - operations_.data()) : operations_.size();
  }
  static std::string_view OperationID(const openapi::Operation* operation) {
    return operation != nullptr ? std::string_view(operation->operation_id) : std::string_view();
  }
  static bool EqualFoldASCII(std::string_view lower, std::string_view s) {
    return lower.size() == s.size() && std::ranges::equal(lower, s, [](char a, char b) {
             return a == static_cast<char>(std::tolower(static_cast<unsigned char>(b)));
           });
  }

  std::shared_ptr<const openapi::Document> document_;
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
  auto finder = std::make_shared<const openapi::RouteFinder>(mustRouteFinder(logging::ContextUnavailable(), document));
  auto series = std::make_shared<RequestSeries>(document, std::move(duration), std::move(requests));
  return [finder, series](httputil::Handler next) -> httputil::Handler {
    return [finder, series, next = std::move(next)](httputil::ResponseWriter& w, const httputil::Request& r) {
      // Requests that match no operation never get here in the API chain (validation answers
      // them); elsewhere they are counted without an operation.
      auto found = finder->FindOperation(r.method, r.Path());
      const openapi::Operation* operation = found ? *found : nullptr;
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
