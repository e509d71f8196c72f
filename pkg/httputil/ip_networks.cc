/*
 * Turns address text into one normal form and tests it against a list of networks. Parse and the
 * text form of Contains both go through ParseIP, so an IPv4-mapped address and its dotted form
 * compare equal. Parsing stops at the first bad entry, matching at the first network that holds
 * the address.
 */
#include "pkg/httputil/ip_networks.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

namespace vexmor::httputil {

std::optional<IPAddress> ParseIP(std::string_view text) {
  if (const size_t zone = text.find('%'); zone != std::string_view::npos && text.find(':') != std::string_view::npos) {
    text = text.substr(0, zone);
  }
  const std::string s(text);
  IPAddress ip;
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    ip.v4 = true;
    std::memcpy(ip.bytes.data(), &v4, 4);
    return ip;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) != 1) return std::nullopt;
  std::memcpy(ip.bytes.data(), &v6, 16);
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(ip.bytes.data(), kMapped, 12) == 0) {
    std::memmove(ip.bytes.data(), ip.bytes.data() + 12, 4);
    std::memset(ip.bytes.data() + 4, 0, 12);
    ip.v4 = true;
  }
  return ip;
}

Result<IPNetworks> IPNetworks::Parse(const std::vector<std::string>& cidrs) {
  IPNetworks out;
  for (const auto& cidr : cidrs) {
    const size_t slash = cidr.find('/');
    auto base = ParseIP(std::string_view(cidr).substr(0, slash));
    if (!base) return Fail(errors::Errorf("invalid network address {:?}", cidr));
    const int max_bits = base->v4 ? 32 : 128;
    int bits = max_bits;
    if (slash != std::string::npos) {
      const char* first = cidr.data() + slash + 1;
      const char* last = cidr.data() + cidr.size();
      auto [ptr, ec] = std::from_chars(first, last, bits);
      // The ptr check refuses trailing text, as in "/8x".
      if (ec != std::errc() || ptr != last || first == last || bits < 0 || bits > max_bits) {
        return Fail(errors::Errorf("invalid network mask {:?}", cidr));
      }
    }
    out.networks_.push_back(Network{*base, bits});
  }
  return out;
}

bool IPNetworks::Contains(const IPAddress& ip) const {
  for (const auto& n : networks_) {
    if (n.base.v4 != ip.v4) continue;
    const int full = n.bits / 8;
    const int rest = n.bits % 8;
    if (std::memcmp(n.base.bytes.data(), ip.bytes.data(), static_cast<size_t>(full)) != 0) continue;
    if (rest != 0) {
      const auto mask = static_cast<uint8_t>(0xff << (8 - rest));
      if ((n.base.bytes[static_cast<size_t>(full)] & mask) != (ip.bytes[static_cast<size_t>(full)] & mask)) continue;
    }
    return true;
  }
  return false;
}

bool IPNetworks::Contains(std::string_view ip) const {
  auto parsed = ParseIP(ip);
  return parsed && Contains(*parsed);
}

}  // namespace vexmor::httputil
