#include "pkg/kv/local/local.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <rocksdb/env.h>

#include "pkg/kv/kvtest/kvtest.h"
#include "pkg/kv/local/engine.h"
#include "pkg/kv/local/test_util.h"
#include "pkg/logging/capture_test_util.h"

namespace vexmor::kv::local {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// The conformance suites open each database once for the whole run (opening one costs a tenth of
// a second) while every test still goes through Open and Close: the first open of a path keeps a
// reference until the run ends. The run's end then closes those stores and removes the directory,
// which would otherwise be left behind in the temporary directory with its preallocated log.
class SharedStores : public ::testing::Environment {
 public:
  static SharedStores& Get() {
    static SharedStores* shared = [] {
      auto* env = new SharedStores;
      ::testing::AddGlobalTestEnvironment(env);  // gtest owns it from here
      return env;
    }();
    return *shared;
  }

  Result<std::shared_ptr<kv::Store>> Open(const Context& ctx, const std::string& path) {
    if (!anchors_.contains(path)) {
      auto anchor = Driver().Open(ctx, LocalConfig(path));
      if (!anchor) return anchor;
      anchors_.emplace(path, *anchor);
    }
    return Driver().Open(ctx, LocalConfig(path));
  }

  const std::string& Dir() {
    if (!dir_) dir_ = std::make_unique<TempDir>();
    return dir_->path();
  }

  void TearDown() override {
    for (auto& [path, store] : anchors_) store->Close();
    anchors_.clear();
    dir_.reset();
  }

 private:
  std::map<std::string, std::shared_ptr<kv::Store>> anchors_;
  std::unique_ptr<TempDir> dir_;
};

// Registered before main runs, so that gtest calls TearDown at the end of the run.
[[maybe_unused]] const SharedStores& kSharedStores = SharedStores::Get();

VEXMOR_KV_DRIVER_TESTS(LocalDirectory,
                       [](const Context& ctx) { return SharedStores::Get().Open(ctx, SharedStores::Get().Dir()); });
VEXMOR_KV_DRIVER_TESTS(LocalMemory, [](const Context& ctx) { return SharedStores::Get().Open(ctx, "memory:a"); });

std::shared_ptr<kv::Store> MustOpen(const std::string& path, bool enable_logging = false) {
  auto store = Driver().Open(context::Background(), LocalConfig(path, enable_logging));
  EXPECT_TRUE(store) << store.error().Message();
  return store ? *store : nullptr;
}

std::optional<std::string> ValueOf(kv::Store& store, std::string_view partition, std::string_view key) {
  auto got = store.Get({}, partition, key);
  if (!got) {
    EXPECT_TRUE(errors::Is(got.error(), ErrKeyNotFound)) << got.error().Message();
    return std::nullopt;
  }
  return got->value;
}

std::vector<std::pair<std::string, std::string>> Drain(kv::EntriesIterator& it) {
  std::vector<std::pair<std::string, std::string>> out;
  while (it.Next()) out.emplace_back(it.Entry()->key, it.Entry()->value);
  EXPECT_FALSE(it.Err()) << it.Err().Message();
  return out;
}

TEST(LocalDriver, OpenWithoutSettingsIsAConfigurationError) {
  auto store = Driver().Open({}, {.type = "local"});
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().Message(), "missing local settings: driver configuration");
  EXPECT_TRUE(errors::Is(store.error(), ErrDriverConfiguration));
}

TEST(LocalDriver, StoresOfOnePathShareTheDatabaseUntilTheLastClose) {
  TempDir dir;
  auto first = MustOpen(dir.path());
  auto second = MustOpen(dir.path());
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first, second) << "one open database per path";
  ASSERT_FALSE(first->Set({}, "p", "k", "v"));
  first->Close();
  EXPECT_EQ(ValueOf(*second, "p", "k"), "v") << "closing one leaves the other working";
  ASSERT_FALSE(second->Set({}, "p", "k2", "v2"));
  second->Close();

  // The last Close released the directory's lock: it opens again, as a new store, with the data.
  auto reopened = MustOpen(dir.path());
  ASSERT_TRUE(reopened);
  EXPECT_NE(reopened, first);
  EXPECT_EQ(ValueOf(*reopened, "p", "k2"), "v2");
  reopened->Close();
}

