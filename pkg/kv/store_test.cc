#include <mutex>

#include <gtest/gtest.h>

#include "pkg/kv/driver.h"
#include "pkg/kv/mem/mem.h"
#include "pkg/kv/prefix_iterator.h"
#include "pkg/kv/trace.h"
#include "platform/httpclient/trace.h"

namespace vexmor::kv {
namespace {

TEST(Entry, PrintsBytesAsDecimalLists) {
  EXPECT_EQ(String(nullptr), "Entry{nil}");
  const Entry e{.partition_key = "p", .key = "ab", .value = "c"};
  EXPECT_EQ(String(&e), "Entry{[97 98], [99]}");
  // The length is given because the literal holds a zero byte, which would otherwise end the
  // string. 0xff must print as 255, not as a negative number, and an empty value as "[]".
  const Entry binary{.partition_key = "p", .key = std::string("\xff\0", 2), .value = ""};
  EXPECT_EQ(String(&binary), "Entry{[255 0], []}");
  EXPECT_EQ(String(ConditionalExists), "ConditionalExists");
}

// A driver whose store stands in for one with an HTTP client: every call obtains and returns one
// connection through the context's trace hooks, as the HTTP client layer does.
class HTTPBackedDriver final : public Driver {
 public:
  class Store final : public kv::Store {
   public:
    explicit Store(std::shared_ptr<kv::Store> inner) : inner_(std::move(inner)) {}
    void Close() override { inner_->Close(); }
    Error Delete(const Context& ctx, std::string_view p, std::string_view k) override {
      Roundtrip(ctx);
      return inner_->Delete(ctx, p, k);
    }
    Error DeleteIf(const Context& ctx, std::string_view p, std::string_view k, const Predicate& pred) override {
      Roundtrip(ctx);
      return inner_->DeleteIf(ctx, p, k, pred);
    }
    Result<ValueWithPredicate> Get(const Context& ctx, std::string_view p, std::string_view k) override {
      Roundtrip(ctx);
      return inner_->Get(ctx, p, k);
    }
    Result<std::unique_ptr<EntriesIterator>> Scan(const Context& ctx, std::string_view p,
                                                  const ScanOptions& o) override {
      Roundtrip(ctx);
      return inner_->Scan(ctx, p, o);
    }
    Error Set(const Context& ctx, std::string_view p, std::string_view k, std::optional<std::string_view> v) override {
      Roundtrip(ctx);
      return inner_->Set(ctx, p, k, v);
    }
    Error SetIf(const Context& ctx, std::string_view p, std::string_view k, std::optional<std::string_view> v,
                const Predicate& pred) override {
      Roundtrip(ctx);
      return inner_->SetIf(ctx, p, k, v, pred);
    }

    // The gauge's reading while the latest call held its connection. It is public so that tests
    // can read it through the driver's last store.
    double in_use_during_last_call = 0;

   private:
    // The gauge is read between taking and returning the connection, the only moment at which this
    // call shows in it. The hooks act on the trace carried by ctx; without one the reading stays
    // at its former level.
    void Roundtrip(const Context& ctx) {
      httpclient::TraceGotConn(ctx);
      in_use_during_last_call = httpclient::OutInUseConns()->WithLabelValues({"httpkv"})->Value();
      httpclient::TracePutIdleConn(ctx, {});
    }
    std::shared_ptr<kv::Store> inner_;
  };

