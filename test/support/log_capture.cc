/*
 * Appends each logged line under a mutex and gives readers a copy taken under the same lock.
 */
#include "test/support/log_capture.h"

namespace vexmor::testing {

Error LogCapture::WriteLine(std::string_view line) {
  std::lock_guard lock(mu_);
  lines_.emplace_back(line);
  return {};
}

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

}  // namespace vexmor::testing
