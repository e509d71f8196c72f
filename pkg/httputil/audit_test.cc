/*
 * Checks how one audit record is shared along a chain of contexts, when events are emitted, which
 * log fields are masked and how paths are split. The emitter and the redaction settings are
 * process-wide, so a test that installs one removes it again, and the checks of the default state
 * rely on that. MapFields plays the request's log fields with a map whose final content is
 * compared.
 */
#include "pkg/httputil/audit.h"

#include <map>

#include <gtest/gtest.h>

#include "pkg/httputil/client_ip.h"

namespace vexmor::httputil {
namespace {

TEST(AuditContext, SettersChangeTheSharedRecordOnlyWhenPresent) {
  const Context bare;
  // Without a record the setter must neither fail nor create one.
  SetAuditRepository(bare, "repo");
  EXPECT_EQ(GetAuditContext(bare), nullptr);

  const Context ctx = WithAuditContext(bare);
  // The child adds an unrelated value, so the record can only be found by looking through to its
  // parent.
  const Context child = context::WithValue(ctx, ContextKey<int>{}, 1);
  EXPECT_EQ(GetAuditContext(WithAuditContext(child)), GetAuditContext(ctx)) << "one record per request";
  SetAuditPrincipal(child, "user", "alice", "s1");
  SetAuditRepository(child, "repo");
  SetAuditRef(child, "main");
  SetAuditOperationID(child, "getBranch");
  // Read through the parent although the setters wrote through the child, which proves that the
  // record is shared and not copied.
  const AuditContext* a = GetAuditContext(ctx);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->user, "alice");
  EXPECT_EQ(a->principal_type, "user");
  EXPECT_EQ(a->subject, "alice");
  EXPECT_EQ(a->session_id, "s1");
  EXPECT_EQ(a->repository, "repo");
  EXPECT_EQ(a->ref, "main");
  EXPECT_EQ(a->operation_id, "getBranch");
}

TEST(AuditEvent, EmittedOnlyWhenAnEmitterIsInstalled) {
  Request r{.method = "GET", .target = "/api/v1/repositories/r?x=1", .remote_addr = "192.0.2.7:5"};
  r.context = WithAuditContext(r.context);
  SetAuditPrincipal(r.context, "user", "bob", "");
  const auto start = std::chrono::system_clock::time_point(std::chrono::seconds(100));
  emitAuditEvent(r, start, 0, "rid", "svc", "cli");  // no emitter: nothing happens

  std::vector<AuditEvent> seen;
  SetAuditEmitter([&](const AuditEvent& e) { seen.push_back(e); });
  emitAuditEvent(r, start, 0, "rid", "svc", "cli");
  emitAuditEvent(r, start, 404, "rid", std::nullopt, "cli");
  // Removed before the first ASSERT, which can end the test early: the emitter refers to the local
  // vector seen and must not outlive it.
  SetAuditEmitter(nullptr);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].time, start);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].path, "/api/v1/repositories/r?x=1");
  EXPECT_EQ(seen[0].status_code, 200);
  EXPECT_EQ(seen[0].request_id, "rid");
  EXPECT_EQ(seen[0].service_name, "svc");
  EXPECT_EQ(seen[0].audit.user, "bob");
  EXPECT_EQ(seen[0].audit.principal_type, "user");
  // Nothing stored a client address in this context, so remote_addr appears as it is, port
  // included.
  EXPECT_EQ(seen[0].source_ip, "192.0.2.7:5");
  EXPECT_EQ(seen[0].client, "cli");
  EXPECT_EQ(seen[1].status_code, 404);
  EXPECT_EQ(seen[1].service_name, "");
}