  Result<std::shared_ptr<kv::Store>> Open(const Context& ctx, const kvparams::Config& config) override {
    // Gives a test the case of a driver whose own section of the configuration is absent.
    if (!config.local) return Fail(MissingSettings("httpkv"));
    // Data lives in an in-memory store, so only the connection handling is simulated. Each Open
    // replaces last, which then refers to the newest store.
    last = std::make_shared<Store>(*mem::Driver().Open(ctx, config));
    return last;
  }
  bool MakesHTTPCalls() const override { return says_http_; }
  std::shared_ptr<Store> last;
  // A test changes this between two Opens to get a store without connection tracing.
  bool says_http_ = true;
};

// Records region starts and ends in the order they arrive, so a test can check nesting as well as
// names. Take also empties the record.
class Regions final : public Tracer {
 public:
  void StartRegion(const Context&, const std::string& name) override {
    std::lock_guard lock(mu_);
    events_.push_back("start " + name);
  }
  void EndRegion(const Context&, const std::string& name) override {
    std::lock_guard lock(mu_);
    events_.push_back("end " + name);
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(events_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> events_;
};

struct Fixture {
  std::shared_ptr<StoreMetrics> store_metrics = NewStoreMetrics();
  // Must stay below store_metrics, since members are initialised in order of declaration and the
  // registry is built from that pointer.
  DriverRegistry registry{store_metrics};
  std::shared_ptr<HTTPBackedDriver> driver = std::make_shared<HTTPBackedDriver>();
  Fixture() {
    registry.Register("httpkv", driver);
    mem::RegisterDriver(registry);
  }
  double Failures(std::string_view type, std::string_view op) const {
    return store_metrics->request_failures->WithLabelValues({type, op})->Value();
  }
  // The sample count of the duration histogram, which equals the number of timed calls whatever
  // time each took.
  uint64_t Calls(std::string_view type, std::string_view op) const {
    metrics::Sample s;
    store_metrics->request_duration->WithLabelValues({type, op})->Snapshot(s);
    return s.count;
  }
};

TEST(DriverRegistry, OpensByNameAndRefusesUnknownNames) {
  Fixture f;
  // The name is looked up before any settings matter, so a bare type is enough to provoke the
  // error.
  auto unknown = f.registry.Open({}, {.type = "x"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "unknown driver: x");
  EXPECT_TRUE(errors::Is(unknown.error(), ErrUnknownDriver));

  // Here the driver is known, and its own Open refuses because no local settings were given.
  auto missing = f.registry.Open({}, {.type = "httpkv"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "missing httpkv settings: driver configuration");
  EXPECT_TRUE(errors::Is(missing.error(), ErrDriverConfiguration));

  EXPECT_EQ(f.registry.Names(), (std::vector<std::string>{"httpkv", "mem"}));
}

TEST(DriverRegistryDeathTest, RegistrationFaultsStopTheProgram) {
  Fixture f;
  // EXPECT_EXIT runs its statement in a child process, so the exit does not end the test program
  // and the fixture's registry is unchanged for the next case.
  EXPECT_EXIT(f.registry.Register("", std::make_shared<mem::Driver>()), ::testing::ExitedWithCode(1),
              "kv store register name is missing");
  EXPECT_EXIT(f.registry.Register("y", nullptr), ::testing::ExitedWithCode(1), "kv store Register driver is nil");
  // The fixture has already registered "mem", so this second registration is the duplicate.
  EXPECT_EXIT(f.registry.Register("mem", std::make_shared<mem::Driver>()), ::testing::ExitedWithCode(1),
              "kv store Register driver already registered mem");
}

TEST(StoreMetricsWrapper, TimesEveryOperationAndCountsEveryFailure) {
  Fixture f;
  auto store = *f.registry.Open({}, {.type = "mem"});
  const Context ctx;
  // Looking up an absent key counts as a failure like any other error.
  EXPECT_TRUE(errors::Is(store->Get(ctx, "p", "k").error(), ErrKeyNotFound));
  EXPECT_EQ(f.Failures("mem", "Get"), 1);
  ASSERT_FALSE(store->Set(ctx, "p", "k", "v"));
  // The empty predicate demands an absent key, and the Set above has just created it.
  EXPECT_TRUE(errors::Is(store->SetIf(ctx, "p", "k", "w", {}), ErrPredicateFailed));
  // The argument check fails before anything is removed, so "k" is still there for the DeleteIf
  // that follows. SameAs is stricter than errors::Is: it would not hold if the wrapper added text
  // of its own.
  EXPECT_TRUE(store->Delete(ctx, "", "k").SameAs(ErrMissingPartitionKey)) << "errors come back unchanged";
  EXPECT_FALSE(store->DeleteIf(ctx, "p", "k", ConditionalExists));
  auto it = store->Scan(ctx, "p", {});
  ASSERT_TRUE(it);
  (*it)->Close();
  store->Close();

  struct Want {
    std::string op;
    uint64_t calls;
    double failures;
  };
  // Each operation ran once above, so every call count is 1, failed calls included. The iterator
  // was closed as well as the store, yet Close stands at 1: only the store's counts there.
  for (const auto& w : std::vector<Want>{{"Get", 1, 1},
                                         {"Set", 1, 0},
                                         {"SetIf", 1, 1},
                                         {"Delete", 1, 1},
                                         {"DeleteIf", 1, 0},
                                         {"Scan", 1, 0},
                                         {"Close", 1, 0}}) {
    EXPECT_EQ(f.Calls("mem", w.op), w.calls) << w.op;
    EXPECT_EQ(f.Failures("mem", w.op), w.failures) << w.op;
  }
}

TEST(StoreMetricsWrapper, MarksTraceRegions) {
  Fixture f;
  Regions regions;
  // The tracer is set for the whole process and points at a local object, so it must be cleared
  // again before regions goes out of scope.
  SetTracer(&regions);
  auto store = *f.registry.Open({}, {.type = "mem"});
  const Context ctx;
  ASSERT_FALSE(store->Set(ctx, "p", "k", "v"));
  auto it = *store->Scan(ctx, "p", {});
  it->Next();
  it->SeekGE("a");
  it->Close();
  store->Close();
  SetTracer(nullptr);
  // Set gives one pair of events and the scan three: opening it, the one Next and closing the
  // iterator. SeekGE and the store's own Close leave no region.
  EXPECT_EQ(regions.Take(), (std::vector<std::string>{"start mem:Set", "end mem:Set", "start mem:Scan:start",
                                                      "end mem:Scan:start", "start mem:Scan:next", "end mem:Scan:next",
                                                      "start mem:Scan:end", "end mem:Scan:end"}));
}

TEST(StoreMetricsWrapper, CountsDriverConnectionsUnderTheStoreType) {
  Fixture f;
  auto store = *f.registry.Open({}, {.type = "httpkv", .local = kvparams::Local{}});
  const Context ctx;
  // The gauge belongs to the process, not to the fixture, so the checks below are relative to this
  // value.
  const double before = httpclient::OutInUseConns()->WithLabelValues({"httpkv"})->Value();
  ASSERT_FALSE(store->Set(ctx, "p", "k", "v"));
  // One connection is out while the driver runs, counted under the store type "httpkv" because the
  // wrapper put a trace into the context.
  EXPECT_EQ(f.driver->last->in_use_during_last_call, before + 1);
  EXPECT_TRUE(store->Get(ctx, "p", "k"));
  EXPECT_EQ(f.driver->last->in_use_during_last_call, before + 1);
  EXPECT_EQ(httpclient::OutInUseConns()->WithLabelValues({"httpkv"})->Value(), before) << "returned to the pool";

  // Outside the wrapper there is no trace, so a bare driver call counts nothing.
  ASSERT_FALSE(f.driver->last->Set(ctx, "p", "k", "v"));
  // The call went straight to the driver's store, past the wrapper, so the hooks found no trace
  // and the gauge did not move.
  EXPECT_EQ(f.driver->last->in_use_during_last_call, before);

  // A driver that says it makes no HTTP calls gets no trace, but its calls are still timed.
  f.driver->says_http_ = false;
  // A new store is opened after the flag changed, and last now refers to this one.
  auto quiet = *f.registry.Open({}, {.type = "httpkv", .local = kvparams::Local{}});
  ASSERT_FALSE(quiet->Set(ctx, "p", "k", "v"));
  EXPECT_EQ(f.driver->last->in_use_during_last_call, before);
  // The first wrapped store and the quiet one contribute one Set each; the bare call in between is
  // not counted.
  EXPECT_EQ(f.Calls("httpkv", "Set"), 2u);
}

TEST(StoreMetricsWrapper, MetricsRegisterOnceAndExport) {
  metrics::Registry registry;
  auto m = NewStoreMetrics();
  ASSERT_FALSE(RegisterMetrics(registry, *m));
  // The same metrics cannot join a registry twice, and the refusal is an error here, not an exit
  // as with drivers.
  EXPECT_TRUE(errors::Is(RegisterMetrics(registry, *m), metrics::ErrAlreadyRegistered));
  // The wrapper is built by hand, without a driver registry. The one Get on its empty store fails,
  // which yields exactly one failure and one timed call in the exported text.
  StoreMetricsWrapper store(*mem::Driver().Open({}, {}), "mem", m);
  EXPECT_FALSE(store.Get({}, "p", "k"));
  const std::string text = registry.Text().value();
  EXPECT_NE(text.find("# HELP kv_request_failures_total The total number of errors while working for kv store.\n"
                      "# TYPE kv_request_failures_total counter\n"
                      "kv_request_failures_total{operation=\"Get\",type=\"mem\"} 1\n"),
            std::string::npos)
      << text;
  // Which finite bucket the call lands in depends on how loaded the machine is; the last does not.
  EXPECT_NE(text.find("kv_request_duration_seconds_bucket{operation=\"Get\",type=\"mem\",le=\"+Inf\"} 1\n"),
            std::string::npos)
      << text;
  // Histogram buckets are cumulative, so the count must agree with the +Inf bucket checked above.
  EXPECT_NE(text.find("kv_request_duration_seconds_count{operation=\"Get\",type=\"mem\"} 1\n"), std::string::npos)
      << text;
}

}  // namespace
}  // namespace vexmor::kv
