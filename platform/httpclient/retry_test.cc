#include "platform/httpclient/retry.h"

#include <future>

#include <gtest/gtest.h>

#include "platform/httpclient/client.h"
#include "platform/httpclient/errors.h"
#include "test/fakevexmor/fake_vexmor.h"

namespace vexmor::httpclient {
namespace {

using namespace std::chrono_literals;
using test::fakevexmor::FakeVexmor;
using test::fakevexmor::Fault;

constexpr const char* kPath = "/api/v1/repositories/r1";

class RetryTest : public ::testing::Test {
 protected:
  RetryTest() {
    fake_.AddRepository("r1", "s3://bucket/r1");
    clock_ = std::make_shared<clock::ManualClock>();
  }

  std::shared_ptr<httpclient::Doer> Doer(int retry_max = 4, ClientOptions transport = {}) {
    RetryOptions options;
    options.retry_max = retry_max;
    options.clock = clock_;
    return NewRetryingDoer(NewBufferingDoer(NewClient(transport)), options);
  }

  Request Get(const Context& ctx = {}, std::string userinfo = "") const {
    auto url = ParseURL(fake_.URL() + kPath);
    Request req;
    req.method = "GET";
    req.url = *url;
    if (!userinfo.empty()) {
      req.url.userinfo = userinfo;
      req.url.has_userinfo = true;
    }
    req.ctx = ctx;
    return req;
  }

  // Runs the call on its own thread, so that the test can move the clock while it waits.
  std::future<Result<ResponsePtr>> Start(std::shared_ptr<httpclient::Doer> doer, Request req) {
    return std::async(std::launch::async, [doer, req]() mutable { return doer->Do(std::move(req)); });
  }

  // Lets the call's next wait run exactly `wait`: still asleep just before, awake after. Waits are
  // told apart by the clock's count of sleeps begun, since the next one may begin at once.
  void ExpectWait(std::chrono::milliseconds wait) {
    const int64_t sleep = ++waits_;
    ASSERT_TRUE(clock_->AwaitSleeps(sleep)) << "no wait of " << wait.count() << "ms began";
    ASSERT_TRUE(clock_->AwaitSleepers(1));
    clock_->Advance(wait - 1ms);
    std::this_thread::sleep_for(20ms);
    ASSERT_EQ(clock_->Sleeps(), sleep) << "woke before " << wait.count() << "ms";
    ASSERT_EQ(clock_->Sleepers(), 1) << "woke before " << wait.count() << "ms";
    clock_->Advance(1ms);
  }

