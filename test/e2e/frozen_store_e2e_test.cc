// The real vexmor-replication binary with its mirrors on the Redis test server, reached through a
// loopback proxy that the test freezes: the store that takes connections and never answers.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pkg/kv/redis/redis.h"
#include "pkg/kv/redis/test_servers.h"
#include "test/peer/peer.h"
#include "test/service/service.h"
#include "test/support/frozen_peer.h"
#include "test/support/raw_client.h"

namespace vexmor::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kFrozenMirrors = "/service/replication/v1/repositories/src/mirrors";

class FrozenStoreEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    auto settings = kv::redis::StandaloneSettings();
    if (!settings) VEXMOR_SKIP_WITHOUT_PEER() << settings.error().Message();
    settings_ = *settings;
    const size_t colon = settings_.endpoint.rfind(':');
    ASSERT_NE(colon, std::string::npos) << settings_.endpoint;
    proxy_ = std::make_unique<testing::FreezableProxy>(std::atoi(settings_.endpoint.c_str() + colon + 1));
    ASSERT_NE(proxy_->Port(), 0);
    const std::string ns = fmt::format("frozen-{}-{}", ::getpid(), Clock::now().time_since_epoch().count());
    // 6 handler threads, so 3 operations in flight on the mirrors store.
    service_ = std::make_unique<testing::Service>(testing::ServiceOptions{
        .binary = VEXMOR_REPLICATION_BINARY,
        .env = {{"REPLICATION_HTTP_SERVER_THREADS", "8"},
                {"REPLICATION_MIRRORS_DATABASE_TYPE", "redis"},
                {"REPLICATION_MIRRORS_DATABASE_REDIS_ENDPOINT", proxy_->HostPort()},
                {"REPLICATION_MIRRORS_DATABASE_REDIS_PASSWORD", settings_.password},
                {"REPLICATION_MIRRORS_DATABASE_REDIS_DATABASE", std::to_string(settings_.database)},
                {"REPLICATION_MIRRORS_DATABASE_REDIS_NAMESPACE", ns}}});
    ASSERT_EQ(service_->StartError(), "");
  }

  struct Answer {
    int status = 0;  // 0: nothing came back within the limit
    std::string text;
    Clock::duration took{};
  };

  // One request of the operator on a new connection, waited for far longer than any bound the
  // service keeps, so that a caller the service forgets shows as status 0.
  Answer Exchange(const std::string& method, const std::string& body = "") {
    std::string request = fmt::format("{} {} HTTP/1.1\r\nHost: e2e\r\nConnection: close\r\nAuthorization: {}\r\n",
                                      method, kFrozenMirrors, service_->OperatorAuthorization());
    if (!body.empty()) request += fmt::format("Content-Type: application/json\r\nContent-Length: {}\r\n", body.size());
    const auto start = Clock::now();
    Answer answer{.text = testing::RawExchange(service_->Port(), request + "\r\n" + body, 60s)};
    answer.took = Clock::now() - start;
    if (answer.text.starts_with("HTTP/1.1 ") && answer.text.size() >= 12) {
      answer.status = std::stoi(answer.text.substr(9, 3));
    }
    return answer;
  }

  kv::kvparams::Redis settings_;
  std::unique_ptr<testing::FreezableProxy> proxy_;
  std::unique_ptr<testing::Service> service_;
};

// A frozen store costs a few threads, not the server: probes answer, callers beyond the operations
// in flight are told 503 at once, those in flight fail by the driver's deadline rather than
// queueing behind each other, and the store is used again as soon as it answers.
TEST_F(FrozenStoreEndToEnd, AFrozenStoreLeavesTheServerAnswering) {
  const Answer created = Exchange("POST", R"({"name":"copy","region":"eu","storage_namespace":"s3://bucket/copy"})");
  ASSERT_EQ(created.status, 201) << created.text;
  ASSERT_EQ(Exchange("GET").status, 200);

  proxy_->Freeze();
  constexpr int kCallers = 200;
  std::vector<Answer> answers(kCallers);
  std::atomic<int> done{0};
  std::vector<std::jthread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      answers[i] = Exchange("GET");
      ++done;
    });
  }
  // While they wait (the operations in flight hold for the driver's deadline) the probe answers.
  // Its bound is far from that deadline rather than tight, so that a busy test machine cannot
  // fail it while a server stuck behind the store still does.
  Clock::duration slowest_probe{};
  int probes = 0;
  for (; probes < 20 && done < kCallers; ++probes) {
    const auto start = Clock::now();
    EXPECT_TRUE(testing::Healthy(service_->Port(), 1s)) << "probe " << probes;
    slowest_probe = std::max(slowest_probe, Clock::now() - start);
    std::this_thread::sleep_for(100ms);
  }
  callers.clear();

  // The driver's own bound on one operation: the caller of the handler sets none.
  const auto deadline = kv::redis::RequestTimeout(settings_);
  int at_once = 0;
  int refused = 0;
  Clock::duration slowest{};
  for (int i = 0; i < kCallers; ++i) {
    const Answer& a = answers[i];
    ASSERT_TRUE(a.status == 500 || a.status == 503) << i << ": " << a.text;
    if (a.status == 503) {
      ++refused;
      EXPECT_TRUE(a.text.ends_with("\r\n\r\n{\"message\":\"key-value store busy\"}\n")) << a.text;
    }
    EXPECT_EQ(a.text.find(settings_.password), std::string::npos) << a.text;
    EXPECT_LT(a.took, deadline + 10s) << i << ": no caller waits behind another's deadline";
    at_once += a.took < 2s;
    slowest = std::max(slowest, a.took);
  }
  // The operations in flight wait for the driver; a caller that arrives late may take the place of
  // one that ran out its time, so a few more than those may wait too.
  EXPECT_GE(at_once, kCallers - 10);
  std::printf(
      "frozen store: %d probes, slowest %.1f ms (bound 1000 ms); %d of %d callers answered within 2 s "
      "(%d refused with 503), slowest caller %.1f s (driver deadline %.0f s)\n",
      probes, std::chrono::duration<double, std::milli>(slowest_probe).count(), at_once, kCallers, refused,
      std::chrono::duration<double>(slowest).count(), std::chrono::duration<double>(deadline).count());

  // Back: served again at once, with what was stored before the freeze.
  proxy_->Thaw();
  const auto back = Clock::now();
  Answer listed;
  while ((listed = Exchange("GET")).status != 200 && Clock::now() - back < 15s) {
    EXPECT_TRUE(listed.status == 500 || listed.status == 503) << listed.text;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(listed.status, 200) << listed.text;
  EXPECT_NE(listed.text.find(R"("name":"copy")"), std::string::npos) << listed.text;
  EXPECT_LT(Clock::now() - back, 5s);
  EXPECT_TRUE(service_->Running());

  const std::string out = service_->Output();
  size_t spells = 0;
  for (size_t at = out.find("key-value store not answering"); at != std::string::npos;
       at = out.find("key-value store not answering", at + 1)) {
    ++spells;
  }
  EXPECT_EQ(spells, 1u) << "logged once per outage, not per caller";
  EXPECT_NE(out.find("key-value store answers again"), std::string::npos);
}

}  // namespace
}  // namespace vexmor::e2e
