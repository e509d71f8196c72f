/*
 * Runs the pooled transport against a fake server that counts connections and can be told to stall
 * or drop an exchange. Each test builds its own fixture and doers, so no idle connection or
 * leftover fault passes from one test to another, and a fault is queued before the request that
 * should meet it.
 */
#include <gtest/gtest.h>

#include "pkg/api/apiruntime/url.h"
#include "pkg/api/transport/transport.h"
#include "test/fakevexmor/fake_vexmor.h"

namespace vexmor::api::transport {
namespace {

using namespace std::chrono_literals;
using test::fakevexmor::FakeVexmor;
using test::fakevexmor::Fault;

class PooledDoerTest : public ::testing::Test {
 protected:
  PooledDoerTest() { fake_.AddRepository("r1", "s3://bucket/r1"); }

  apiruntime::Request Get(const Context& ctx = {}) const {
    apiruntime::Request req;
    req.method = "GET";
    req.url = *apiruntime::ParseURL(fake_.URL() + "/api/v1/repositories/r1");
    req.ctx = ctx;
    return req;
  }

  FakeVexmor fake_;
};

// An answer is read whole before Do returns, so its connection is free for the next request and
// three requests in a row share one. With -1 nothing is kept: three more requests open three more,
// and the count goes from 1 to 4.
TEST_F(PooledDoerTest, ReusesIdleConnectionsUnlessToldToKeepNone) {
  auto pooled = NewPooledDoer({});
  for (int i = 0; i < 3; ++i) {
    auto got = pooled->Do(Get());
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ((*got)->status_code, 200);
  }
  EXPECT_EQ(fake_.Connections(), 1);

  auto unpooled = NewPooledDoer({.max_idle_conns_per_host = -1});
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(unpooled->Do(Get()));
  EXPECT_EQ(fake_.Connections(), 4);
}

TEST_F(PooledDoerTest, ContextEndsAStalledExchangeAtOnce) {
  fake_.AddFault(Fault::Stall(10s));
  auto [ctx, cancel] = context::WithTimeout(context::Background(), 200ms);
  const auto start = std::chrono::steady_clock::now();
  auto got = NewPooledDoer({})->Do(Get(ctx));
  ASSERT_FALSE(got);
  EXPECT_TRUE(errors::Is(got.error(), context::DeadlineExceeded)) << got.error().Message();
  // Far above the 200 ms deadline but well below the 10 s stall, so a slow machine passes while
  // waiting out the stall fails.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(PooledDoerTest, SilentConnectionFailsAfterTheReadIdleTime) {
  fake_.AddFault(Fault::Stall(10s));
  auto got = NewPooledDoer({.read_idle_timeout = 200ms})->Do(Get());
  ASSERT_FALSE(got);
  EXPECT_TRUE(errors::Is(got.error(), ErrReadIdleTimeout)) << got.error().Message();
  // An answer that comes in time is unaffected. Under load the client may give up before the
  // server has even read the first request, leaving the stall unused; it must not meet this one.
  fake_.ClearFaults();
  auto ok = NewPooledDoer({.read_idle_timeout = 5s})->Do(Get());
  ASSERT_TRUE(ok) << ok.error().Message();
}

TEST_F(PooledDoerTest, ResetConnectionIsANetworkError) {
  fake_.AddFault(Fault::Drop());
  auto got = NewPooledDoer({})->Do(Get());
  ASSERT_FALSE(got);
  const std::string text = got.error().Message();
  // Only the head is compared, as the rest is the text of the network error itself.
  EXPECT_TRUE(text.starts_with("Get \"" + fake_.URL() + "/api/v1/repositories/r1\": ")) << text;
}

}  // namespace
}  // namespace vexmor::api::transport