class MapFields final : public AuditLogFields {
 public:
  // The transparent comparator std::less<> lets Text look up a string_view key without building a
  // string.
  explicit MapFields(std::map<std::string, std::string, std::less<>> m) : m(std::move(m)) {}
  std::optional<std::string> Text(std::string_view key) const override {
    auto it = m.find(key);
    return it == m.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  void Set(std::string_view key, std::string value) override { m[std::string(key)] = std::move(value); }
  std::map<std::string, std::string, std::less<>> m;
};

TEST(AuditRedaction, MasksFieldsOfRestrictedClients) {
  using Fields = std::map<std::string, std::string, std::less<>>;
  struct Case {
    std::string name;
    std::string remote_addr;
    int visible;
    Fields in;
    // The whole map is compared, so an unexpected or missing underscore key fails the case as
    // well.
    Fields want;
  };
  const std::vector<Case> cases = {
      {"visible count lowered to the shortest value",
       "198.51.100.4:1",
       3,
       {{"repository", "ab"}, {"ref", "main"}},
       {{"repository", "ab"}, {"_repository", "ab"}, {"ref", "ma***"}, {"_ref", "main"}}},
      {"path without repository field",
       "198.51.100.4:1",
       2,
       {{"path", "/api/v1/repositories/sales"}},
       {{"path", "/api/v1/repositories/sa***"}, {"_path", "/api/v1/repositories/sales"}}},
      {"path with ref and rest",
       "198.51.100.4:1",
       2,
       {{"path", "/api/v1/repositories/sales/branches/main/objects"}},
       {{"path", "/api/v1/repositories/sa***/branches/ma***/ob***"},
        {"_path", "/api/v1/repositories/sales/branches/main/objects"}}},
      {"path without a resource marker is masked whole",
       "198.51.100.4:1",
       4,
       {{"path", "/api/v1/healthcheck"}},
       {{"path", "/api***"}, {"_path", "/api/v1/healthcheck"}}},
      {"client outside the networks", "192.0.2.7:1", 2, {{"repository", "sales"}}, {{"repository", "sales"}}},
      {"negative count", "198.51.100.4:1", -1, {{"repository", "sales"}}, {{"repository", "sales"}}},
      {"nothing to redact", "198.51.100.4:1", 2, {{"other", "x"}}, {{"other", "x"}}},
      {"unparsable client", "not-an-ip:1", 2, {{"repository", "sales"}}, {{"repository", "sales"}}},
  };
  AuditLogRedactionConfig config{.restricted = IPNetworks::Parse({"198.51.100.0/24"}).value()};
  for (const auto& c : cases) {
    config.visible_chars = c.visible;
    MapFields fields(c.in);
    // The request has no headers, so the client address comes from remote_addr alone.
    RedactAuditLogFields(config, Request{.remote_addr = c.remote_addr}, &fields);
    EXPECT_EQ(fields.m, c.want) << c.name;
  }
  RedactAuditLogFields(config, Request{.remote_addr = "198.51.100.4:1"}, nullptr);  // no fields: no crash
}

TEST(AuditRedaction, InstalledSettingsApplyAndDefaultIsOff) {
  MapFields fields(std::map<std::string, std::string, std::less<>>{{"repository", "sales"}});
  const Request r{.remote_addr = "198.51.100.4:1"};
  // Nothing is installed at this point, so the field must come through unchanged.
  redactAuditLogFields(r, &fields);
  EXPECT_EQ(fields.m.at("repository"), "sales");
  SetAuditLogRedaction(AuditLogRedactionConfig{IPNetworks::Parse({"198.51.100.0/24"}).value(), 1});
  redactAuditLogFields(r, &fields);
  // Back to the default, so that tests running later in the process start with redaction off.
  SetAuditLogRedaction(std::nullopt);
  EXPECT_EQ(fields.m.at("repository"), "s***");
}

TEST(ParseURLPath, FindsTheEarliestResourceAndAnAdjacentRef) {
  // "/datasets/" wins because it comes first in the path, although "/repositories/" is first in
  // the marker list. "/tags/" does not follow "d" directly, so everything after "d" is a single
  // value.
  auto m = parseURLPath("/x/datasets/d/repositories/r/tags/v1");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->resource, "d");
  EXPECT_EQ(m->values(), (std::vector<std::string_view>{"d", "repositories/r/tags/v1"}));
  m = parseURLPath("/repositories/r/commits/c1");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->values(), (std::vector<std::string_view>{"r", "c1"}));
  // "é" takes two bytes, so two characters keep three bytes; cutting at two bytes would split it.
  EXPECT_EQ(MaskAuditValue("h\xc3\xa9llo", 2), "h\xc3\xa9***") << "counts characters, not bytes";
  // The literal is in two pieces because a hex escape takes in every hex digit after it, and "a"
  // and "b" are hex digits.
  EXPECT_EQ(MaskAuditValue("\x80\x80"
                           "ab",
                           2),
            "\x80\x80***")
      << "a byte that is not UTF-8 is one character";
  EXPECT_FALSE(parseURLPath("/api/v1/config"));
}

}  // namespace
}  // namespace vexmor::httputil
