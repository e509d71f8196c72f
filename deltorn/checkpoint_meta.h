#pragma once
// Which checkpoint a table's state is rebuilt from: checkpoint identities, the "_last_checkpoint"
// pointer file, and the search for the latest complete checkpoint among the log's files.

#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "deltorn/store/store.h"

namespace deltorn {

using vexmor::Error;
using vexmor::Result;

struct CheckpointInstance {
  int64_t Version = -1;
  std::optional<int64_t> NumParts;  // absent: a single-part checkpoint (counts as 1 part)

  int64_t Parts() const { return NumParts.value_or(1); }
  // Versions first (-1 or 1); for equal versions the difference of the part counts.
  int64_t Compare(const CheckpointInstance& other) const;
  // Everything is earlier than the maximum.
  bool IsEarlierThan(const CheckpointInstance& other) const;
  bool IsNotLaterThan(const CheckpointInstance& other) const;
  bool IsMax() const { return Version == -1 && Parts() == 1; }
  // The names of its files, directory + file name, parts in order. Fails for a part count that is
  // out of bounds (counts come from log content).
  Result<std::vector<std::string>> GetCorrespondingFiles(const std::string& directory) const;
  bool operator==(const CheckpointInstance&) const = default;
};

// No upper bound.
inline const CheckpointInstance MaxCheckpointInstance{-1, std::nullopt};

// Version and part count of a checkpoint file name.
CheckpointInstance FromPath(const std::string& name);

// The content of "_last_checkpoint".
struct CheckpointMetaDataJSON {
  int64_t Version = 0;
  int64_t Size = 0;  // rows of the checkpoint; -1 when found by searching
  std::optional<int64_t> Parts;
  // {"version":V,"size":N} with zero values left out, "parts" when present.
  std::string Json() const;
  static Result<CheckpointMetaDataJSON> Parse(std::string_view line);
  bool operator==(const CheckpointMetaDataJSON&) const = default;
};

using Sleeper = std::function<void(std::chrono::milliseconds)>;
void RealSleep(std::chrono::milliseconds d);

// Reads "_last_checkpoint", three attempts one second apart; without a readable record, searches
// the log for the latest complete checkpoint. A missing file ends the attempts at once.
Result<std::optional<CheckpointMetaDataJSON>> LoadMetadataFromFile(store::Store& store,
                                                                   const Sleeper& sleep = RealSleep);

std::optional<CheckpointMetaDataJSON> manuallyLoadCheckpoint(const std::optional<CheckpointInstance>& instance);

// The latest complete checkpoint not later than bound, listed in windows of 1000 versions going back
// from the bound's version.
Result<std::optional<CheckpointInstance>> FindLastCompleteCheckpoint(store::Store& store,
                                                                     const CheckpointInstance& bound);

std::optional<CheckpointInstance> GetLatestCompleteCheckpointFromList(const std::vector<CheckpointInstance>& instances,
                                                                      const CheckpointInstance& bound);

}  // namespace deltorn
