#pragma once
// Drivers and the registry that picks one by name. Each driver package has a registration
// function that main calls once at start-up, before any Open; tests may build private registries.

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/kv/kvparams/kvparams.h"
#include "pkg/kv/metrics_wrapper.h"
#include "pkg/kv/store.h"

namespace vexmor::kv {

class Driver {
 public:
  virtual ~Driver() = default;
  // Opens a store from the whole settings record. A driver that needs its section fails with
  // "missing <name> settings: driver configuration" (wrapping ErrDriverConfiguration) without it.
  virtual Result<std::shared_ptr<Store>> Open(const Context& ctx, const kvparams::Config& config) = 0;
  // Whether its stores make HTTP calls. The registry's wrapper then gives every call a context
  // with a client trace, so that the connections opened count under the store type; a driver
  // that opens none says so, and its calls, which a request may make several of, go without.
  virtual bool MakesHTTPCalls() const { return true; }
};

// "missing <driver> settings: driver configuration", for drivers whose section is absent.
Error MissingSettings(std::string_view driver_name);

class DriverRegistry {
 public:
  explicit DriverRegistry(std::shared_ptr<StoreMetrics> metrics = DefaultStoreMetrics());
  DriverRegistry(const DriverRegistry&) = delete;
  DriverRegistry& operator=(const DriverRegistry&) = delete;

  // Adds a driver. An empty name, a null driver or a name registered before are faults of the
  // program's start-up and end the process with a message.
  void Register(std::string_view name, std::shared_ptr<Driver> driver);
  // Opens a store with the driver named by config.type and wraps it in a StoreMetricsWrapper; a
  // driver's store is never handed out bare. An unknown name fails with "unknown driver: <name>"
  // (ErrUnknownDriver); the driver's own error is returned unchanged.
  Result<std::shared_ptr<Store>> Open(const Context& ctx, const kvparams::Config& config) const;
  std::vector<std::string> Names() const;

 private:
  std::shared_ptr<StoreMetrics> metrics_;
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<Driver>, std::less<>> drivers_;
};

// The process's registry, reporting to DefaultStoreMetrics().
DriverRegistry& DefaultDrivers();

void Register(std::string_view name, std::shared_ptr<Driver> driver);
Result<std::shared_ptr<Store>> Open(const Context& ctx, const kvparams::Config& config);

}  // namespace vexmor::kv
