#pragma once
// The on-disk key-value driver, registered as "local": an embedded log-structured database in one
// directory holding every partition. Stores opened on one path share one open database, counted by
// reference, so two configured databases may name the same directory. A path that begins with
// "memory:" keeps its database in memory; the rest of the path only tells such databases apart,
// and the content is gone once the last store of that path is closed.
//
// Settings read: path and enable_logging (without it nothing is logged, the engine's own messages
// included, and the engine writes no log file). prefetch_size is accepted but has no effect: the
// engine reads ahead by blocks and adapts the amount to sequential scans itself, and has no
// read-ahead counted in entries. sync_writes is not read: writes go through the engine's
// write-ahead log without an fsync each, which survives the process dying but not the machine.
//
// The database engine stays behind this header: nothing here pulls in its headers.

#include <memory>
#include <string_view>

#include "pkg/kv/driver.h"
#include "pkg/kv/store.h"

namespace vexmor::kv::local {

inline constexpr std::string_view kDriverName = "local";
inline constexpr std::string_view kMemoryPrefix = "memory:";

class Driver final : public kv::Driver {
 public:
  // Fails with "missing local settings: driver configuration" without a `local` section. A path
  // already open in this process gives that same store again (one more reference to release with
  // Close); otherwise the database is opened. A missing directory, or one without any of the
  // engine's files, starts a new database; a directory that holds an incomplete or damaged one is
  // refused, unchanged, unless recover_damaged is set. Errors of the engine (a directory locked by
  // another process, unreadable files) are returned and nothing is recorded.
  Result<std::shared_ptr<kv::Store>> Open(const Context& ctx, const kvparams::Config& config) override;
  bool MakesHTTPCalls() const override { return false; }
};

// Registers the driver under "local"; main calls it once at start-up.
void RegisterDriver(DriverRegistry& registry = DefaultDrivers());

}  // namespace vexmor::kv::local
