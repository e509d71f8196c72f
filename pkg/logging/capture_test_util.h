#pragma once
// The process logger's lines, collected for tests.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/logging/logging.h"

namespace vexmor::logging::testutil {

// Collects whole lines, in the order written; safe for concurrent writers.
class LineCapture final : public LineWriter {
 public:
  vexmor::Error WriteLine(std::string_view line) override;
  // The lines so far.
  std::vector<std::string> Lines() const;
  // The lines so far, each ended by a newline.
  std::string Text() const;
  // The lines so far, which are then forgotten.
  std::vector<std::string> Take();

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// While alive, the process logger writes into a LineCapture only, at the given level and in the
// given format. Afterwards it writes at level info, as text, to standard error.
class CapturedLines {
 public:
  CapturedLines(std::string_view level, std::string_view format);
  ~CapturedLines();
  CapturedLines(const CapturedLines&) = delete;
  CapturedLines& operator=(const CapturedLines&) = delete;

  LineCapture& Capture() { return *capture_; }

 private:
  std::shared_ptr<LineCapture> capture_ = std::make_shared<LineCapture>();
};

}  // namespace vexmor::logging::testutil
