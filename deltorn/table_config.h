#pragma once
// Typed table settings read from a table's metadata configuration.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "deltorn/action/action.h"

namespace deltorn {

template <typename T>
struct TableConfig {
  std::string Key;  // exactly as written in the configuration, without a "delta." prefix
  std::string DefaultValue;
  std::function<vexmor::Result<T>(const std::string&)> FromString;

  // The configured value of Key, else DefaultValue, converted by FromString.
  vexmor::Result<T> fromMetadata(const action::Metadata& metadata) const {
    if (metadata.Configuration) {
      if (auto it = metadata.Configuration->find(Key); it != metadata.Configuration->end()) {
        return FromString(it->second);
      }
    }
    return FromString(DefaultValue);
  }
};

// Which removed files a snapshot keeps: "interval 1 week" unless set; an unreadable interval is
// an error of the snapshot that reads it.
extern const TableConfig<std::chrono::nanoseconds> DeletedFileRetentionDuration;
// Commits between checkpoints: 10 unless set; a text that is not an integer reads as 0.
extern const TableConfig<int64_t> CheckpointInterval;
// Whether commits may remove data: true exactly when the text, lower-cased, is "true".
extern const TableConfig<bool> IsAppendOnly;

}  // namespace deltorn
