/*
 * Checks how the client address follows from the forwarding headers and the peer address. A table
 * of cases runs against a trusted set passed in as an argument, and a second test goes through the
 * process-wide set that SetTrustedProxies installs, which it must put back for whatever runs
 * later. The rest covers the parsing of ranges and of host and port, the address kept in a
 * context, and the trace line that an extraction writes.
 */
#include "pkg/httputil/client_ip.h"

#include <gtest/gtest.h>

#include "pkg/logging/capture_test_util.h"

namespace vexmor::httputil {
namespace {

// Parsed afresh from the default list, so the result does not depend on which set was installed
// last.
IPNetworks Defaults() { return IPNetworks::Parse(DefaultTrustedProxyCIDRs()).value(); }

TEST(ExtractClientIP, BelievesForwardingHeadersOnlyFromTrustedPeers) {
  struct Case {
    std::string name;
    Headers headers;
    std::string remote_addr;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"first forwarded entry", {{"X-Forwarded-For", "10.1.2.3, 172.16.0.1"}}, "10.0.0.5:8000", "10.1.2.3"},
      {"first entry trimmed", {{"X-Forwarded-For", " 10.1.2.3 ,x"}}, "127.0.0.1:8000", "10.1.2.3"},
      {"empty first entry falls to X-Real-IP",
       {{"X-Forwarded-For", ",10.1.2.3"}, {"X-Real-IP", "10.9.9.9"}},
       "192.168.1.1:8000",
       "10.9.9.9"},
      {"blank first entry gives empty", {{"x-forwarded-for", "   ,10.1.2.3"}}, "[::1]:8000", ""},
      {"X-Real-IP trimmed, any header case", {{"x-real-ip", " 10.9.9.9 "}}, "[fd00::7]:443", "10.9.9.9"},
      {"IPv4-mapped trusted peer", {{"X-Real-IP", "10.9.9.9"}}, "[::ffff:10.0.0.1]:443", "10.9.9.9"},
      {"no headers: peer host", {}, "192.0.2.7:51234", "192.0.2.7"},
      {"no headers, no port", {}, "192.0.2.7", "192.0.2.7"},
      {"IPv6 peer", {}, "[2001:db8::1]:80", "2001:db8::1"},
      {"empty remote address", {{"X-Forwarded-For", "10.1.2.3"}}, "", ""},
      // Spoofing: an untrusted peer cannot choose its address.
      {"spoofed X-Forwarded-For", {{"X-Forwarded-For", "10.1.2.3"}}, "192.0.2.7:51234", "192.0.2.7"},
      {"spoofed X-Real-IP", {{"X-Real-IP", "127.0.0.1"}}, "203.0.113.9:1", "203.0.113.9"},
      {"172.32 is not RFC 1918", {{"X-Real-IP", "10.9.9.9"}}, "172.32.0.1:1", "172.32.0.1"},
      {"hostname peer is untrusted", {{"X-Real-IP", "10.9.9.9"}}, "localhost:80", "localhost"},
  };
  const IPNetworks trusted = Defaults();
  for (const auto& c : cases) EXPECT_EQ(ExtractClientIP(c.headers, c.remote_addr, trusted), c.want) << c.name;
}

TEST(ExtractClientIP, TrustedRangesAreASetting) {
  const Headers headers = {{"X-Forwarded-For", "10.1.2.3"}};
  // Installing replaces the set instead of adding to it: loopback, trusted by default, is now an
  // ordinary peer.
  SetTrustedProxies(IPNetworks::Parse({"203.0.113.0/24"}).value());
  EXPECT_EQ(ExtractClientIP(headers, "203.0.113.9:1"), "10.1.2.3");
  EXPECT_EQ(ExtractClientIP(headers, "127.0.0.1:1"), "127.0.0.1");
  // An empty list parses and trusts nobody; it does not bring the defaults back.
  SetTrustedProxies(IPNetworks::Parse({}).value());
  EXPECT_EQ(ExtractClientIP(headers, "10.0.0.1:1"), "10.0.0.1") << "no proxy trusted";
  // The set outlives this test, so the defaults go back in. The checks above are EXPECTs, which
  // let a failing run still get here.
  SetTrustedProxies(Defaults());
  EXPECT_EQ(ExtractClientIP(headers, "10.0.0.1:1"), "10.1.2.3");
}

TEST(IPNetworks, ParsesCIDRsAndRefusesNonsense) {
  auto nets = IPNetworks::Parse({"10.0.0.0/8", "fc00::/7", "192.0.2.7", "0.0.0.0/0"});
  ASSERT_TRUE(nets);
  auto v6 = IPNetworks::Parse({"fc00::/7"}).value();
  // A /7 fixes the top seven bits: 0xfd shares them with 0xfc, 0xfe does not.
  EXPECT_TRUE(v6.Contains("fdff::1"));
  EXPECT_FALSE(v6.Contains("fe00::1"));
  EXPECT_FALSE(v6.Contains("10.0.0.1"));
  EXPECT_TRUE(IPNetworks::Parse({"192.0.2.7"})->Contains("192.0.2.7"));
  EXPECT_FALSE(IPNetworks::Parse({"192.0.2.7"})->Contains("192.0.2.8"));
  // In turn: prefix too long for IPv4, prefix missing, three octets, prefix too long for IPv6, no
  // address, trailing character.
  for (const auto* bad : {"10.0.0.0/33", "10.0.0.0/", "10.0.0/8", "::/129", "x", "10.0.0.0/8x"}) {
    EXPECT_FALSE(IPNetworks::Parse({bad})) << bad;
  }
}

TEST(SplitHostPort, SplitsAsGoDoes) {
  EXPECT_EQ(SplitHostPort("a:1"), (std::pair<std::string_view, std::string_view>{"a", "1"}));
  EXPECT_EQ(SplitHostPort("[::1]:80"), (std::pair<std::string_view, std::string_view>{"::1", "80"}));
  // Without brackets the colons of an IPv6 address cannot be told from the one before a port.
  EXPECT_EQ(SplitHostPort("::1"), std::nullopt);
  EXPECT_EQ(SplitHostPort("a"), std::nullopt);
  EXPECT_EQ(SplitHostPort("[::1]x:80"), std::nullopt);
}

TEST(ClientIPOr, FallsBackToTheRemoteAddressWithPort) {
  Request r{.remote_addr = "192.0.2.7:51234"};
  EXPECT_EQ(requestSourceIP(r), "192.0.2.7:51234");
  EXPECT_EQ(ClientIPFromContext(r.context), "");
  // WithClientIP leaves its argument alone and returns a new context, hence the assignment.
  r.context = WithClientIP(r.context, "10.1.2.3");
  EXPECT_EQ(requestSourceIP(r), "10.1.2.3");
  EXPECT_EQ(ClientIPOr(WithClientIP({}, ""), "fb"), "fb") << "an empty stored address counts as absent";
}

TEST(ExtractClientIP, TracesWhereTheAddressCameFrom) {
  logging::testutil::CapturedLines lines("trace", "json");
  const IPNetworks trusted = Defaults();
  ExtractClientIP({{"X-Forwarded-For", "10.1.2.3"}}, "127.0.0.1:1", trusted);
  ExtractClientIP({{"X-Real-IP", "10.9.9.9"}}, "127.0.0.1:1", trusted);
  ExtractClientIP({}, "192.0.2.7:1", trusted);
  auto got = lines.Capture().Take();
  // Must stop the test on a mismatch: the loop below indexes want by the size of got.
  ASSERT_EQ(got.size(), 3u);
  const std::pair<const char*, const char*> want[] = {
      {"X-Forwarded-For", "10.1.2.3"}, {"X-Real-IP", "10.9.9.9"}, {"RemoteAddr", "192.0.2.7"}};
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_NE(got[i].find(std::string(R"("msg":"Client IP extracted from )") + want[i].first + "\""), std::string::npos)
        << got[i];
    EXPECT_NE(got[i].find(std::string(R"("client_ip":")") + want[i].second + "\""), std::string::npos) << got[i];
    EXPECT_NE(got[i].find(R"("level":"trace")"), std::string::npos) << got[i];
  }
}

}  // namespace
}  // namespace vexmor::httputil
