/*
 * Gathers log lines under a mutex, and points the process logger at that collector while a
 * CapturedLines object lives.
 */
#include "pkg/logging/capture_test_util.h"

namespace vexmor::logging::testutil {

vexmor::Error LineCapture::WriteLine(std::string_view line) {
  std::lock_guard lock(mu_);
  lines_.emplace_back(line);
  return {};
}

std::vector<std::string> LineCapture::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

std::string LineCapture::Text() const {
  std::lock_guard lock(mu_);
  std::string text;
  for (const auto& line : lines_) text += line + "\n";
  return text;
}

std::vector<std::string> LineCapture::Take() {
  std::lock_guard lock(mu_);
  return std::move(lines_);
}

CapturedLines::CapturedLines(std::string_view level, std::string_view format) {
  SetOutputFormat(format);
  SetOutputWriters({capture_});
  SetLevel(level);
}

// Sets fixed values, not the settings the constructor found, so when a nested capture ends, the
// outer one stops collecting too.
CapturedLines::~CapturedLines() {
  SetLevel("info");
  SetOutputFormat("text");
  (void)SetOutputs({"="}, 0, 0);
}

}  // namespace vexmor::logging::testutil
