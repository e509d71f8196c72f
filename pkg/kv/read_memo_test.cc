#include "pkg/kv/read_memo.h"

#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/kv/bounded_store.h"
#include "pkg/kv/forwarding_store.h"
#include "pkg/kv/local/local.h"
#include "pkg/kv/mem/mem.h"
#include "pkg/kv/metrics_wrapper.h"

namespace vexmor::kv {
namespace {

// The two drivers that know their write sequence; "wrapped" is the local one behind the wrappers
// the service puts in front of it, which must pass the sequence through.
class ReadMemoTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    auto store = GetParam() == "mem"
                     ? mem::Driver().Open(ctx_, {})
                     : local::Driver().Open(ctx_, {.type = "local", .local = kvparams::Local{.path = "memory:memo"}});
    ASSERT_TRUE(store) << store.error().Message();
    store_ = *std::move(store);
    if (GetParam() == "wrapped") {
      store_ = std::make_shared<BoundedStore>(
          std::make_shared<StoreMetricsWrapper>(store_, "local", NewStoreMetrics(), false),
          CallBound{.max_in_flight = 4}, logging::DummyLogger());
    }
  }
  void TearDown() override {
    if (store_) store_->Close();
  }

  uint64_t Sequence() {
    auto sequence = store_->WriteSequence();
    EXPECT_TRUE(sequence.has_value());
    return sequence.value_or(0);
  }

  // A load of key "k" as the memo's callers make them: a read of the store, counted.
  Result<std::string> Load() {
    ++loads_;
    auto got = store_->Get(ctx_, "p", "k");
    if (!got) return Fail(got.error());
    return got->value;
  }

  Context ctx_;
  std::shared_ptr<Store> store_;
  int loads_ = 0;
};

TEST_P(ReadMemoTest, SequenceMovesWithEveryChangeAndNeverWithAReadOrARefusedWrite) {
  ASSERT_FALSE(store_->Set(ctx_, "p", "a", "1"));
  struct Step {
    const char* name;
    std::function<void()> run;
    bool changes;
  };
  const std::vector<Step> steps = {
      {"Set", [&] { ASSERT_FALSE(store_->Set(ctx_, "p", "b", "1")); }, true},
      {"SetIf absent", [&] { ASSERT_FALSE(store_->SetIf(ctx_, "p", "c", "1", Predicate())); }, true},
      {"SetIf on bytes", [&] { ASSERT_FALSE(store_->SetIf(ctx_, "p", "c", "2", Predicate::Bytes("1"))); }, true},
      {"DeleteIf", [&] { ASSERT_FALSE(store_->DeleteIf(ctx_, "p", "c", Predicate::Bytes("2"))); }, true},
      {"Delete", [&] { ASSERT_FALSE(store_->Delete(ctx_, "p", "b")); }, true},
      {"Get", [&] { ASSERT_TRUE(store_->Get(ctx_, "p", "a")); }, false},
      {"Scan",
       [&] {
         auto it = store_->Scan(ctx_, "p", {}).value();
         while (it->Next()) {
         }
       },
       false},
      {"refused SetIf", [&] { ASSERT_TRUE(store_->SetIf(ctx_, "p", "a", "2", Predicate::Bytes("0"))); }, false},
      {"refused DeleteIf", [&] { ASSERT_TRUE(store_->DeleteIf(ctx_, "p", "a", Predicate::Bytes("0"))); }, false},
  };
  for (const Step& step : steps) {
    const uint64_t before = Sequence();
    step.run();
    if (step.changes) {
      EXPECT_GT(Sequence(), before) << step.name;
    } else {
      EXPECT_EQ(Sequence(), before) << step.name;
    }
  }
}

