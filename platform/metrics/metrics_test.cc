/*
 * Tests the metrics library from number formatting up to the full text a registry writes. Fixture
 * builds a registry with known observations, and Text() has to reproduce kExpected byte for byte;
 * the same text is also given to promtool where that is installed. The other tests build small
 * registries or metrics of their own to check refused registrations, empty vectors, label checks
 * and a hand-written collector. The last one observes a histogram from several threads and
 * compares the totals. An Error that converts to false means success, which is why registrations
 * are wrapped in EXPECT_FALSE.
 */
#include "platform/metrics/metrics.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test/peer/peer.h"

namespace vexmor::metrics {
namespace {

TEST(FormatFloat, WritesValuesAsTheGoClientDoes) {
  // The pairs 0.0001 and 0.00001, and 123456 and 1e6, sit on either side of the two switches to
  // exponent form. 0.1 + 0.2 needs 17 digits to read back as the same double, so it shows that
  // nothing is rounded away.
  const std::vector<std::pair<double, std::string>> cases = {
      {0, "0"},
      {1, "1"},
      {-1, "-1"},
      {0.5, "0.5"},
      {0.025, "0.025"},
      {2.5, "2.5"},
      {10, "10"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {123456, "123456"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e21, "1e+21"},
      {-2.5e-7, "-2.5e-07"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(FormatFloat(v), want) << v;
}

// A registry with every kind of metric, in an order that the output must sort.
struct Fixture {
  Registry registry;
  // Labels are declared as type, operation and values are given in that order, while the output
  // lists operation first because Gather sorts labels by name.
  std::shared_ptr<HistogramVec> latency = NewHistogramVec(
      {.name = "req_duration_seconds", .help = "Request durations.", .buckets = {0.1, 1, 2.5}}, {"type", "operation"});
  std::shared_ptr<CounterVec> failures = NewCounterVec(
      {.namespace_ = "app", .name = "failures_total", .help = "Failures with \\ and\nnewline."}, {"operation"});
  // Registered but given no series, so neither its HELP nor its TYPE line may appear in kExpected.
  std::shared_ptr<GaugeVec> empty = NewGaugeVec({.name = "idle_conns", .help = "Never touched."}, {"service"});
  std::shared_ptr<Single<Gauge>> temperature = NewGauge({.name = "temperature_celsius", .help = "Heat."});
  std::shared_ptr<Single<Counter>> starts = NewCounter({.name = "starts_total", .help = "Starts."});
  std::shared_ptr<Single<Histogram>> sizes =
      NewHistogram({.name = "size_bytes", .help = "Sizes.", .buckets = {1024, 1e6}});

  Fixture() {
    for (const std::shared_ptr<const Collector>& c :
         std::vector<std::shared_ptr<const Collector>>{latency, failures, empty, temperature, starts, sizes}) {
      EXPECT_FALSE(registry.Register(c));
    }
    latency->WithLabelValues({"mem", "Get"})->Observe(0.05);
    // A value equal to a bound belongs to that bucket: 1 counts under le="1". Together with 0.05
    // and 30 the cumulative counts are 1, 2, 2 and 3, and the sum is 31.05.
    latency->WithLabelValues({"mem", "Get"})->Observe(1);
    latency->WithLabelValues({"mem", "Get"})->Observe(30);
    latency->WithLabelValues({"local", "Set"})->Observe(0.5);
    // Covers the three characters that a label value must escape, and is added before "Get" so
    // that the output has to reorder the two.
    failures->WithLabelValues({"quote\"back\\slash\nline"})->Add(2);
    failures->WithLabelValues({"Get"})->Inc();
    temperature->Set(-3.5);
    starts->Inc();
    sizes->Observe(2048);
  }
};

// In a raw string a backslash stands for itself, so \n here is the two characters the format
// writes for a newline, not a line break.
constexpr std::string_view kExpected = R"(# HELP app_failures_total Failures with \\ and\nnewline.
# TYPE app_failures_total counter
app_failures_total{operation="Get"} 1
app_failures_total{operation="quote\"back\\slash\nline"} 2
# HELP req_duration_seconds Request durations.
# TYPE req_duration_seconds histogram
req_duration_seconds_bucket{operation="Get",type="mem",le="0.1"} 1
req_duration_seconds_bucket{operation="Get",type="mem",le="1"} 2
req_duration_seconds_bucket{operation="Get",type="mem",le="2.5"} 2
req_duration_seconds_bucket{operation="Get",type="mem",le="+Inf"} 3
req_duration_seconds_sum{operation="Get",type="mem"} 31.05
req_duration_seconds_count{operation="Get",type="mem"} 3
req_duration_seconds_bucket{operation="Set",type="local",le="0.1"} 0
req_duration_seconds_bucket{operation="Set",type="local",le="1"} 1
req_duration_seconds_bucket{operation="Set",type="local",le="2.5"} 1
req_duration_seconds_bucket{operation="Set",type="local",le="+Inf"} 1
req_duration_seconds_sum{operation="Set",type="local"} 0.5
req_duration_seconds_count{operation="Set",type="local"} 1
# HELP size_bytes Sizes.
# TYPE size_bytes histogram
size_bytes_bucket{le="1024"} 0
size_bytes_bucket{le="1e+06"} 1
size_bytes_bucket{le="+Inf"} 1
size_bytes_sum 2048
size_bytes_count 1
# HELP starts_total Starts.
# TYPE starts_total counter
starts_total 1
# HELP temperature_celsius Heat.
# TYPE temperature_celsius gauge
temperature_celsius -3.5
)";

TEST(Registry, WritesTheTextExpositionFormat) {
  Fixture f;
  auto text = f.registry.Text();
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(*text, kExpected);
}

TEST(Registry, OutputPassesPromtool) {
  if (std::system("command -v promtool >/dev/null 2>&1") != 0) VEXMOR_SKIP_WITHOUT_PEER() << "promtool not installed";
  Fixture f;
  auto text = f.registry.Text();
  ASSERT_TRUE(text);
  const std::string path = ::testing::TempDir() + "metrics_exposition.txt";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // shell reads it.
  std::ofstream(path) << *text;
  // stderr is merged into stdout so that complaints end up in output too, where even a run with
  // exit status 0 must leave nothing.
  const std::string cmd = "promtool check metrics < " + path + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string output;
  char buf[256];
  while (fgets(buf, sizeof buf, p) != nullptr) output += buf;
  EXPECT_EQ(pclose(p), 0) << output;
  EXPECT_EQ(output, "");
}

TEST(Registry, RefusesDuplicatesAndInconsistentDescriptors) {
  Registry r;
  auto first = NewCounterVec({.name = "ops_total", .help = "Ops."}, {"op"});
  ASSERT_FALSE(r.Register(first));

  Error again = r.Register(NewCounterVec({.name = "ops_total", .help = "Ops."}, {"op"}));
  EXPECT_TRUE(errors::Is(again, ErrAlreadyRegistered));
  const auto* payload = errors::As<AlreadyRegisteredError>(again);
  ASSERT_NE(payload, nullptr);
  EXPECT_EQ(payload->existing.get(), first.get());

  // Same name and help but another label: this is a conflict rather than a duplicate, so a
  // different error is due.
  EXPECT_TRUE(errors::Is(r.Register(NewCounterVec({.name = "ops_total", .help = "Ops."}, {"other"})),
                         ErrInconsistentDescriptor));
  EXPECT_TRUE(errors::Is(r.Register(NewGauge({.name = "ops_total", .help = "Ops."})), ErrInconsistentDescriptor));

  // Once the owner is gone its name is free again, even for a descriptor that clashed a moment
  // ago.
  EXPECT_TRUE(r.Unregister(first.get()));
  EXPECT_FALSE(r.Register(NewCounterVec({.name = "ops_total", .help = "Ops."}, {"other"})));
}

TEST(Registry, EmptyVectorsPrintNothing) {
  Registry r;
  auto vec = NewGaugeVec({.name = "conns", .help = "Connections."}, {"service"});
  ASSERT_FALSE(r.Register(vec));
  EXPECT_EQ(r.Text().value(), "");
  vec->WithLabelValues({"a"})->Inc();
  EXPECT_EQ(r.Text().value(), "# HELP conns Connections.\n# TYPE conns gauge\nconns{service=\"a\"} 1\n");
  vec->Reset();
  EXPECT_EQ(r.Text().value(), "");
}

TEST(Vec, RefusesWrongCardinalityAndInvalidUTF8) {
  auto vec = NewCounterVec({.name = "x_total", .help = "X."}, {"a", "b"});
  const std::vector<std::string_view> one = {"only"};
  EXPECT_FALSE(vec->GetMetricWithLabelValues(one));
  // 0xff and 0xfe occur in no valid UTF-8 text, whereas the bytes c3 a9 below encode one accented
  // letter.
  const std::vector<std::string_view> bad = {"ok", "\xff\xfe"};
  EXPECT_FALSE(vec->GetMetricWithLabelValues(bad));
  const std::vector<std::string_view> good = {"ok", "caf\xc3\xa9"};
  EXPECT_TRUE(vec->GetMetricWithLabelValues(good));
}

// A collector of its own: exported values computed at gather time.
class PoolStats : public Collector {
 public:
  std::vector<Desc> Describe() const override {
    return {{"pool_open_connections", "Open connections.", MetricType::kGauge, {"db"}}};
  }
  void Collect(std::vector<MetricFamily>& out) const override {
    // The family goes in with no samples and is then filled through out.back(), so nothing else
    // may be pushed to out in between. z comes before a to make Gather sort.
    out.push_back({"pool_open_connections", "Open connections.", MetricType::kGauge, {}});
    for (const auto& [db, n] : std::vector<std::pair<std::string, double>>{{"z", 2}, {"a", 5}}) {
      out.back().metrics.push_back({.labels = {{"db", db}}, .value = n});
    }
  }
};

TEST(Registry, GathersCustomCollectorsSorted) {
  Registry r;
  ASSERT_FALSE(r.Register(std::make_shared<PoolStats>()));
  EXPECT_EQ(r.Text().value(),
            "# HELP pool_open_connections Open connections.\n# TYPE pool_open_connections gauge\n"
            "pool_open_connections{db=\"a\"} 5\npool_open_connections{db=\"z\"} 2\n");
}

TEST(Histogram, ConcurrentObservationsKeepCountAndBucketsInStep) {
  auto h = NewHistogram({.name = "h_seconds", .help = "H.", .buckets = {1}});
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 10000; ++i) h->Observe(i % 2 == 0 ? 0.5 : 2);
      });
    }
  }
  // The block above has ended, so every jthread has been joined and the snapshot sees all 4 *
  // 10000 observations. Half are 0.5 and fit the bucket with bound 1; the sum is 20000 * 0.5 +
  // 20000 * 2 = 50000.
  Sample s;
  h->Snapshot(s);
  EXPECT_EQ(s.count, 40000u);
  EXPECT_EQ(s.buckets.at(0).cumulative_count, 20000u);
  EXPECT_DOUBLE_EQ(s.sum, 50000);

  h->Observe(std::numeric_limits<double>::quiet_NaN());
  h->Snapshot(s);
  EXPECT_EQ(s.count, 40001u);
  EXPECT_EQ(s.buckets.at(0).cumulative_count, 20000u) << "NaN counts only in +Inf";
}

}  // namespace
}  // namespace vexmor::metrics
