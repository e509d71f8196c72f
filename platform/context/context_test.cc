/*
 * Exercises cancellation, deadlines, values and callback registration through the public context
 * functions, using real threads and short real waits. The cases cover both directions of the tree:
 * an end spreads from parent to child but not back, and values are found upwards only.
 */
#include "platform/context/context.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace vexmor {
namespace {

using namespace std::chrono_literals;

const ContextKey<std::string> kUserKey;
const ContextKey<int> kOtherKey;

TEST(Context, BackgroundNeverEnds) {
  Context ctx = context::Background();
  EXPECT_FALSE(ctx.Err());
  EXPECT_FALSE(ctx.Deadline().has_value());
  EXPECT_FALSE(ctx.WaitFor(1ms));
}

TEST(Context, CancelledParentCancelsChildrenAndWakesWaiter) {
  auto [parent, cancel] = context::WithCancel(context::Background());
  // The child hangs below a value context, so cancellation has to pass through a context without a
  // node of its own. The grandchild shares the child's node.
  auto [child, cancel_child] = context::WithCancel(context::WithValue(parent, kUserKey, std::string("u")));
  auto grandchild = context::WithValue(child, kOtherKey, 7);

  std::atomic<bool> woke{false};
  std::jthread waiter([&] {
    grandchild.Wait();
    woke = true;
  });
  std::atomic<int> callbacks{0};
  auto reg = grandchild.OnCancel([&] { ++callbacks; });

  // Gives the waiter time to park, so the check below would notice a Wait that returns too early.
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(woke);
  cancel();
  waiter.join();
  EXPECT_TRUE(woke);
  // cancel() runs the callbacks on this thread before it returns, so the count needs no waiting.
  EXPECT_EQ(callbacks, 1);
  EXPECT_TRUE(errors::Is(grandchild.Err(), context::Canceled));
  EXPECT_EQ(grandchild.Err().Message(), "context canceled");
  ASSERT_NE(grandchild.Value(kUserKey), nullptr);
  EXPECT_EQ(*grandchild.Value(kUserKey), "u");
  EXPECT_EQ(*grandchild.Value(kOtherKey), 7);
  EXPECT_EQ(parent.Value(kUserKey), nullptr);
}

TEST(Context, CancellingChildLeavesParentAlive) {
  auto [parent, cancel] = context::WithCancel(context::Background());
  auto [child, cancel_child] = context::WithCancel(parent);
  cancel_child();
  EXPECT_TRUE(child.Err());
  EXPECT_FALSE(parent.Err());
  cancel();
}

TEST(Context, DeadlineEndsContextAndRunsCallbacks) {
  auto [ctx, cancel] = context::WithTimeout(context::Background(), 20ms);
  std::atomic<bool> fired{false};
  auto reg = ctx.OnCancel([&] { fired = true; });
  // Returns at the 20ms deadline, long before the 5s limit.
  EXPECT_TRUE(ctx.WaitFor(5s));
  // The error is set before callbacks run, so it can be visible while fired is still false; hence
  // the bounded polling that follows.
  EXPECT_TRUE(errors::Is(ctx.Err(), context::DeadlineExceeded));
  // The timer thread, not a poll, ran the callback.
  for (int i = 0; i < 500 && !fired; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(fired);
}

TEST(Context, ChildInheritsEarlierDeadline) {
  auto [parent, cancel] = context::WithTimeout(context::Background(), 1h);
  auto [child, cancel_child] = context::WithTimeout(parent, 2h);
  // The child asks for 2h but gets the parent's time point itself, so the two compare equal
  // exactly.
  EXPECT_EQ(child.Deadline(), parent.Deadline());
}

TEST(Context, StoppedRegistrationNeverRuns) {
  auto [ctx, cancel] = context::WithCancel(context::Background());
  bool ran = false;
  auto reg = ctx.OnCancel([&] { ran = true; });
  // True because the callback was still waiting in the map when it was removed.
  EXPECT_TRUE(reg.Stop());
  cancel();
  EXPECT_FALSE(ran);
  // Registering on an ended context runs the callback at once.
  bool now = false;
  auto late = ctx.OnCancel([&] { now = true; });
  EXPECT_TRUE(now);
}

}  // namespace
}  // namespace vexmor
