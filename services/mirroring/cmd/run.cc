#include <csignal>
#include <thread>

#include "pkg/block/metrics.h"
#include "pkg/httputil/client_trace.h"
#include "pkg/kv/mem/mem.h"
#include "pkg/kv/metrics_wrapper.h"
#include "pkg/logging/logging.h"
#include "platform/metrics/metrics.h"
#include "services/mirroring/cmd/cmd.h"

namespace vexmor::mirroring::cmd {

namespace {

// A context that ends on SIGINT or SIGTERM. The signals stay captured until Stop, so a second
// signal during shutdown has no effect. The signals must already be blocked in every thread
// (Execute blocks them before any thread starts), so only the watcher takes them.
class SignalContext {
 public:
  explicit SignalContext(const Context& parent) {
    sigemptyset(&signals_);
    sigaddset(&signals_, SIGINT);
    sigaddset(&signals_, SIGTERM);
    std::tie(ctx_, cancel_) = context::WithCancel(parent);
    watcher_ = std::jthread([this](std::stop_token stop) {
      const timespec poll{0, 100'000'000};
      while (!stop.stop_requested()) {
        if (sigtimedwait(&signals_, nullptr, &poll) > 0) cancel_();
      }
    });
  }
  ~SignalContext() { Stop(); }

  const Context& Get() const { return ctx_; }

  void Stop() {
    if (!watcher_.joinable()) return;
    watcher_.request_stop();
    watcher_.join();
  }

 private:
  sigset_t signals_;
  Context ctx_;
  CancelFunc cancel_;
  std::jthread watcher_;
};

// Registers the key-value drivers and every package's metrics, once, before anything is built.
void RegisterComponents(const logging::Logger& logger) {
  kv::mem::RegisterDriver();
  auto& registry = metrics::DefaultRegistry();
  for (Error err : {kv::RegisterMetrics(registry, *kv::DefaultStoreMetrics()), httputil::RegisterMetrics(registry),
                    block::RegisterMetrics(registry)}) {
    if (err) logger.WithError(err).Fatal("Failed to register metrics");
  }
}

}  // namespace

int Run(const Configuration& cfg, const RunFlags& /*flags*/) {
  SignalContext signals(context::Background());
  auto logger = logging::FromContext(signals.Get()).WithField("region", cfg.Region);
  cfg.LogConfiguration(logger);
  RegisterComponents(logger);

  signals.Get().Wait();
  logger.Info("Shutting down...");
  signals.Stop();
  return 0;
}

}  // namespace vexmor::mirroring::cmd
