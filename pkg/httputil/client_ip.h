#pragma once
// The address of the calling client. Forwarding headers (X-Forwarded-For, X-Real-IP) are believed
// only when the direct peer is a trusted proxy; from anyone else they would let a client claim any
// address, so the peer's own address is used.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/httputil/ip_networks.h"
#include "pkg/httputil/request.h"

namespace vexmor::httputil {

// Loopback, RFC 1918 and unique-local ranges.
const std::vector<std::string>& DefaultTrustedProxyCIDRs();

// Installs the trusted proxy ranges (a setting); until then the defaults apply.
void SetTrustedProxies(IPNetworks proxies);
const IPNetworks& TrustedProxies();

// Client address: empty when remote_addr is empty; from a trusted peer, the first entry of
// X-Forwarded-For, else X-Real-IP, trimmed; otherwise the peer's host (remote_addr without its
// port, or all of it when it has none).
std::string ExtractClientIP(const Headers& headers, std::string_view remote_addr);
std::string ExtractClientIP(const Headers& headers, std::string_view remote_addr, const IPNetworks& trusted);

// The "client_ip" that an earlier component stored in the context, if any.
Context WithClientIP(const Context& ctx, std::string client_ip);
std::string ClientIPFromContext(const Context& ctx);
std::string ClientIPOr(const Context& ctx, std::string_view fallback);
// For the request log's "source_ip": the stored client address, else remote_addr with its port.
std::string requestSourceIP(const Request& request);

// "host:port" or "[v6]:port" split as Go's net.SplitHostPort; nullopt when it does not split.
std::optional<std::pair<std::string_view, std::string_view>> SplitHostPort(std::string_view hostport);

}  // namespace vexmor::httputil
