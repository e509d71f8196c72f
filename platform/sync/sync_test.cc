/*
 * Exercises Ticker and Channel with real threads. The ticker tests run on a manual clock that
 * moves only when the test moves it, and wait for a sleeper before moving on. The channel tests
 * have no such clock, so short real pauses give a thread time to block. Results cross threads in
 * atomics and are read for good only after a join.
 */
#include "platform/sync/sync.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/clock/clock.h"
#include "platform/sync/channel.h"

namespace vexmor::sync {
namespace {

using namespace std::chrono_literals;

TEST(Ticker, FirstTickOneIntervalAfterCreationHoldsOneAndDropsTheRest) {
  auto clock = std::make_shared<clock::ManualClock>();
  auto t0 = clock->Now();
  Ticker ticker(clock, 10s);
  Context ctx;

  std::atomic<int> ticks{0};
  std::jthread loop([&] {
    ASSERT_TRUE(ticker.Wait(ctx));
    ++ticks;
  });
  ASSERT_TRUE(clock->AwaitSleepers(1));
  clock->Advance(9s);
  // A real pause, with the clock still at t0 + 9s, gives a tick that came too early time to show
  // in the counter.
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(ticks, 0);
  clock->Advance(1s);
  loop.join();
  EXPECT_EQ(ticks, 1);

  // Busy for three and a half intervals: one held tick comes at once, then the schedule resumes
  // at its own phase (t0 + 50s), not one interval after the held tick.
  clock->Set(t0 + 45s);
  // The undelivered tick was due at t0 + 20s, so this returns without sleeping. 45 / 10 + 1 = 5
  // then puts the next one at t0 + 50s.
  EXPECT_TRUE(ticker.Wait(ctx));
  std::atomic<bool> next{false};
  std::jthread second([&] { next = ticker.Wait(ctx); });
  ASSERT_TRUE(clock->AwaitSleepers(1));
  clock->Advance(4s);
  std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(next);
  clock->Advance(1s);
  second.join();
  EXPECT_TRUE(next);
}

TEST(Ticker, WaitEndsWithContext) {
  auto clock = std::make_shared<clock::ManualClock>();
  Ticker ticker(clock, 1h);
  auto [ctx, cancel] = context::WithCancel(context::Background());
  // Starts true, so that only a Wait that returned false can pass the check below.
  std::atomic<bool> result{true};
  std::jthread loop([&] { result = ticker.Wait(ctx); });
  ASSERT_TRUE(clock->AwaitSleepers(1));
  cancel();
  loop.join();
  EXPECT_FALSE(result);
}

TEST(Channel, BoundedQueueDeliversInOrderAndDrainsAfterClose) {
  Channel<int> ch(2);
  Context ctx;
  ASSERT_TRUE(ch.Send(ctx, 1));
  ASSERT_TRUE(ch.Send(ctx, 2));

  std::atomic<bool> third_sent{false};
  std::jthread sender([&] { third_sent = ch.Send(ctx, 3); });
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(third_sent);  // full: the sender waits
  EXPECT_EQ(ch.Recv(ctx), 1);
  sender.join();
  EXPECT_TRUE(third_sent);

  ch.Close();
  // The queue is full again with 2 and 3, so this would block if Close did not end a sender's
  // wait.
  EXPECT_FALSE(ch.Send(ctx, 4));
  EXPECT_EQ(ch.Recv(ctx), 2);
  EXPECT_EQ(ch.Recv(ctx), 3);
  EXPECT_EQ(ch.Recv(ctx), std::nullopt);
}

TEST(Channel, WaitsEndWithContextOrClose) {
  Channel<int> ch(1);
  auto [ctx, cancel] = context::WithCancel(context::Background());
  std::jthread receiver([&] { EXPECT_EQ(ch.Recv(ctx), std::nullopt); });
  std::this_thread::sleep_for(5ms);
  cancel();
  receiver.join();

  Channel<int> other(1);
  Context background;
  std::vector<std::jthread> receivers;
  // Close has to wake all three: the vector's destructor joins them, and a receiver left waiting
  // would hang the test.
  for (int i = 0; i < 3; ++i) receivers.emplace_back([&] { EXPECT_EQ(other.Recv(background), std::nullopt); });
  std::this_thread::sleep_for(5ms);
  other.Close();
}

}  // namespace
}  // namespace vexmor::sync
