/*
 * Keeps drivers by name and opens stores through them. Open looks the driver up under a shared
 * lock, lets it build the store with the lock released, and hands the store back inside a metrics
 * wrapper. The free functions work on one process-wide registry, which has to be filled before a
 * store is opened by name.
 */
#include "pkg/kv/driver.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace vexmor::kv {

namespace {

// Registration faults are bugs in the program's start-up sequence, not reactions to input.
[[noreturn]] void Stop(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

}  // namespace

Error MissingSettings(std::string_view driver_name) {
  return errors::Wrapf(ErrDriverConfiguration, "missing {} settings", driver_name);
}

DriverRegistry::DriverRegistry(std::shared_ptr<StoreMetrics> metrics) : metrics_(std::move(metrics)) {}

void DriverRegistry::Register(std::string_view name, std::shared_ptr<Driver> driver) {
  if (name.empty()) Stop("kv store register name is missing");
  if (!driver) Stop("kv store Register driver is nil");
  std::unique_lock lock(mu_);
  // Check and insertion share one exclusive lock, so two registrations of a name cannot both pass;
  // emplace alone would silently keep the first driver.
  if (drivers_.contains(name)) Stop("kv store Register driver already registered " + std::string(name));
  drivers_.emplace(std::string(name), std::move(driver));
}

Result<std::shared_ptr<Store>> DriverRegistry::Open(const Context& ctx, const kvparams::Config& config) const {
  std::shared_ptr<Driver> driver;
  {
    std::shared_lock lock(mu_);
    auto it = drivers_.find(config.type);
    if (it == drivers_.end()) {
      return Fail(
          errors::WithCauses(fmt::format("{}: {}", ErrUnknownDriver.Message(), config.type), {ErrUnknownDriver}));
    }
    driver = it->second;
  }
  // The copied pointer keeps the driver alive, and a slow open holds up no registration.
  auto store = driver->Open(ctx, config);
  if (!store) return store;
  return std::make_shared<StoreMetricsWrapper>(*std::move(store), config.type, metrics_, driver->MakesHTTPCalls());
}

std::vector<std::string> DriverRegistry::Names() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> names;
  for (const auto& [name, driver] : drivers_) names.push_back(name);
  return names;
}

DriverRegistry& DefaultDrivers() {
  // Never deleted, so code running during static destruction can still use it.
  static auto* registry = new DriverRegistry(DefaultStoreMetrics());
  return *registry;
}

void Register(std::string_view name, std::shared_ptr<Driver> driver) {
  DefaultDrivers().Register(name, std::move(driver));
}

Result<std::shared_ptr<Store>> Open(const Context& ctx, const kvparams::Config& config) {
  return DefaultDrivers().Open(ctx, config);
}

}  // namespace vexmor::kv
