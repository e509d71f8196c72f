#pragma once
// IPv4 and IPv6 addresses and networks, for trusted-proxy and restricted-client checks.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"

namespace vexmor::httputil {

// An address in 16-byte form; IPv4 (also written IPv4-mapped, "::ffff:a.b.c.d") keeps its 4-byte
// meaning so it matches IPv4 networks.
struct IPAddress {
  std::array<uint8_t, 16> bytes{};
  bool v4 = false;
};

// Parses "192.0.2.7", "2001:db8::1" or "fe80::1%eth0" (zone dropped). Nothing else.
std::optional<IPAddress> ParseIP(std::string_view text);

class IPNetworks {
 public:
  // Each entry is a CIDR ("10.0.0.0/8", "fc00::/7") or a single address.
  static Result<IPNetworks> Parse(const std::vector<std::string>& cidrs);
  bool Contains(const IPAddress& ip) const;
  // Whether the text is an address inside one of the networks; false for text that is no address.
  bool Contains(std::string_view ip) const;
  bool empty() const { return networks_.empty(); }

 private:
  struct Network {
    IPAddress base;
    int bits = 0;
  };
  std::vector<Network> networks_;
};

}  // namespace vexmor::httputil