  FakeVexmor fake_;
  std::shared_ptr<clock::ManualClock> clock_;
  int64_t waits_ = 0;
};

TEST_F(RetryTest, RetriesThrottlingServerErrorsAndResetsThenSucceeds) {
  fake_.AddFault(Fault::Status(429).WithHeader("Retry-After", "7").On("GET", kPath));
  fake_.AddFault(Fault::Status(503).On("", kPath).Times(2));
  fake_.AddFault(Fault::Drop().On("", kPath));
  // Fresh connections only: libcurl itself resends a request whose reused connection dies before
  // answering, and this test is about the retries of the layer above.
  auto call = Start(Doer(4, {.max_idle_conns_per_host = -1}), Get());
  ExpectWait(7s);  // as Retry-After says, not the 1 s of the back-off
  ExpectWait(2s);  // second retry: the back-off has doubled
  ExpectWait(4s);
  ExpectWait(8s);  // after the reset connection
  auto got = call.get();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ((*got)->status_code, 200);
  EXPECT_EQ(fake_.Requests().size(), 5u);
}

TEST_F(RetryTest, FinalAnswersAreNotRetried) {
  for (int status : {501, 404, 400, 409}) {
    SCOPED_TRACE(status);
    fake_.ClearRequests();
    fake_.AddFault(Fault::Status(status).On("", kPath));
    auto got = Doer()->Do(Get());
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ((*got)->status_code, status);
    EXPECT_EQ(fake_.Requests().size(), 1u);
    EXPECT_EQ(clock_->Sleepers(), 0);
  }
}

TEST_F(RetryTest, GivesUpNamingMethodMaskedURLAndAttempts) {
  fake_.AddFault(Fault::Status(503).On("", kPath).Times(100));
  auto call = Start(Doer(2), Get({}, "key:topsecret"));
  ExpectWait(1s);
  ExpectWait(2s);
  auto got = call.get();
  ASSERT_FALSE(got);
  const std::string url = "http://key:xxxxx@127.0.0.1:" + std::to_string(fake_.Port()) + kPath;
  EXPECT_EQ(got.error().Message(), "Get \"" + url + "\": GET " + url +
                                       " giving up after 3 attempt(s): unexpected HTTP status 503 Service Unavailable");
  EXPECT_EQ(got.error().Message().find("topsecret"), std::string::npos);
  EXPECT_EQ(fake_.Requests().size(), 3u);
}

TEST_F(RetryTest, NoRetriesMakesOneAttemptAndReportsTheStatusAsAnError) {
  fake_.AddFault(Fault::Status(503).On("", kPath).Times(100));
  auto got = Doer(0)->Do(Get());
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().Message().find("giving up after 1 attempt(s)"), std::string::npos) << got.error().Message();
  EXPECT_EQ(fake_.Requests().size(), 1u);
}

TEST_F(RetryTest, CancelledContextEndsTheWaitAtOnce) {
  fake_.AddFault(Fault::Status(500).On("", kPath).Times(100));
  auto [ctx, cancel] = context::WithCancel(context::Background());
  auto call = Start(Doer(), Get(ctx));
  ASSERT_TRUE(clock_->AwaitSleepers(1));
  cancel();
  ASSERT_EQ(call.wait_for(5s), std::future_status::ready);
  auto got = call.get();
  ASSERT_FALSE(got);
  EXPECT_TRUE(errors::Is(got.error(), context::Canceled)) << got.error().Message();
  EXPECT_EQ(fake_.Requests().size(), 1u);
}

TEST_F(RetryTest, EveryAttemptSendsTheWholeBody) {
  fake_.AddFault(Fault::Status(502).On("POST", ""));
  Request req = Get();
  req.method = "POST";
  req.url = *ParseURL(fake_.URL() + "/api/v1/repositories/r1/metadata");
  req.header.Set("Content-Type", "application/json");
  req.body = BytesBody(R"({"metadata":{"a":"1"}})");
  auto call = Start(Doer(), req);
  ExpectWait(1s);
  auto got = call.get();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ((*got)->status_code, 204);
  const auto requests = fake_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body, R"({"metadata":{"a":"1"}})");
  EXPECT_EQ(requests[1].body, requests[0].body);
  EXPECT_EQ(fake_.RepositoryMetadata("r1").at("a"), "1");
}

TEST_F(RetryTest, FailuresNoRetryCanMendAreReturnedAtOnce) {
  Request req = Get();
  req.url.scheme = "ftp";
  auto got = Doer()->Do(req);
  ASSERT_FALSE(got);
  EXPECT_TRUE(errors::Is(got.error(), ErrUnsupportedScheme));
  req = Get();
  req.header.Set("X-Bad", "a\r\nInjected: 1");
  got = Doer()->Do(req);
  ASSERT_FALSE(got);
  EXPECT_TRUE(errors::Is(got.error(), ErrInvalidHeader));
  EXPECT_TRUE(fake_.Requests().empty());
}

TEST(ParseRetryAfter, SecondsAndDates) {
  const auto now = clock::TimePoint(std::chrono::seconds(1'700'000'000));  // Tue, 14 Nov 2023 22:13:20 GMT
  struct Case {
    std::string value;
    std::optional<std::chrono::nanoseconds> want;
  } cases[] = {
      {"7", 7s},
      {"0", 0s},
      {"120", 120s},
      {"-1", std::nullopt},
      {"1.5", std::nullopt},
      {"soon", std::nullopt},
      {"", std::nullopt},
      {"Tue, 14 Nov 2023 22:13:50 GMT", 30s},
      {"Tuesday, 14-Nov-23 22:13:50 GMT", 30s},
      {"Tue Nov 14 22:13:50 2023", 30s},
      {"Tue, 14 Nov 2023 22:00:00 GMT", 0s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseRetryAfter(c.value, now), c.want) << c.value;
  }
}

}  // namespace
}  // namespace vexmor::httpclient
