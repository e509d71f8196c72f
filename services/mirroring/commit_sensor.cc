/*
 * Mirrors branches in two stages joined by a bounded queue. On each tick the scan loop walks the
 * region's mirrors, merges two sorted branch listings per mirror, and puts source branches on the
 * queue; workers take them off, copy commit records and file promotion requests. Failures are
 * logged and end only the piece of work at hand, since a later tick lists the same branches again.
 * Shutdown has a fixed order: the scan loop ends, then the queue closes, then the workers drain it
 * and are joined.
 */
#include "services/mirroring/commit_sensor.h"

#include <fmt/ranges.h>

#include "platform/text/text.h"
#include "services/mirroring/cycle.h"

namespace vexmor::mirroring {

namespace model = repoman::model;

// Returns false both at the end of the listing and on an error, so callers must check Err() before
// they take a false as the end.
bool BranchIteratorFromVexmor::Next() {
  if (err_) return false;
  // Fetches on the first call and when the current page is used up but more follow. With pages a,
  // b and c, the call after b has index_ 1, and 1 + 1 >= 2 with has_more_ set loads the second
  // page. The call after c has has_more_ unset, so index_ moves to 1, past a page of one, and the
  // result is false.
  bool fetch = !started_ || (index_ + 1 >= page_.size() && has_more_);
  if (fetch) {
    auto page = client_.ListBranches(ctx_, repository_, started_ ? next_offset_ : std::string(), page_size_);
    started_ = true;
    if (!page) {
      err_ = page.error();
      return false;
    }
    // A response without Results counts as an empty page.
    page_ = page->Results.value_or(std::vector<apigen::Ref>{});
    has_more_ = page->Pagination.HasMore;
    next_offset_ = page->Pagination.NextOffset;
    index_ = 0;
  } else {
    ++index_;
  }
  return index_ < page_.size();
}

// The queue holds two branch pages, so a page size of 5 gives 10 slots. The lower bound of 1 on
// both the queue size and the worker count matters for a setting of 0: without a worker nothing
// would empty the queue and the scan would block on it.
CommitSensor::CommitSensor(const Context& ctx_in, const logging::Logger& logger,
                           std::shared_ptr<db::PromotionController> promotions,
                           std::shared_ptr<repoman::Service> registry, BranchAndCommitsClients source_clients,
                           const Configuration& cfg, std::shared_ptr<BranchAndCommitsVexmorClient> client,
                           std::shared_ptr<clock::Clock> clock, clock::Duration interval)
    : processBranchesCh(std::make_unique<sync::Ticker>(std::move(clock), interval)),
      ctx(ctx_in),
      branchesUpdateCh(static_cast<size_t>(std::max<int64_t>(1, 2 * cfg.CommitSensor.ListBranchPageSize))),
      branchesConcurrencyLimit(std::max<int64_t>(1, cfg.CommitSensor.BranchesScannerConcurrencyLimit)),
      listMirrorsPageSize(cfg.ListMirrorsPageSize),
      listBranchesPageSize(cfg.CommitSensor.ListBranchPageSize),
      logCommitPageSize(cfg.CommitSensor.LogCommitPageSize),
      region(cfg.Region),
      promotionController(std::move(promotions)),
      repomanService(std::move(registry)),
      vexmorClient(std::move(client)),
      srcVexmorClients(std::move(source_clients)) {
  log = logger.WithFields({{"component", "commit_sensor"}, {"region", region}});
}

CommitSensor::~CommitSensor() {
  // Workers must not outlive the members they read.
  branchesUpdateCh.Close();
  // Joins the threads. They wait on the queue with a context that never ends, so only the closed
  // queue lets them return; clearing before closing would hang.
  workers_.clear();
}

Result<std::unique_ptr<CommitSensor>> NewCommitSensor(const Context& ctx, const logging::Logger& logger,
                                                      std::shared_ptr<db::PromotionController> promotions,
                                                      std::shared_ptr<repoman::Service> registry,
                                                      BranchAndCommitsClients source_clients, const Configuration& cfg,
                                                      std::shared_ptr<BranchAndCommitsVexmorClient> client,
                                                      std::shared_ptr<clock::Clock> clock) {
  const auto& text = cfg.CommitSensor.ProcessBranchesDuration;
  auto interval = text::ParseDuration(text);
  if (!interval) return Fail(interval.error());
  // Zero is refused as well as negative values, because the constructor hands the interval to the
  // ticker unchecked.
  if (*interval <= clock::Duration::zero()) return Fail(errors::Errorf("interval must be positive: {}", text));
  return std::make_unique<CommitSensor>(ctx, logger, std::move(promotions), std::move(registry),
                                        std::move(source_clients), cfg, std::move(client), std::move(clock), *interval);
}

// Blocks the calling thread for as long as the scan loop runs. A second call returns at once,
// without starting more workers.
void CommitSensor::StartSyncChanges() {
  log.Info("Starting commit sensor");
  {
    std::lock_guard lock(start_mu_);
    if (doneCh) return;
    // Set under the same lock as the workers, so Wait sees either no start at all or the complete
    // pool.
    doneCh.emplace(1);
    for (int64_t i = 0; i < branchesConcurrencyLimit; ++i) {
      workers_.emplace_back([this] { processBranches(); });
    }
  }
  while (processBranchesCh->Wait(ctx)) processMirrors();
  // Signals Wait that no further Send can come from this loop.
  doneCh->Close();
}

void CommitSensor::Wait() {
  // The pointer stays valid after the lock is released because doneCh, once set, is not reset.
  sync::Channel<bool>* done = nullptr;
  {
    std::lock_guard lock(start_mu_);
    if (!doneCh) return;
    done = &*doneCh;
  }
  processBranchesCh->Stop();
  // The scan loop is the queue's only writer: the queue closes only once it has returned.
  while (done->Recv(Context{})) {
  }
  branchesUpdateCh.Close();
  std::vector<std::jthread> workers;
  {
    std::lock_guard lock(start_mu_);
    // Takes the threads out under the lock but joins them after it is released, so a slow drain
    // does not hold start_mu_.
    workers.swap(workers_);
  }
  workers.clear();  // joins: each worker ends once the closed queue is drained
}

void CommitSensor::processBranches() {
  // Workers drain what was queued even after the context ended; their calls then fail fast.
  while (auto update = branchesUpdateCh.Recv(Context{})) {
    processBranch(*update);
    // Lowered only after the update is handled, whatever its outcome, so Pending() reaching 0
    // means no worker is still busy with one.
    --pending_;
  }
}

bool CommitSensor::Queue(const model::Mirror& mirror, const std::string& branch) {
  // Blocks while the queue is full, pacing the scan by the workers; fails once the context ended.
  ++pending_;
  // The update carries its own copies of the mirror and the name, since the scan's page and
  // iterators move on before a worker gets to it.
  if (branchesUpdateCh.Send(ctx, BranchUpdate{mirror, branch})) return true;
  --pending_;
  return false;
}

// Walks the mirror list page by page. A failed page ends the cycle, but mirrors from earlier pages
// have been processed by then.
void CommitSensor::processMirrors() {
  if (!ShouldSyncCycle(ctx, *repomanService, log)) return;
  std::string token;
  do {
    auto page = repomanService->ListRegionMirrors(
        ctx, region, {.Prefix = "", .ContinuationToken = token, .Amount = listMirrorsPageSize});
    if (!page) {
      log.WithError(page.error()).Error("Failed to get mirrors");
      return;
    }
    std::vector<model::Mirror> created;
    for (auto& m : page->Mirrors) {
      if (m.Status == model::MirrorStatusCreated && UsableMirrorName(m, log)) created.push_back(std::move(m));
    }
    log.WithField("mirrors_found", static_cast<int64_t>(created.size())).Debug("Listed mirrors for commit sensing");
    for (const auto& mirror : created) {
      if (ctx.Done()) return;
      processMirror(mirror);
    }
    // An empty token marks the last page. The loop goes by the token and not by created, as a page
    // may hold no eligible mirror and still have successors.
    token = page->Paginator.NextPageToken;
  } while (!token.empty());
}

// Merges the two listings in one pass, which relies on both being sorted as std::string compares.
// With source a, b, d and destination a, c, d, e: a is queued, b is queued as new, c is noted for
// deletion, d is queued, and e is noted by the loop over the destination's rest.
void CommitSensor::processMirror(const model::Mirror& mirror) {
  auto mlog = log.WithFields({{"source_region", mirror.SourceRegion}, {"mirror", mirror.SourceRepository}});
  auto source_client = srcVexmorClients.find(mirror.SourceRegion);
  if (source_client == srcVexmorClients.end() || !source_client->second) {
    mlog.Error("Failed to get source vexmor client");
    return;
  }
  BranchIteratorFromVexmor src(ctx, *source_client->second, mirror.SourceRepository, listBranchesPageSize);
  BranchIteratorFromVexmor dst(ctx, *vexmorClient, mirror.Name, listBranchesPageSize);

  // Deletions wait until both listings are complete: a listing that fails part-way must delete
  // nothing, since a branch missing from a broken listing is not known to be gone.
  std::vector<std::string> to_delete;
  auto queue_new = [&](const std::string& branch) {
    mlog.WithFields({{"branch", branch}, {"repository", mirror.Name}}).Info("New branch detected");
    return Queue(mirror, branch);
  };
  bool src_ok = src.Next();
  bool dst_ok = dst.Next();
  while (src_ok && dst_ok) {
    // Both references point into the iterators' pages, so they must not be used after Next, which
    // may replace the page.
    const std::string& s = src.Value().Id;
    const std::string& d = dst.Value().Id;
    if (s < d) {
      if (!queue_new(s)) return;
      src_ok = src.Next();
    } else if (s == d) {
      if (!Queue(mirror, s)) return;
      src_ok = src.Next();
      dst_ok = dst.Next();
    } else {
      to_delete.push_back(d);
      dst_ok = dst.Next();
    }
  }
  // The merge also stops when a listing breaks, so both errors are checked before either remainder
  // is read. Otherwise a broken destination listing would make the remaining source branches look
  // new. Updates queued so far still go ahead.
  if (src.Err()) {
    mlog.WithError(src.Err()).Error("Failed to list source branches, skipping branch reconciliation");
    return;
  }
  if (dst.Err()) {
    mlog.WithError(dst.Err()).Error("Failed to list destination branches, skipping branch reconciliation");
    return;
  }
  for (; src_ok; src_ok = src.Next()) {
    if (!queue_new(src.Value().Id)) return;
  }
  // The source can still fail on a later page here, when to_delete may already hold names;
  // returning drops them.
  if (src.Err()) {
    mlog.WithError(src.Err()).Error("Failed to get source branches iterator");
    return;
  }
  for (; dst_ok; dst_ok = dst.Next()) to_delete.push_back(dst.Value().Id);
  if (dst.Err()) {
    mlog.WithError(dst.Err()).Error("Failed to get destination branches iterator");
    return;
  }
  for (const auto& branch : to_delete) {
    auto blog = mlog.WithFields({{"branch", branch}, {"repository", mirror.Name}});
    // A failed deletion does not stop the others; the branch shows up again in the next cycle's
    // listing.
    if (Error err = vexmorClient->DeleteBranch(ctx, mirror.Name, branch, /*force=*/true)) {
      blog.WithError(err).Error("Failed to delete branch");
    } else {
      blog.Info("Deleted branch");
    }
  }
}

void CommitSensor::processBranch(const BranchUpdate& update) {
  const auto& m = update.Mirror;
  auto blog = log.WithFields({{"mirror", m.Name},
                              {"branch", update.Branch},
                              {"source_region", m.SourceRegion},
                              {"source_repository", m.SourceRepository}});
  blog.Debug("Process branch");
  std::optional<std::string> dest_head;
  auto branch = vexmorClient->GetBranch(ctx, m.Name, update.Branch);
  if (!branch) {
    // Only not-found means a new branch, leaving dest_head unset. Any other error ends the update,
    // as the destination's state is then unknown.
    if (!IsNotFound(branch.error())) {
      blog.WithError(branch.error()).Error("Failed to get branch");
      return;
    }
  } else {
    dest_head = branch->CommitId;
    blog = blog.WithField("dest_commit_id", *dest_head);
  }
  // Checked before the log is read, so a branch with a pending request costs no copying.
  auto pending = promotionController->InProgress(ctx, m.Name, update.Branch);
  if (!pending) {
    blog.WithError(pending.error()).Error("Failed to get promotion status");
    return;
  }
  if (*pending) {
    blog.Debug("Branch promotion in progress - skip!");
    return;
  }
  // The records the destination lacks are gathered newest first, down to the destination head or
  // the first one it holds, and created oldest first. A record is thus created only after its first parent, so one that
  // exists always has its history below it, even when an earlier copy was cut short; copying
  // newest first would let such a cut leave a promoted commit without its ancestors, for good.
  std::string new_head;
  std::vector<apigen::Commit> missing;
  std::string after;
  // With a page size of 2 and history c2, c1, c0, the first request returns c2 and c1, and the
  // second, starting after c1, returns c0. missing is then c2, c1, c0 and is created in reverse.
  for (bool more = true, found = false; more && !found;) {
    auto source = srcVexmorClients.find(m.SourceRegion);
    if (source == srcVexmorClients.end() || !source->second) {
      blog.Error("Failed to get source vexmor client");
      return;
    }
    auto page = source->second->LogCommits(ctx, m.SourceRepository, update.Branch, dest_head, after, logCommitPageSize,
                                           /*first_parent=*/true);
    if (!page) {
      blog.WithError(page.error()).Error("Failed to get log commits");
      return;
    }
    more = page->Pagination.HasMore;
    after = page->Pagination.NextOffset;
    auto commits = page->Results.value_or(std::vector<apigen::Commit>{});
    // Taken from the first non-empty page, and before the loop below moves commits away. It is set
    // even if that commit already exists at the destination, so records copied earlier without a
    // request still get one.
    if (new_head.empty() && !commits.empty()) new_head = commits.front().Id;
    for (auto& commit : commits) {
      // Below a destination head the log ends at that head, whose history is complete (it was
      // promoted); creating the run oldest first then needs no look at what is there already.
      if (dest_head) {
        missing.push_back(std::move(commit));
        continue;
      }
      auto exists = commitExists(update, commit, blog);
      // Tests for an error, not for the value false, which means the record is missing.
      if (!exists) return;
      if (*exists) {
        found = true;
        break;
      }
      missing.push_back(std::move(commit));
    }
  }
  // The request must come last: after a failed copy none is filed, so no promotion names a head
  // whose history is incomplete.
  if (!createCommits(update, missing)) return;
  if (new_head.empty()) {
    blog.Warn("Latest commit is empty");
    return;
  }
  blog.WithField("new_head", new_head).Debug("Request commit promotion");
  Error err = promotionController->StartRequest(ctx, m.Name, update.Branch, new_head);
  // Another worker may have filed a request for this branch since the check above, for instance
  // when two cycles queued it; that is no failure.
  if (err && !errors::Is(err, db::ErrPromotionInProgress)) {
    blog.WithError(err).WithField("commit", new_head).Error("Failed to start promotion request");
  }
}

Result<bool> CommitSensor::commitExists(const BranchUpdate& update, const apigen::Commit& commit,
                                        const logging::Logger& blog) {
  auto got = vexmorClient->GetCommit(ctx, update.Mirror.Name, commit.Id);
  if (got) return true;
  if (IsNotFound(got.error())) return false;
  blog.WithError(got.error()).WithField("digest", commit.Id).Error("Failed to get commit");
  return Fail(got.error());
}

bool CommitSensor::createCommits(const BranchUpdate& update, const std::vector<apigen::Commit>& missing) {
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // Only an error stops the run; a false value passes. If c0 is created and c1 fails, c2 is not
    // tried. For a branch the destination lacks, the next walk finds c2 and c1 missing, stops at
    // c0, and creates c1, then c2.
    if (!createCommit(update, *it)) return false;
  }
  return true;
}

