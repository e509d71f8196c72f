#pragma once
// The validator: each cycle scans the promotion requests and, for every request not cooling down,
// checks through the presence chain that the commit's metarange, ranges and objects have arrived
// in the mirror repository's storage. Then it moves the destination branch to the commit (hard
// reset, or creation of the branch) and removes the request; otherwise it stores a cooldown on the
// request and tries again in a later cycle.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/logging/logging.h"
#include "platform/clock/clock.h"
#include "platform/context/context.h"
#include "platform/sync/channel.h"
#include "platform/sync/sync.h"
#include "services/mirroring/db/promotion.h"
#include "services/mirroring/storage/presence.h"
#include "services/mirroring/vexmor_clients.h"
#include "services/repoman/service.h"

namespace vexmor::mirroring::validator {

class StringGetter {
 public:
  virtual ~StringGetter() = default;
  virtual Result<std::string> Get(const Context& ctx, std::string_view key) = 0;
};

class Validator {
 public:
  std::shared_ptr<BranchAndCommitsVexmorClient> Client;
  std::shared_ptr<db::PromotionController> DB;
  std::shared_ptr<repoman::Service> Repoman;
  std::shared_ptr<StringGetter> Namespace;
  std::shared_ptr<storage::Presence> Presence;
  clock::Duration Interval{std::chrono::minutes(1)};
  int64_t NumWorkers = 3;
  clock::Duration CooldownOnMissing{std::chrono::seconds(30)};
  clock::Duration CooldownOnError{std::chrono::seconds(30)};
  std::shared_ptr<clock::Clock> Clock = clock::Real();

  // Runs cycles, the first one interval after the call, until ctx ends.
  void Run(const Context& ctx);
  // One cycle: workers started, every request fed to them, all of them ended.
  void Cycle(const Context& ctx, const logging::Logger& log);

  void Validate(const Context& ctx, db::PromotionRecord& record);
  Result<std::string> GetMetarangeIDForCommit(const Context& ctx, std::string_view repository,
                                              std::string_view commit_id);
  Error Promote(const Context& ctx, const db::PromotionRecord& record);

 private:
  void StartWorkers(const Context& ctx, int64_t count);
  void worker(const Context& ctx);

  std::unique_ptr<sync::Channel<std::shared_ptr<db::PromotionRecord>>> workCh;
  std::vector<std::jthread> workers_;
};

// A Unix second in the process's local zone ("2006-01-02 15:04:05 -0700 MST"), or "<none>".
std::string formatSecsOr(const std::optional<int64_t>& secs);

}  // namespace vexmor::mirroring::validator
