#pragma once
// Where uploaded objects go: a partition of the data prefix that changes after a number of paths
// or a time, named by an id that sorts later partitions before earlier ones.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/clock/clock.h"

namespace vexmor::block::upload {

struct PathProviderConfig {
  int64_t Size = 50000;                                       // paths per partition
  std::chrono::nanoseconds Interval = std::chrono::hours(1);  // age of a partition
  std::string Prefix = "data";
  std::shared_ptr<clock::Clock> TellTime = clock::Real();
};
using PathProviderOption = std::function<void(PathProviderConfig&)>;

PathProviderOption WithPathProviderSize(int64_t size);
PathProviderOption WithPathProviderInterval(std::chrono::nanoseconds interval);
PathProviderOption WithPathProviderPrefix(std::string prefix);
PathProviderOption WithPathProviderClock(std::shared_ptr<clock::Clock> clock);

class PathPartitionProvider {
 public:
  explicit PathPartitionProvider(PathProviderConfig config);

  const PathProviderConfig& Config() const { return config_; }
  // The current partition's id.
  std::string Partition() const;

 private:
  mutable std::mutex mu_;
  const PathProviderConfig config_;
  clock::TimePoint timestamp_;  // the partition's creation time
  int64_t count_ = 0;           // paths handed out in it
  std::string partition_;
};

std::shared_ptr<PathPartitionProvider> NewPathPartitionProvider(const std::vector<PathProviderOption>& options = {});

// The process's provider, made with no options the first time it is asked for.
const std::shared_ptr<PathPartitionProvider>& DefaultPathPartitionProvider();

// A 20-character, time-sortable unique id whose time field counts the seconds from tm to
// 4000-01-01T00:00:00Z (kept to 32 bits), so that the ids of later times sort first.
std::string newDescendingID(clock::TimePoint tm);

}  // namespace vexmor::block::upload
