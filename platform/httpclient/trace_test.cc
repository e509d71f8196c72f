/*
 * Checks the gauge kept by SetClientTrace and the order in which joined traces run, by calling the
 * Trace functions directly, without any network. The gauge is shared by the whole process, so each
 * test uses a service name of its own.
 */
#include "platform/httpclient/trace.h"

#include <barrier>
#include <thread>

#include <gtest/gtest.h>

namespace vexmor::httpclient {
namespace {

double InUse(std::string_view service) { return OutInUseConns()->WithLabelValues({service})->Value(); }

TEST(SetClientTrace, CountsConnectionsInUsePerService) {
  // Three parties: the two request threads and the test itself. The first barrier holds until both
  // have counted their connection, the second keeps them from giving it back before the gauge has
  // been read as 2.
  std::barrier both_in_use(3);
  std::barrier done(3);
  {
    // The inner scope joins the threads at its end, so both decrements are done before the check
    // for 0.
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

class Recorder final : public ClientTrace {
 public:
  // Keeps a reference, so the vector must outlive every context holding this trace.
  Recorder(std::string name, std::vector<std::string>& calls) : name_(std::move(name)), calls_(calls) {}
  void GotConn() const override { calls_.push_back(name_); }
  void PutIdleConn(const Error& err) const override { calls_.push_back(name_ + " put " + errors::Text(err)); }

 private:
  std::string name_;
  std::vector<std::string>& calls_;
};

TEST(WithClientTrace, ComposesWithATraceAlreadyInTheContext) {
  std::vector<std::string> calls;
  const Context outer = WithClientTrace({}, std::make_shared<Recorder>("outer", calls));
  const Context inner = WithClientTrace(outer, std::make_shared<Recorder>("inner", calls));
  TraceGotConn(inner);
  TracePutIdleConn(inner, {});
  EXPECT_EQ(calls, (std::vector<std::string>{"inner", "outer", "inner put <nil>", "outer put <nil>"}));

  const Context counted = SetClientTrace(inner, "svc-composed");
  TraceGotConn(counted);
  EXPECT_EQ(InUse("svc-composed"), 1);
  // The gauge's trace is the newest and runs first, then inner, then outer, which therefore made
  // the last entry.
  EXPECT_EQ(calls.back(), "outer") << "earlier traces still run";
  TracePutIdleConn(counted, {});
  EXPECT_EQ(InUse("svc-composed"), 0);
}

}  // namespace
}  // namespace vexmor::httpclient
