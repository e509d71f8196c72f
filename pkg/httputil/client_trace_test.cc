/*
 * Checks that the in-use gauge rises and falls with concurrent requests, and that a trace added to
 * a context runs together with the one already there. The gauge is shared by the whole process, so
 * the tests use separate service names.
 */
#include "pkg/httputil/client_trace.h"

#include <gtest/gtest.h>

#include <barrier>
#include <thread>

namespace vexmor::httputil {
namespace {

double InUse(std::string_view service) { return OutInUseConns()->WithLabelValues({service})->Value(); }

TEST(SetClientTrace, CountsConnectionsInUsePerService) {
  // Three parties: two requests and the test thread. The first barrier proves both have counted;
  // the second holds them there while the gauge is read.
  std::barrier both_in_use(3);
  std::barrier done(3);
  {
    // The jthreads join when this scope ends, so both decrements precede the final read.
    std::vector<std::jthread> requests;
    for (int i = 0; i < 2; ++i) {
      requests.emplace_back([&] {
        const Context ctx = SetClientTrace({}, "svc-concurrent");
        TraceGotConn(ctx);
        both_in_use.arrive_and_wait();
        done.arrive_and_wait();
        TracePutIdleConn(ctx, errors::New("idle pool full"));
      });
    }
    both_in_use.arrive_and_wait();
    EXPECT_EQ(InUse("svc-concurrent"), 2);
    done.arrive_and_wait();
  }
  EXPECT_EQ(InUse("svc-concurrent"), 0) << "returned whatever error the hook reports";
  TraceGotConn(Context{});  // no trace: nothing counted, nothing crashes
}

TEST(WithClientTrace, ComposesWithATraceAlreadyInTheContext) {
  std::vector<std::string> calls;
  // Sets no put_idle_conn, so "put" below also shows that an unset hook is skipped.
  const Context outer = WithClientTrace({}, ClientTrace{.got_conn = [&] { calls.push_back("outer"); }});
  const Context inner = WithClientTrace(outer, ClientTrace{.got_conn = [&] { calls.push_back("inner"); },
                                                           .put_idle_conn = [&](const Error&) { calls.push_back("put"); }});
  TraceGotConn(inner);
  TracePutIdleConn(inner, {});
  EXPECT_EQ(calls, (std::vector<std::string>{"inner", "outer", "put"}));

  const Context counted = SetClientTrace(inner, "svc-composed");
  // Three layers run newest first, gauge, inner, outer, which leaves "outer" as the last call
  // recorded.
  TraceGotConn(counted);
  EXPECT_EQ(InUse("svc-composed"), 1);
  EXPECT_EQ(calls.back(), "outer");
  TracePutIdleConn(counted, {});
  EXPECT_EQ(InUse("svc-composed"), 0);
}

}  // namespace
}  // namespace vexmor::httputil
