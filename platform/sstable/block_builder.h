#pragma once
// Builds one block in the shared entry layout: prefix-compressed entries, the restart array and its
// count.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vexmor::sstable {

class BlockBuilder {
 public:
  // restart_flags: flag every restart offset but the first (the newest format's readers mask it off).
  explicit BlockBuilder(int restart_interval, bool restart_flags = false)
      : interval_(restart_interval), flags_(restart_flags) {}

  void Add(std::string_view key, std::string_view value);
  bool Empty() const { return count_ == 0; }
  int Count() const { return count_; }
  // Entries, 4 bytes per restart point and the 4-byte count.
  size_t EstimatedSize() const { return buf_.size() + 4 * restarts_.size() + 4; }
  // Whether the next Add starts a restart point.
  bool NextIsRestart() const { return count_ % interval_ == 0; }
  const std::string& LastKey() const { return last_; }
  // The finished block; the builder starts over empty. An empty block is one restart offset 0.
  std::string Finish();

 private:
  const int interval_;
  const bool flags_;
  std::string buf_;
  std::vector<uint32_t> restarts_;
  std::string last_;
  int count_ = 0;
};

}  // namespace vexmor::sstable
