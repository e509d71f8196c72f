// The test command starts every server and tool a test needs (S3, DynamoDB, Azure and Cosmos DB
// emulators, PostgreSQL, Redis, the independent readers) and sets VEXMOR_TEST_REQUIRE_PEERS=1.
// A test run by hand skips where its peer is missing; under the test command a missing peer is a
// failure, so a server that did not start can never pass as a run of skipped tests.
#pragma once

#include <cstdlib>
#include <string_view>

#include <gtest/gtest.h>

namespace vexmor::testpeer {

inline bool PeersRequired() {
  const char* v = std::getenv("VEXMOR_TEST_REQUIRE_PEERS");
  return v != nullptr && std::string_view(v) == "1";
}

inline ::testing::TestPartResult::Type MissingPeerResult() {
  return PeersRequired() ? ::testing::TestPartResult::kFatalFailure : ::testing::TestPartResult::kSkip;
}

inline const char* MissingPeerPrefix() {
  return PeersRequired() ? "a peer the test command starts is missing (VEXMOR_TEST_REQUIRE_PEERS=1)" : "Skipped";
}

}  // namespace vexmor::testpeer

// Used as GTEST_SKIP() is: `if (!HaveServer()) VEXMOR_SKIP_WITHOUT_PEER() << "how to start it";`.
// Returns from the test (or its SetUp) either way.
#define VEXMOR_SKIP_WITHOUT_PEER()                                                                      \
  return ::testing::internal::AssertHelper(::vexmor::testpeer::MissingPeerResult(), __FILE__, __LINE__, \
                                           ::vexmor::testpeer::MissingPeerPrefix()) = ::testing::Message()