TEST_P(ReadMemoTest, KeepsAValueUntilAnyWriteAndNeverAFailure) {
  ReadMemo<std::string> memo(*store_);
  auto get = [&] { return memo.Get("k", [&] { return Load(); }); };

  EXPECT_TRUE(errors::Is(get().error(), ErrKeyNotFound));
  ASSERT_FALSE(store_->Set(ctx_, "p", "k", "v1"));
  EXPECT_EQ(get().value(), "v1");  // the failure was not kept
  EXPECT_EQ(get().value(), "v1");
  EXPECT_EQ(loads_, 2);

  // A write of any key, through any caller of the store, ends what was kept.
  ASSERT_FALSE(store_->Set(ctx_, "other", "x", "y"));
  EXPECT_EQ(get().value(), "v1");
  EXPECT_EQ(loads_, 3);
  ASSERT_FALSE(store_->Set(ctx_, "p", "k", "v2"));
  EXPECT_EQ(get().value(), "v2");
  EXPECT_EQ(loads_, 4);

  // A load that a write overtook is its caller's answer, never a later one's.
  ASSERT_FALSE(store_->Set(ctx_, "other", "x", "z"));
  auto overtaken = memo.Get("k", [&]() -> Result<std::string> {
    auto read = Load();
    EXPECT_FALSE(store_->Set(ctx_, "p", "k", "v3"));
    return read;
  });
  EXPECT_EQ(overtaken.value(), "v2");
  EXPECT_EQ(get().value(), "v3");
  EXPECT_EQ(get().value(), "v3");
  EXPECT_EQ(loads_, 6);
}

// Values weigh their length here. A full memo still answers each key with its own value, keeps no
// value heavier than a shard's share, and keeps the rest within the capacity.
TEST_P(ReadMemoTest, AFullMemoStillAnswersEachKeyWithItsOwnValue) {
  struct WeighLength {
    size_t operator()(const std::string& s) const { return s.size(); }
  };
  ReadMemo<std::string, WeighLength> memo(*store_, /*capacity=*/8 * 4);
  std::map<std::string, int> loads;
  auto get = [&](const std::string& key, const std::string& value) {
    return memo.Get(key, [&]() -> Result<std::string> {
      ++loads[key];
      return value;
    });
  };
  for (int round = 0; round < 2; ++round) {
    for (int n = 0; n < 40; ++n) {
      const std::string key = std::to_string(n);
      EXPECT_EQ(get(key, key).value(), key);
    }
    EXPECT_EQ(get("heavy", "12345").value(), "12345");
  }
  EXPECT_EQ(loads["heavy"], 2) << "heavier than a shard's share: never kept";
  // Forty values weighing 70 in all do not fit in 32.
  int kept = 0;
  for (int n = 0; n < 40; ++n) kept += loads[std::to_string(n)] == 1 ? 1 : 0;
  EXPECT_LT(kept, 40);
}

// A store that other processes may write cannot say when it changed: every call loads.
TEST_P(ReadMemoTest, AStoreWithoutASequenceGetsNoMemo) {
  UnsequencedStore unsequenced(store_);
  ReadMemo<std::string> memo(unsequenced);
  ASSERT_FALSE(store_->Set(ctx_, "p", "k", "v"));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(memo.Get("k", [&] { return Load(); }).value(), "v");
  EXPECT_EQ(loads_, 3);
}

// The property callers rely on: once a write has returned, no answer of the memo is older than
// it, however readers and their loads interleave with the write.
TEST_P(ReadMemoTest, NoAnswerAfterAWriteIsOlderThanIt) {
  ASSERT_FALSE(store_->Set(ctx_, "p", "k", "0"));
  ReadMemo<std::string> memo(*store_);
  auto read = [&] {
    return memo.Get("k", [&]() -> Result<std::string> {
      auto got = store_->Get(ctx_, "p", "k");
      if (!got) return Fail(got.error());
      return got->value;
    });
  };
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!done.load()) EXPECT_TRUE(read());
    });
  }
  for (int n = 1; n <= 2000; ++n) {
    const std::string written = std::to_string(n);
    if (Error err = store_->Set(ctx_, "p", "k", written)) {
      ADD_FAILURE() << err.Message();
      break;
    }
    if (auto seen = read(); seen.value_or("") != written) {
      ADD_FAILURE() << "wrote " << written << ", read " << seen.value_or("<error>");
      break;
    }
  }
  done = true;
  for (auto& reader : readers) reader.join();
}

INSTANTIATE_TEST_SUITE_P(Drivers, ReadMemoTest, ::testing::Values("mem", "local", "wrapped"));

}  // namespace
}  // namespace vexmor::kv