TEST(LocalDriver, MemoryPathsAreSeparateDatabasesThatEndWithTheirLastClose) {
  auto a = MustOpen("memory:a-separate");
  auto a_again = MustOpen("memory:a-separate");
  auto b = MustOpen("memory:b-separate");
  ASSERT_TRUE(a && a_again && b);
  EXPECT_EQ(a, a_again);
  ASSERT_FALSE(a->Set({}, "p", "k", "in a"));
  EXPECT_EQ(ValueOf(*a_again, "p", "k"), "in a");
  EXPECT_EQ(ValueOf(*b, "p", "k"), std::nullopt) << "memory:b is its own database";
  a->Close();
  a_again->Close();
  b->Close();
  auto fresh = MustOpen("memory:a-separate");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(ValueOf(*fresh, "p", "k"), std::nullopt) << "a memory database loses its content at its last close";
  fresh->Close();
}

TEST(LocalDriver, PathMemoryWithoutColonIsADirectory) {
  TempDir dir;
  const fs::path cwd = fs::current_path();
  fs::current_path(dir.path());
  auto store = MustOpen("memory");
  fs::current_path(cwd);
  ASSERT_TRUE(store);
  ASSERT_FALSE(store->Set({}, "p", "k", "v"));
  store->Close();
  EXPECT_TRUE(fs::exists(fs::path(dir.path()) / "memory" / "CURRENT"));
}

// A store opened and closed over and over without writes keeps the same files: each open starts
// a new log, and the empty one before it must not stay behind.
TEST(LocalDriver, ReopeningWithoutWritesDoesNotGrowTheDirectory) {
  // Growth shows from the third open on (each start without writes used to leave one more log
  // file). Fifty opens, not a thousand: under the sanitizers an open and close costs about a fifth
  // of a second of processor time. Each open reads the directory twice (a read-only pass for
  // damage, then the open itself), and each pass starts sixteen threads to load table files, which
  // the sanitizers make costly; the open also syncs a new file list, options file and log.
  constexpr int kOpens = 50;
  TempDir dir;
  struct Usage {
    size_t files = 0;
    size_t logs = 0;
    uintmax_t bytes = 0;
  };
  auto usage = [&] {
    Usage u;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      ++u.files;
      u.bytes += entry.file_size();
      if (entry.path().extension() == ".log") ++u.logs;
    }
    return u;
  };
  Usage settled;
  for (int n = 0; n < kOpens; ++n) {
    auto store = MustOpen(dir.path());
    ASSERT_TRUE(store);
    if (n == 0) {
      ASSERT_FALSE(store->Set({}, "p", "k", "v"));
    }
    store->Close();
    if (n == 2) settled = usage();
  }
  const Usage last = usage();
  EXPECT_EQ(last.logs, 1u);
  EXPECT_EQ(last.files, settled.files);
  // The file list and the numbers in it may grow by a byte or two as file numbers get longer.
  EXPECT_LE(last.bytes, settled.bytes + 16);
  auto store = MustOpen(dir.path());
  ASSERT_TRUE(store);
  EXPECT_EQ(ValueOf(*store, "p", "k"), "v");
  store->Close();
}

TEST(LocalDriver, OpenFailureIsReturnedAndNotRemembered) {
  TempDir dir;
  const std::string file = dir.path() + "/not-a-directory";
  { std::ofstream(file) << "x"; }
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto store = Driver().Open({}, LocalConfig(file));
    EXPECT_FALSE(store) << "attempt " << attempt;
  }
}

