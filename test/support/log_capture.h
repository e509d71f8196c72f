#pragma once
// A log output that keeps every line in memory, for tests that check what was logged.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/logging/logging.h"

namespace vexmor::testing {

class LogCapture final : public logging::LineWriter {
 public:
  Error WriteLine(std::string_view line) override;
  std::vector<std::string> Lines() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace vexmor::testing
