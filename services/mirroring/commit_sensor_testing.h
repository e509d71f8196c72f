#pragma once
// What the commit sensor's tests and benchmark share: the one mirror they follow, small settings,
// and a way to let exactly one cycle run through the real loop.

#include <chrono>
#include <string>
#include <thread>

#include "platform/clock/clock.h"
#include "services/mirroring/commit_sensor.h"

namespace vexmor::mirroring::testing {

// Registers mirror "mirror" of repository "src" in region "us" into region "eu", status "Created".
inline Result<repoman::model::Mirror> AddCreatedMirror(const Context& ctx, repoman::Service& registry,
                                                       const std::string& storage_namespace) {
  auto mirror = registry.CreateMirror(ctx, {.Name = "mirror",
                                            .StorageNamespace = storage_namespace,
                                            .DestinationRegion = "eu",
                                            .SourceRegion = "us",
                                            .SourceRepository = "src",
                                            .CreationDate = {}});
  if (!mirror) return mirror;
  if (Error err = registry.ChangeMirrorStatus(ctx, mirror->ID, repoman::model::MirrorStatusCreated)) return Fail(err);
  return mirror;
}

// Region "eu", a cycle a minute, three branch workers, pages of two so that paging shows.
inline Configuration SmallSensorConfiguration() {
  Configuration cfg;
  cfg.Region = "eu";
  cfg.ListMirrorsPageSize = 10;
  cfg.CommitSensor = {.ProcessBranchesDuration = "1m",
                      .BranchesScannerConcurrencyLimit = 3,
                      .ListBranchPageSize = 2,
                      .LogCommitPageSize = 2};
  return cfg;
}

// Starts the loop of sensor (built on the context that cancel ends, with clock behind its ticker),
// lets one tick through, waits until that cycle's scan is over and the workers have handled every
// queued update, then ends the context and waits for the sensor. False when the loop did not start
// or the scan did not end within scan_timeout.
inline bool RunOneCycle(CommitSensor& sensor, clock::ManualClock& clock, const CancelFunc& cancel,
                        std::chrono::milliseconds scan_timeout = std::chrono::seconds(10)) {
  std::jthread loop([&] { sensor.StartSyncChanges(); });
  bool ran = clock.AwaitSleepers(1);
  if (ran) {
    const int64_t sleeps = clock.Sleeps();
    clock.Advance(std::chrono::minutes(1));
    ran = clock.AwaitSleeps(sleeps + 1, scan_timeout);  // the loop waits for its next tick
    while (ran && sensor.Pending() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  cancel();
  sensor.Wait();
  return ran;
}

}  // namespace vexmor::mirroring::testing
