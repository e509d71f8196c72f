/*
 * Works out a request's client address and carries it in the context. ExtractClientIP reads the
 * forwarding headers only when the direct peer lies in the trusted ranges; otherwise it returns
 * the peer. Those ranges are process-wide, start with the defaults and are replaced through
 * SetTrustedProxies. WithClientIP stores an address, which ClientIPOr reads back with a fallback.
 */
#include "pkg/httputil/client_ip.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <memory>
#include <mutex>
#include <vector>

#include "pkg/logging/logging.h"

namespace vexmor::httputil {

namespace {

const ContextKey<std::string> kClientIPKey;  // "client_ip"

// Read by every authorised request, set once by the configuration: a lock or a shared count here
// was one cache line that every thread's requests wrote. Ranges replaced stay allocated, as a
// request may still be reading them; they are replaced at start-up (and by tests), never per request.
struct TrustedRanges {
  // Guards installed only; readers load current without it.
  std::mutex mu;
  std::vector<std::unique_ptr<const IPNetworks>> installed;
  std::atomic<const IPNetworks*> current{nullptr};

  void Install(IPNetworks networks) {
    std::lock_guard lock(mu);
    installed.push_back(std::make_unique<const IPNetworks>(std::move(networks)));
    // The release store pairs with the acquire load in TrustedProxies, so a reader sees the ranges
    // fully built. The unique_ptr keeps their address fixed when the vector grows.
    current.store(installed.back().get(), std::memory_order_release);
  }
  static TrustedRanges& Get() {
    // The defaults are installed inside the initialiser, so current is never null for a caller of
    // Get.
    static auto* ranges = [] {
      auto* r = new TrustedRanges();
      r->Install(IPNetworks::Parse(DefaultTrustedProxyCIDRs()).value());
      return r;
    }();
    return *ranges;
  }
};

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  const size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  // A character other than white space exists here, so find_last_not_of cannot return npos.
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

std::string Extracted(std::string_view from, std::string_view ip) {
  if (logging::Enabled(logging::Level::Trace)) logging::ContextUnavailable().WithField("client_ip", ip).Trace(from);
  return std::string(ip);
}

}  // namespace

const std::vector<std::string>& DefaultTrustedProxyCIDRs() {
  static const auto* cidrs = new std::vector<std::string>{"127.0.0.0/8",   "::1/128",        "10.0.0.0/8",
                                                          "172.16.0.0/12", "192.168.0.0/16", "fc00::/7"};
  return *cidrs;
}

void SetTrustedProxies(IPNetworks proxies) { TrustedRanges::Get().Install(std::move(proxies)); }

const IPNetworks& TrustedProxies() { return *TrustedRanges::Get().current.load(std::memory_order_acquire); }

std::optional<std::pair<std::string_view, std::string_view>> SplitHostPort(std::string_view hostport) {
  // The last colon starts the port. The port text is not checked and may be empty.
  const size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host;
  if (!hostport.empty() && hostport.front() == '[') {
    // The bracket must close right before that colon: "[::1]:80" gives "::1", while "[::1]" has
    // its last colon inside the brackets and gives nullopt.
    const size_t close = hostport.find(']');
    if (close == std::string_view::npos || close + 1 != colon) return std::nullopt;
    host = hostport.substr(1, close - 1);
  } else {
    host = hostport.substr(0, colon);
    // An IPv6 address without brackets is ambiguous, so "::1" gives nullopt and ExtractClientIP
    // takes the whole text as the peer.
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  return std::pair{host, hostport.substr(colon + 1)};
}

std::string ExtractClientIP(const Headers& headers, std::string_view remote_addr) {
  return ExtractClientIP(headers, remote_addr, TrustedProxies());
}

std::string ExtractClientIP(const Headers& headers, std::string_view remote_addr, const IPNetworks& trusted) {
  if (remote_addr.empty()) return {};
  const auto split = SplitHostPort(remote_addr);
  const std::string_view peer = split ? split->first : remote_addr;
  if (trusted.Contains(peer)) {
    if (auto xff = HeaderValue(headers, "X-Forwarded-For"); xff && !xff->empty()) {
      // The leftmost entry is used: "a, b" gives "a". A list that starts with a comma falls
      // through to X-Real-IP.
      const std::string_view first = xff->substr(0, xff->find(','));
      if (!first.empty()) return Extracted("Client IP extracted from X-Forwarded-For", TrimSpace(first));
    }
    if (auto real = HeaderValue(headers, "X-Real-IP"); real && !real->empty()) {
      return Extracted("Client IP extracted from X-Real-IP", TrimSpace(*real));
    }
  }
  return Extracted("Client IP extracted from RemoteAddr", peer);
}

Context WithClientIP(const Context& ctx, std::string client_ip) {
  return context::WithValue(ctx, kClientIPKey, std::move(client_ip));
}

std::string ClientIPFromContext(const Context& ctx) {
  const std::string* ip = ctx.Value(kClientIPKey);
  return ip != nullptr ? *ip : std::string();
}

std::string ClientIPOr(const Context& ctx, std::string_view fallback) {
  std::string ip = ClientIPFromContext(ctx);
  // An empty stored address counts as none, so the fallback applies.
  return ip.empty() ? std::string(fallback) : ip;
}

std::string requestSourceIP(const Request& request) { return ClientIPOr(request.context, request.remote_addr); }

}  // namespace vexmor::httputil