Result<bool> CommitSensor::createCommit(const BranchUpdate& update, const apigen::Commit& commit) {
  const auto& m = update.Mirror;
  auto clog = log.WithFields({{"mirror", m.Name},
                              {"source_region", m.SourceRegion},
                              {"source_repository", m.SourceRepository},
                              {"digest", commit.Id}});
  // The level check spares formatting the whole commit when debug output is off.
  if (clog.IsDebugging()) clog.WithField("commit", FormatCommit(commit)).Debug("Create commit");
  auto exists = vexmorClient->CreateCommitRecord(ctx, m.Name, commit, /*force=*/true);
  if (!exists) {
    clog.WithError(exists.error()).Error("Failed to create commit");
    return exists;
  }
  // A record that is already there counts as success, which makes repeating a partly finished copy
  // harmless.
  if (*exists) clog.Debug("Commit already exists in destination");
  return exists;
}

std::string FormatCommit(const apigen::Commit& c) {
  // Handles optional fields of differing types, printing the value or the nil marker.
  auto opt = [](const auto& v) { return v ? fmt::format("{}", *v) : std::string("<nil>"); };
  std::string parents = "<nil>";
  // A present but empty list prints as [], distinct from an absent one.
  if (c.Parents) parents = fmt::format("[{}]", fmt::join(*c.Parents, " "));
  std::string metadata = "<nil>";
  if (c.Metadata) {
    metadata = "map[";
    bool first = true;
    // The map iterates in key order, so equal metadata prints alike: keys b and a give map[a:1
    // b:2]. Metadata without properties prints as map[].
    for (const auto& [k, v] : c.Metadata->AdditionalProperties.value_or(std::map<std::string, std::string>{})) {
      metadata += (first ? "" : " ") + k + ":" + v;
      first = false;
    }
    metadata += "]";
  }
  return fmt::format(
      "{{Committer:{} CreationDate:{} Generation:{} Id:{} Message:{} MetaRangeId:{} Metadata:{} "
      "Parents:{} Version:{}}}",
      c.Committer, c.CreationDate, opt(c.Generation), c.Id, c.Message, c.MetaRangeId, metadata, parents,
      opt(c.Version));
}

}  // namespace vexmor::mirroring
