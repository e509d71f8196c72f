#pragma once
// The commit sensor: each cycle compares the branches of every "Created" mirror's source repository
// with the mirror repository's, deletes destination branches the source no longer has, and queues
// one update per source branch. A fixed pool of branch workers copies the missing commit records,
// oldest first, and files one promotion request for the branch's newest commit.

#include <atomic>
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
#include "services/mirroring/configuration.h"
#include "services/mirroring/db/promotion.h"
#include "services/mirroring/vexmor_clients.h"
#include "services/repoman/service.h"

namespace vexmor::mirroring {

struct BranchUpdate {
  repoman::model::Mirror Mirror;
  std::string Branch;
};

// Pages through ListBranches of one repository in name order. Errors are sticky.
class BranchIteratorFromVexmor {
 public:
  BranchIteratorFromVexmor(const Context& ctx, BranchAndCommitsVexmorClient& client, std::string repository,
                           int64_t page_size)
      : ctx_(ctx), client_(client), repository_(std::move(repository)), page_size_(page_size) {}

  bool Next();
  // The current branch; valid after Next returned true.
  const apigen::Ref& Value() const { return page_[index_]; }
  const Error& Err() const { return err_; }

 private:
  const Context& ctx_;
  BranchAndCommitsVexmorClient& client_;
  std::string repository_;
  int64_t page_size_;
  bool has_more_ = false;
  std::string next_offset_;
  std::vector<apigen::Ref> page_;
  size_t index_ = 0;
  bool started_ = false;
  Error err_;
};

class CommitSensor {
 public:
  // interval: the parsed commit_sensor.process_branches_duration, positive (NewCommitSensor checks it).
  CommitSensor(const Context& ctx, const logging::Logger& logger, std::shared_ptr<db::PromotionController> promotions,
               std::shared_ptr<repoman::Service> registry, BranchAndCommitsClients source_clients,
               const Configuration& cfg, std::shared_ptr<BranchAndCommitsVexmorClient> client,
               std::shared_ptr<clock::Clock> clock, clock::Duration interval);
  ~CommitSensor();

  // Starts the branch workers and runs the scan loop until the context ends.
  void StartSyncChanges();
  // After the context ended: stops the ticker, waits for the scan loop, closes the queue and waits
  // for the workers, which finish what was queued. Nothing is ever sent to the closed queue.
  void Wait();

  // One scan cycle; exposed for tests that drive cycles without the ticker.
  void processMirrors();
  // Updates queued or in a worker's hands.
  int64_t Pending() const { return pending_.load(); }

 private:
  void processMirror(const repoman::model::Mirror& mirror);
  void processBranches();
  void processBranch(const BranchUpdate& update);
  // Whether the destination holds the commit record, or the error (logged) that ends the update.
  Result<bool> commitExists(const BranchUpdate& update, const apigen::Commit& commit, const logging::Logger& log);
  // Creates the records oldest first (missing is newest first); false when one failed (logged).
  bool createCommits(const BranchUpdate& update, const std::vector<apigen::Commit>& missing);
  Result<bool> createCommit(const BranchUpdate& update, const apigen::Commit& commit);
  bool Queue(const repoman::model::Mirror& mirror, const std::string& branch);

  std::unique_ptr<sync::Ticker> processBranchesCh;
  Context ctx;
  std::optional<sync::Channel<bool>> doneCh;  // closed when the scan loop returns
  sync::Channel<BranchUpdate> branchesUpdateCh;
  int64_t branchesConcurrencyLimit;
  int64_t listMirrorsPageSize;
  int64_t listBranchesPageSize;
  int64_t logCommitPageSize;
  std::string region;
  logging::Logger log;
  std::shared_ptr<db::PromotionController> promotionController;
  std::shared_ptr<repoman::Service> repomanService;
  std::shared_ptr<BranchAndCommitsVexmorClient> vexmorClient;
  BranchAndCommitsClients srcVexmorClients;
  std::atomic<int64_t> pending_{0};
  std::vector<std::jthread> workers_;
  std::mutex start_mu_;
};

// Fails when commit_sensor.process_branches_duration is not a positive duration; the caller decides
// whether that ends the process (loading the configuration refuses such a setting already).
Result<std::unique_ptr<CommitSensor>> NewCommitSensor(const Context& ctx, const logging::Logger& logger,
                                                      std::shared_ptr<db::PromotionController> promotions,
                                                      std::shared_ptr<repoman::Service> registry,
                                                      BranchAndCommitsClients source_clients, const Configuration& cfg,
                                                      std::shared_ptr<BranchAndCommitsVexmorClient> client,
                                                      std::shared_ptr<clock::Clock> clock = clock::Real());

// A commit as Go's %+v prints a record: {Committer:x CreationDate:1 ...}, absent values as <nil>.
std::string FormatCommit(const apigen::Commit& commit);

}  // namespace vexmor::mirroring
