#pragma once
// Keys of partition "auth": parts joined by "/". A trailing empty part makes a prefix that ends
// with the separator.

#include <initializer_list>
#include <string>
#include <string_view>

namespace vexmor::auth::kvkeys {

inline constexpr std::string_view kPartition = "auth";

inline std::string Path(std::initializer_list<std::string_view> parts) {
  std::string out;
  bool first = true;
  for (std::string_view p : parts) {
    if (!first) out.push_back('/');
    first = false;
    out.append(p);
  }
  return out;
}

}  // namespace vexmor::auth::kvkeys
