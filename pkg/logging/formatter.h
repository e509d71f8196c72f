#pragma once
// Line layouts of the process logger. Internal to the logging package.

#include <source_location>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "pkg/logging/logging.h"

namespace vexmor::logging::internal {

struct Formatter {
  bool json = false;
  // Text layout on a terminal: the time instead of seconds since start, level names whole and
  // padded to the longest, instead of cut to four letters.
  bool full_timestamp = false;
  bool pad_level = false;
  bool quote_empty = false;  // empty values written as ""
  bool disable_colors = false;
  CallerPrettyfierFunc prettyfier;  // null: the function and the full "file:line" as they are
  // The prettifier is logCallerTrimmer: function names come from a per-call-site cache instead.
  // Also the case of the first formatter, so that lines written before the configured format is
  // set read like every later one (function name, file from the repository root).
  bool trim_callers = true;
};

// ShortFunctionName of a source location's function name, made once per call site.
const std::string& ShortFunctionNameOf(const char* function_name);
// The file of logCallerTrimmer: "pkg/kv/store.cc:7".
std::string TrimmedFileLine(std::string_view file, unsigned line);

struct Record {
  Level level;
  text::Time time;
  std::string_view message;
  const Fields& fields;
  const std::source_location& loc;
};

// Appends one line, "\n" included. `terminal`: the output is a terminal (colours, unless off).
void FormatLine(const Formatter& f, const Record& r, bool terminal, fmt::memory_buffer& out);

// A value as a text line shows it.
void AppendValueText(fmt::memory_buffer& out, const Value& v);

}  // namespace vexmor::logging::internal
