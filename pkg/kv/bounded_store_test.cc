#include "pkg/kv/bounded_store.h"

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/kv/mem/mem.h"

namespace vexmor::kv {
namespace {

using namespace std::chrono_literals;

// The in-memory store whose Get waits while the test holds it: a peer that stops answering.
class HeldStore final : public Store {
 public:
  void Hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      held_ = false;
    }
    cv_.notify_all();
  }
  // Gets that are waiting inside the store.
  int Waiting() const { return waiting_; }

  void Close() override {}
  Error Delete(const Context& ctx, std::string_view p, std::string_view k) override {
    return inner_->Delete(ctx, p, k);
  }
  Error DeleteIf(const Context& ctx, std::string_view p, std::string_view k, const Predicate& pred) override {
    return inner_->DeleteIf(ctx, p, k, pred);
  }
  Result<ValueWithPredicate> Get(const Context& ctx, std::string_view p, std::string_view k) override {
    {
      std::unique_lock lock(mu_);
      ++waiting_;
      cv_.wait(lock, [&] { return !held_; });
      --waiting_;
    }
    return inner_->Get(ctx, p, k);
  }
  Result<std::unique_ptr<EntriesIterator>> Scan(const Context& ctx, std::string_view p,
                                                const ScanOptions& options) override {
    return inner_->Scan(ctx, p, options);
  }
  Error Set(const Context& ctx, std::string_view p, std::string_view k, std::optional<std::string_view> v) override {
    return inner_->Set(ctx, p, k, v);
  }
  Error SetIf(const Context& ctx, std::string_view p, std::string_view k, std::optional<std::string_view> v,
              const Predicate& pred) override {
    return inner_->SetIf(ctx, p, k, v, pred);
  }

 private:
  std::shared_ptr<mem::Store> inner_ = std::make_shared<mem::Store>();
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;            // guarded by mu_
  std::atomic<int> waiting_{0};  // changed under mu_
};

class BoundedStoreTest : public ::testing::Test {
 protected:
  // A Get that holds the only operation in flight until Release.
  std::future<Result<ValueWithPredicate>> HoldTheBound(BoundedStore& bounded) {
    held_->Hold();
    auto first = std::async(std::launch::async, [&] { return bounded.Get(ctx_, "p", "k"); });
    while (held_->Waiting() == 0) std::this_thread::sleep_for(1ms);
    return first;
  }

  Context ctx_ = context::Background();
  std::shared_ptr<HeldStore> held_ = std::make_shared<HeldStore>();
};

// At the bound, a caller of a store that answers waits for its turn rather than being refused, as
// long as its own context lets it.
TEST_F(BoundedStoreTest, AtTheBoundCallersWaitForAStoreThatAnswers) {
  ASSERT_FALSE(held_->Set(ctx_, "p", "k", "v"));
  BoundedStore bounded(held_, {.max_in_flight = 1, .patience = 10s}, logging::DummyLogger());
  auto first = HoldTheBound(bounded);

  auto [short_ctx, cancel] = context::WithTimeout(ctx_, 100ms);
  auto gave_up = bounded.Get(short_ctx, "p", "k");
  ASSERT_FALSE(gave_up);
  EXPECT_TRUE(errors::Is(gave_up.error(), context::DeadlineExceeded)) << gave_up.error().Message();

  auto second = std::async(std::launch::async, [&] { return bounded.Get(ctx_, "p", "k"); });
  EXPECT_EQ(second.wait_for(50ms), std::future_status::timeout) << "the second waits while the first is in flight";
  held_->Release();
  for (auto* f : {&first, &second}) {
    auto got = f->get();
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->value, "v");
  }
}

// Once no operation has ended within the patience, callers beyond the bound are refused at once,
// whatever the operation, a scan's steps included; the store is used again once it answers.
TEST_F(BoundedStoreTest, AStuckStoreRefusesCallersBeyondTheBound) {
  ASSERT_FALSE(held_->Set(ctx_, "p", "k", "v"));
  BoundedStore bounded(held_, {.max_in_flight = 1, .patience = 200ms}, logging::DummyLogger());
  auto iter = bounded.Scan(ctx_, "p", {});
  ASSERT_TRUE(iter) << iter.error().Message();
  auto first = HoldTheBound(bounded);
  std::this_thread::sleep_for(300ms);

  auto refused = [](const auto& result) { return !result && errors::Is(result.error(), ErrStoreBusy); };
  EXPECT_TRUE(refused(bounded.Get(ctx_, "p", "k")));
  EXPECT_TRUE(errors::Is(bounded.Set(ctx_, "p", "k", "w"), ErrStoreBusy));
  EXPECT_TRUE(errors::Is(bounded.SetIf(ctx_, "p", "k", "w", {}), ErrStoreBusy));
  EXPECT_TRUE(errors::Is(bounded.Delete(ctx_, "p", "k"), ErrStoreBusy));
  EXPECT_TRUE(errors::Is(bounded.DeleteIf(ctx_, "p", "k", ConditionalExists), ErrStoreBusy));
  EXPECT_TRUE(refused(bounded.Scan(ctx_, "p", {})));
  EXPECT_FALSE((*iter)->Next());
  EXPECT_TRUE(errors::Is((*iter)->Err(), ErrStoreBusy));
  EXPECT_EQ((*iter)->Entry(), nullptr);

  held_->Release();
  ASSERT_TRUE(first.get());
  auto again = bounded.Get(ctx_, "p", "k");
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->value, "v") << "nothing refused was written";
}

}  // namespace
}  // namespace vexmor::kv