TEST(LocalDriver, ScanReadsTheDatabaseAsItWasWhenScanWasCalled) {
  auto store = MustOpen("memory:snapshot");
  ASSERT_TRUE(store);
  ASSERT_FALSE(store->Set({}, "p", "a", "1"));
  ASSERT_FALSE(store->Set({}, "p", "b", "2"));
  auto it = store->Scan({}, "p", {});
  ASSERT_TRUE(it);
  ASSERT_FALSE(store->Set({}, "p", "c", "3"));
  ASSERT_FALSE(store->Set({}, "p", "b", "changed"));
  ASSERT_FALSE(store->Delete({}, "p", "a"));
  EXPECT_EQ(Drain(**it), (std::vector<std::pair<std::string, std::string>>{{"a", "1"}, {"b", "2"}}));
  (*it)->SeekGE("");
  EXPECT_EQ(Drain(**it).size(), 2u) << "seeking stays in the same view";
  auto fresh = store->Scan({}, "p", {});
  ASSERT_TRUE(fresh);
  EXPECT_EQ(Drain(**fresh), (std::vector<std::pair<std::string, std::string>>{{"b", "changed"}, {"c", "3"}}));
  store->Close();
}

TEST(LocalDriver, IteratorOutlivesTheLastClose) {
  TempDir dir;
  auto store = MustOpen(dir.path());
  ASSERT_TRUE(store);
  ASSERT_FALSE(store->Set({}, "p", "k", "v"));
  auto it = store->Scan({}, "p", {});
  ASSERT_TRUE(it);
  store->Close();
  EXPECT_EQ(Drain(**it).size(), 1u);
  (*it)->Close();
  auto reopened = MustOpen(dir.path());
  ASSERT_TRUE(reopened) << "closing the iterator released the database";
  reopened->Close();
}

// Read-modify-write increments from several threads, retried on ErrPredicateFailed: a commit
// that collides with another writer must fail rather than overwrite, or increments get lost.
TEST(LocalDriver, ConflictingConditionalWritesLoseNoUpdate) {
  auto store = MustOpen("memory:increments");
  ASSERT_TRUE(store);
  ASSERT_FALSE(store->Set({}, "p", "counter", "0"));
  constexpr int kThreads = 4, kIncrements = 250;
  std::atomic<int> failed{0}, other_errors{0};
  {
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&] {
        for (int done = 0; done < kIncrements;) {
          auto got = store->Get({}, "p", "counter");
          if (!got) {
            ++other_errors;
            return;
          }
          const std::string next = std::to_string(std::stoi(got->value) + 1);
          Error err = store->SetIf({}, "p", "counter", next, got->predicate);
          if (!err) {
            ++done;
          } else if (err.SameAs(ErrPredicateFailed)) {
            ++failed;
          } else {
            ++other_errors;
            return;
          }
        }
      });
    }
  }
  EXPECT_EQ(other_errors.load(), 0);
  EXPECT_EQ(ValueOf(*store, "p", "counter"), std::to_string(kThreads * kIncrements))
      << failed.load() << " conditional writes failed and were retried";
  store->Close();
}

// Partition names may contain "/": partition "a" with key "b/c" and partition "a/b" with key "c"
// are still two entries, and a scan of "a" returns only its own.
TEST(LocalDriver, PartitionsWithSlashesStayApart) {
  auto store = MustOpen("memory:slashes");
  ASSERT_TRUE(store);
  const std::string nul_partition("a\0b", 3);
  struct Write {
    std::string partition, key, value;
  };
  const std::vector<Write> writes = {
      {"a", "b/c", "in a"}, {"a/b", "c", "in a/b"}, {"a/", "b/c", "in a/"}, {nul_partition, "c", "in a\\0b"},
      {"a0", "x", "in a0"},
  };
  for (const auto& w : writes) ASSERT_FALSE(store->Set({}, w.partition, w.key, w.value));
  for (const auto& w : writes) EXPECT_EQ(ValueOf(*store, w.partition, w.key), w.value) << w.partition;
  auto it = store->Scan({}, "a", {});
  ASSERT_TRUE(it);
  EXPECT_EQ(Drain(**it), (std::vector<std::pair<std::string, std::string>>{{"b/c", "in a"}}));
  auto slash = store->Scan({}, "a/b", {});
  ASSERT_TRUE(slash);
  EXPECT_EQ(Drain(**slash), (std::vector<std::pair<std::string, std::string>>{{"c", "in a/b"}}));
  store->Close();
}

TEST(LocalDriver, StoredKeyIsPartitionSlashKeyForPlainPartitions) {
  EXPECT_EQ(StoredKey("auth", "users/ann"), "auth/users/ann");
  EXPECT_EQ(PartitionPrefix("org-1"), "org-1/");
  EXPECT_EQ(StoredKey("a/b", "c"), std::string("a\0\1b/c", 6));
  EXPECT_EQ(StoredKey(std::string("a\0", 2), "c"), std::string("a\0\0/c", 5));
}

