#pragma once
// Internal keys: a user key followed by an 8-byte trailer, sequence number x 256 + kind. They sort by
// user key ascending, then by trailer descending, so the newest entry of a user key comes first.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "platform/sstable/coding.h"

namespace vexmor::sstable {

inline constexpr size_t kTrailerSize = 8;

enum class KeyKind : uint8_t {
  kDelete = 0,
  kSet = 1,
  kMerge = 2,
  kRangeDelete = 15,
  kSeparator = 17,
  kInvalid = 255,
};

// A trailer no stored key exceeds: a search key made with it sorts before every key of its user key.
inline constexpr uint64_t kSearchTrailer = ~uint64_t{0};

// Keys shorter than a trailer are invalid keys: empty user key, kind kInvalid, sequence number 0.
inline std::string_view UserKey(std::string_view ikey) {
  return ikey.size() < kTrailerSize ? std::string_view() : ikey.substr(0, ikey.size() - kTrailerSize);
}
inline uint64_t Trailer(std::string_view ikey) {
  return ikey.size() < kTrailerSize ? static_cast<uint64_t>(KeyKind::kInvalid)
                                    : DecodeFixed64(ikey.data() + ikey.size() - kTrailerSize);
}
inline KeyKind Kind(std::string_view ikey) { return static_cast<KeyKind>(Trailer(ikey) & 0xff); }

inline int CompareInternalKeys(std::string_view a, std::string_view b) {
  std::string_view ua = UserKey(a);
  std::string_view ub = UserKey(b);
  const size_t n = std::min(ua.size(), ub.size());
  int c = n == 0 ? 0 : std::memcmp(ua.data(), ub.data(), n);
  if (c != 0) return c;
  if (ua.size() != ub.size()) return ua.size() < ub.size() ? -1 : 1;
  const uint64_t ta = Trailer(a);
  const uint64_t tb = Trailer(b);
  return ta > tb ? -1 : (ta < tb ? 1 : 0);
}

}  // namespace vexmor::sstable
