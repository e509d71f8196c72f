/*
 * Drives the gate through its public calls with a manual clock and captured log lines, so pauses
 * pass without real waiting. A permit kept in a local variable holds its place, while one left in
 * a temporary gives it back when the statement ends. The tests rely on this to control how many
 * calls are in flight.
 */
#include "pkg/auth/remote_gate.h"

#include <gtest/gtest.h>

#include "pkg/auth/errors.h"
#include "pkg/logging/capture_test_util.h"

namespace vexmor::auth {
namespace {

using namespace std::chrono_literals;

// Counts lines, not occurrences: each comparison adds 0 or 1.
size_t LinesWith(const std::vector<std::string>& lines, std::string_view what) {
  size_t n = 0;
  for (const auto& l : lines) n += l.find(what) != std::string::npos;
  return n;
}

// GoogleTest builds a new fixture for each test, so no pause or count carries over. clock_ stands
// before gate_ because members are initialised in declaration order and the gate's options copy
// it.
class RemoteGateTest : public ::testing::Test {
 protected:
  std::shared_ptr<clock::ManualClock> clock_ = std::make_shared<clock::ManualClock>();
  logging::testutil::CapturedLines lines_{"info", "text"};
  RemoteGate gate_{{.MaxInFlight = 2, .FailuresToPause = 3, .Pause = 5s, .Clock = clock_},
                   logging::ContextUnavailable()};
  const Error timeout_ = errors::New("context deadline exceeded");
};

TEST_F(RemoteGateTest, CallersBeyondTheBoundAreRefusedAtOnceAndAdmittedOnceOneLeaves) {
  auto a = gate_.Enter();
  auto b = gate_.Enter();
  ASSERT_TRUE(a && b);
  for (int i = 0; i < 5; ++i) {
    auto refused = gate_.Enter();
    ASSERT_FALSE(refused);
    EXPECT_TRUE(errors::Is(refused.error(), ErrRemoteAuthUnavailable));
  }
  EXPECT_EQ(LinesWith(lines_.Capture().Lines(), "remote auth service busy"), 1u) << "said once, not per caller";
  a->Answered();
  EXPECT_TRUE(gate_.Enter()) << "an answered call frees its place";
  { RemoteGate::Permit dropped = std::move(*b); }  // a caller that gave up frees it too
  EXPECT_TRUE(gate_.Enter());
}

TEST_F(RemoteGateTest, RepeatedSilencePausesTheCallsUntilAProbeIsAnswered) {
  for (int i = 0; i < 3; ++i) {
    auto p = gate_.Enter();
    ASSERT_TRUE(p) << i;
    p->NoAnswer(timeout_);
  }
  auto paused = gate_.Enter();
  ASSERT_FALSE(paused) << "paused after three calls in a row without an answer";
  EXPECT_TRUE(errors::Is(paused.error(), ErrRemoteAuthUnavailable));

  // After the pause one probe goes out; a silent probe pauses again at once.
  clock_->Advance(5s);
  auto probe = gate_.Enter();
  ASSERT_TRUE(probe);
  EXPECT_FALSE(gate_.Enter()) << "one probe at a time";
  // The silent probe starts a new 5 s pause from the current time, so 4 s later the gate still
  // refuses and 1 s more opens it.
  probe->NoAnswer(timeout_);
  EXPECT_FALSE(gate_.Enter());
  clock_->Advance(4s);
  EXPECT_FALSE(gate_.Enter());
  clock_->Advance(1s);
  probe = gate_.Enter();
  ASSERT_TRUE(probe);
  probe->Answered();
  auto a = gate_.Enter();
  auto b = gate_.Enter();
  EXPECT_TRUE(a && b) << "serving again";

  // Four calls went unanswered, three before the pause and one probe, yet they form one outage and
  // log one line.
  const auto lines = lines_.Capture().Lines();
  EXPECT_EQ(LinesWith(lines, "remote auth service unavailable"), 1u) << lines_.Capture().Text();
  EXPECT_EQ(LinesWith(lines, "remote auth service answers again"), 1u) << lines_.Capture().Text();
}

TEST_F(RemoteGateTest, AnAnswerBetweenSilencesKeepsTheCallsGoing) {
  // Six silent calls in total, but each answer resets the count, which never goes beyond 2.
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 2; ++i) gate_.Enter()->NoAnswer(timeout_);
    gate_.Enter()->Answered();
  }
  EXPECT_TRUE(gate_.Enter());
  // A probe whose caller gave up lets the next caller probe.
  for (int i = 0; i < 3; ++i) gate_.Enter()->NoAnswer(timeout_);
  clock_->Advance(5s);
  {
    // Dropping this permit unreported frees the probe slot and leaves the pause end in the past,
    // so the next call is admitted without moving the clock.
    auto abandoned = gate_.Enter();
    ASSERT_TRUE(abandoned);
  }
  EXPECT_TRUE(gate_.Enter());
}

}  // namespace
}  // namespace vexmor::auth