class LocalLogging : public ::testing::Test {
 protected:
  logging::testutil::CapturedLines captured_{"trace", "text"};
  logging::testutil::LineCapture* capture_ = &captured_.Capture();
};

TEST_F(LocalLogging, DisabledLoggingWritesNothingAndNoEngineLogFile) {
  TempDir dir;
  auto store = MustOpen(dir.path(), false);
  ASSERT_TRUE(store);
  ASSERT_FALSE(store->Set({}, "p", "k", "v"));
  EXPECT_TRUE(errors::Is(store->SetIf({}, "p", "k", "w", {}), ErrPredicateFailed));
  EXPECT_TRUE(store->Get({}, "", "k").error().SameAs(ErrMissingPartitionKey));
  store->Close();
  EXPECT_THAT(capture_->Lines(), ::testing::IsEmpty());
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("LOG")) << entry.path();
  }
}

TEST_F(LocalLogging, EnabledLoggingTracesOperationsWithTheirFields) {
  auto store = MustOpen("memory:logging", true);
  ASSERT_TRUE(store);
  ASSERT_FALSE(store->Set({}, "p", "k", "v"));
  EXPECT_TRUE(store->Set({}, "p", "", "v").SameAs(ErrMissingKey));
  store->Close();
  const auto lines = capture_->Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_THAT(lines.front(), HasSubstr("performing operation"));
  EXPECT_THAT(lines.front(), HasSubstr("key=p/k"));
  EXPECT_THAT(lines.front(), HasSubstr("op=set"));
  EXPECT_THAT(lines.front(), HasSubstr("store=local"));
  EXPECT_THAT(lines, ::testing::Contains(HasSubstr("done setting value")));
  EXPECT_THAT(lines, ::testing::Contains(::testing::AllOf(HasSubstr("got empty key"), HasSubstr("level=warning"))));
}

TEST_F(LocalLogging, EngineMessagesAboveInfoReachTheLogger) {
  logging::SetOutputFormat("text");
  auto logger = std::make_shared<EngineLogger>(logging::ContextUnavailable().WithField("store", "local"));
  rocksdb::Log(rocksdb::InfoLogLevel::INFO_LEVEL, logger, "flushing %d files", 3);
  rocksdb::Log(rocksdb::InfoLogLevel::DEBUG_LEVEL, logger, "debug detail");
  rocksdb::Log(rocksdb::InfoLogLevel::WARN_LEVEL, logger, "stall %s", "writes");
  rocksdb::Log(rocksdb::InfoLogLevel::ERROR_LEVEL, logger, "background error %d", 7);
  const std::string long_text(3000, 'x');
  rocksdb::Log(rocksdb::InfoLogLevel::ERROR_LEVEL, logger, "%s", long_text.c_str());
  const auto lines = capture_->Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[0], ::testing::AllOf(HasSubstr("level=warning"), HasSubstr("stall writes")));
  EXPECT_THAT(lines[1], ::testing::AllOf(HasSubstr("level=error"), HasSubstr("background error 7")));
  EXPECT_THAT(lines[2], HasSubstr(long_text)) << "long messages are not cut";

  auto silent = std::make_shared<EngineLogger>(logging::DummyLogger());
  rocksdb::Log(rocksdb::InfoLogLevel::ERROR_LEVEL, silent, "dropped");
  EXPECT_EQ(capture_->Lines().size(), 3u);
}

TEST(LocalRegistry, RegisteredDriverOpensWrappedStores) {
  DriverRegistry registry(NewStoreMetrics());
  RegisterDriver(registry);
  auto store = registry.Open({}, LocalConfig("memory:registry"));
  ASSERT_TRUE(store) << store.error().Message();
  EXPECT_NE(dynamic_cast<StoreMetricsWrapper*>(store->get()), nullptr);
  ASSERT_FALSE((*store)->Set({}, "p", "k", "v"));
  (*store)->Close();
}

}  // namespace
}  // namespace vexmor::kv::local
