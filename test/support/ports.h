#pragma once
// Loopback ports for servers that tests and benchmarks start.

namespace vexmor::testing {

// A loopback port that nothing listened on when the call was made.
int UnusedLoopbackPort();

}  // namespace vexmor::testing
