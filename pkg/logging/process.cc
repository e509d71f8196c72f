// The process logger's set-up: outputs, line format and level, and the write path every line
// takes. The set-up functions run before the service's threads start; lines are written without
// a lock of the logger's own, each output taking whole lines itself.

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "pkg/logging/entry.h"
#include "pkg/logging/formatter.h"
#include "pkg/logging/rotating_file.h"
#include "platform/text/text.h"

namespace vexmor::logging {
namespace {

constexpr int64_t kMegabyte = 1024 * 1024;
// A file size limit of 0 (or less) means this, not "rotate at every line".
constexpr int64_t kDefaultMaxSizeMB = 100;

// A standard stream: each line with one write call (continued after a partial write).
class FdWriter final : public LineWriter {
 public:
  explicit FdWriter(int fd) : fd_(fd), terminal_(::isatty(fd) == 1) {}
  vexmor::Error WriteLine(std::string_view line) override {
    while (!line.empty()) {
      const ssize_t n = ::write(fd_, line.data(), line.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return errors::New(fmt::format("write fd {}: {}", fd_, std::strerror(errno)));
      }
      line.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }
  bool IsTerminal() const override { return terminal_; }

 private:
  const int fd_;
  const bool terminal_;
};

class DiscardWriter final : public LineWriter {
 public:
  vexmor::Error WriteLine(std::string_view) override { return {}; }
};

struct Setup {
  std::vector<std::shared_ptr<LineWriter>> outputs;
  // Colours are the formatter's choice only when there is one output and it is a terminal.
  bool terminal = false;
  internal::Formatter formatter;
};

std::shared_ptr<const Setup> InitialSetup() {
  auto setup = std::make_shared<Setup>();
  setup->outputs.push_back(std::make_shared<FdWriter>(STDERR_FILENO));
  setup->terminal = setup->outputs.front()->IsTerminal();
  return setup;
}

// Read by every line; replaced whole by the set-up functions. Made on first use, so that a line
// written while the program's static objects are being built still finds it.
std::atomic<std::shared_ptr<const Setup>>& CurrentSetup() {
  static std::atomic<std::shared_ptr<const Setup>> setup{InitialSetup()};
  return setup;
}

// Serialises the set-up functions among themselves; lines never take it.
std::mutex setup_mu;
// The log files made by the last SetOutputs, for CloseWriters.
std::vector<std::shared_ptr<RotatingFileWriter>> open_writers;

template <typename Change>
void UpdateSetup(Change change) {
  auto next = std::make_shared<Setup>(*CurrentSetup().load());
  change(*next);
  CurrentSetup().store(std::move(next));
}

void ReplaceOutputs(Setup& s, std::vector<std::shared_ptr<LineWriter>> outputs) {
  s.outputs = std::move(outputs);
  s.terminal = s.outputs.size() == 1 && s.outputs.front()->IsTerminal();
}

vexmor::Error CloseWritersLocked() {
  for (const auto& writer : open_writers) {
    if (vexmor::Error err = writer->Close()) return errors::Wrap(err, "close log writer");
  }
  open_writers.clear();
  return {};
}

bool NoColorRequested() {
  const char* v = std::getenv("NO_COLOR");
  return v != nullptr && *v != '\0' && std::string_view(v) != "0";
}

}  // namespace

namespace internal {

void WriteLine(Level level, std::string_view message, const Fields& fields, const std::source_location& loc) {
  const std::shared_ptr<const Setup> setup = CurrentSetup().load();
  const Record record{level, std::chrono::time_point_cast<text::Duration>(std::chrono::system_clock::now()), message,
                      fields, loc};
  fmt::memory_buffer line;
  FormatLine(setup->formatter, record, setup->terminal, line);
  const std::string_view text(line.data(), line.size());
  // A failing output is reported and skipped; the others still get the line.
  for (const auto& out : setup->outputs) {
    if (vexmor::Error err = out->WriteLine(text)) {
      const std::string report = fmt::format("Failed to write to log, {}\n", err.Message());
      [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, report.data(), report.size());
    }
  }
}

}  // namespace internal

void SetLevel(std::string_view name) {
  const std::string n = text::ToLowerASCII(name);
  int level = -1;
  if (n == "none" || n == "null") {
    std::lock_guard lock(setup_mu);
    UpdateSetup([](Setup& s) { ReplaceOutputs(s, {std::make_shared<DiscardWriter>()}); });
    level = static_cast<int>(Level::Panic);
  } else if (n == "panic") {
    level = static_cast<int>(Level::Panic);
  } else if (n == "error") {
    level = static_cast<int>(Level::Error);
  } else if (n == "warn" || n == "warning") {
    level = static_cast<int>(Level::Warn);
  } else if (n == "info") {
    level = static_cast<int>(Level::Info);
  } else if (n == "debug") {
    level = static_cast<int>(Level::Debug);
  } else if (n == "trace") {
    level = static_cast<int>(Level::Trace);
  }
  if (level >= 0) detail::process_level.store(level, std::memory_order_relaxed);
}

Level GetLevel() { return static_cast<Level>(detail::process_level.load(std::memory_order_relaxed)); }

vexmor::Error SetOutputs(const std::vector<std::string>& names, int64_t max_size_mb, int files_keep) {
  std::lock_guard lock(setup_mu);
  if (vexmor::Error err = CloseWritersLocked()) return errors::Wrap(err, "close previous log writers");
  std::vector<std::shared_ptr<LineWriter>> outputs;
  for (const auto& name : names) {
    if (name.empty()) continue;
    if (name == "-") {
      outputs.push_back(std::make_shared<FdWriter>(STDOUT_FILENO));
    } else if (name == "=") {
      outputs.push_back(std::make_shared<FdWriter>(STDERR_FILENO));
    } else {
      const int64_t max_mb = max_size_mb > 0 ? max_size_mb : kDefaultMaxSizeMB;
      auto file = std::make_shared<RotatingFileWriter>(name, max_mb * kMegabyte, files_keep);
      open_writers.push_back(file);
      outputs.push_back(std::move(file));
    }
  }
  if (!outputs.empty()) UpdateSetup([&](Setup& s) { ReplaceOutputs(s, std::move(outputs)); });
  return {};
}

void SetOutputWriters(std::vector<std::shared_ptr<LineWriter>> writers) {
  std::lock_guard lock(setup_mu);
  UpdateSetup([&](Setup& s) { ReplaceOutputs(s, std::move(writers)); });
}

vexmor::Error CloseWriters() {
  std::lock_guard lock(setup_mu);
  return CloseWritersLocked();
}

OutputFormatOption WithCallerPrettyfier(CallerPrettyfierFunc f) {
  return [f = std::move(f)](OutputFormatOptions& o) { o.CallerPrettyfier = f; };
}

void SetOutputFormat(std::string_view name, const std::vector<OutputFormatOption>& options) {
  OutputFormatOptions opts;
  for (const auto& option : options) option(opts);
  internal::Formatter f;
  f.trim_callers = !opts.CallerPrettyfier;
  if (!opts.CallerPrettyfier) opts.CallerPrettyfier = logCallerTrimmer;
  f.prettyfier = std::move(opts.CallerPrettyfier);
  const std::string n = text::ToLowerASCII(name);
  if (n == "json") {
    f.json = true;
  } else if (n == "text") {
    f.full_timestamp = true;
    f.pad_level = true;
    f.quote_empty = true;
    f.disable_colors = NoColorRequested();
  } else {
    return;
  }
  std::lock_guard lock(setup_mu);
  UpdateSetup([&](Setup& s) { s.formatter = std::move(f); });
}

}  // namespace vexmor::logging
