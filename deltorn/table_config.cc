/*
 * Defines three table settings, each pairing a name and a text value with a parser that yields the
 * typed value.
 */
#include "deltorn/table_config.h"

#include <algorithm>

#include "deltorn/internal/util/util.h"

namespace deltorn {

const TableConfig<std::chrono::nanoseconds> DeletedFileRetentionDuration{
    "deletedFileRetentionDuration", "interval 1 week",
    [](const std::string& text) { return internal::util::ParseDuration(text); }};

// Text that does not parse as an integer gives 0, not an error.
const TableConfig<int64_t> CheckpointInterval{
    "checkpointInterval", "10",
    [](const std::string& text) -> vexmor::Result<int64_t> { return internal::util::ParseInt64(text).value_or(0); }};

// Case is ignored, so "TRUE" is true; other text, "1" included, is false without an error.
const TableConfig<bool> IsAppendOnly{
    "appendOnly", "false", [](const std::string& text) -> vexmor::Result<bool> {
      std::string lower = text;
      std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      return lower == "true";
    }};

}  // namespace deltorn
