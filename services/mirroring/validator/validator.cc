/*
 * Turns stored promotion requests into branch moves, one timed cycle after another. Run waits for
 * a tick and calls Cycle, which starts worker threads, feeds them the scanned records through a
 * bounded queue and joins them. Each worker passes its records to Validate, which either calls
 * Promote or stores a time before which the request is not looked at again. The workers share the
 * queue and the clients, and the queue has to be closed before the threads are joined, or they
 * would wait in Recv forever.
 */
#include "services/mirroring/validator/validator.h"

#include <ctime>

#include "services/mirroring/cycle.h"

namespace vexmor::mirroring::validator {

namespace {

// Drops the fraction of a second: 1000.7 s after the epoch gives 1000.
int64_t UnixSeconds(clock::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The doubled braces print as single ones, and an unset cooldown prints as <nil>, which keeps it
// apart from a cooldown of 0.
std::string FormatRecord(const db::PromotionRecord& r) {
  return fmt::format("{{Repository:{} Branch:{} Commit:{} CreatedSecs:{} CooldownSecs:{}}}", r.Repository, r.Branch,
                     r.Commit, r.CreatedSecs, r.CooldownSecs ? std::to_string(*r.CooldownSecs) : "<nil>");
}

}  // namespace

std::string formatSecsOr(const std::optional<int64_t>& secs) {
  if (!secs) return "<none>";
  std::time_t t = static_cast<std::time_t>(*secs);
  std::tm local{};
  // The reentrant form is needed because several workers can get here at once through Validate;
  // localtime would share one static result between them.
  localtime_r(&t, &local);
  char buf[64];
  // strftime returns the length without the terminator, and 0 if the text does not fit, which
  // would give an empty string.
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %z %Z", &local);
  return std::string(buf, n);
}

void Validator::Run(const Context& ctx) {
  // A zero or negative interval falls back to one minute.
  sync::Ticker ticker(Clock, Interval > clock::Duration::zero() ? Interval : std::chrono::minutes(1));
  // The iteration number also grows on ticks that are skipped below, so it counts ticks and not
  // completed cycles.
  for (int64_t iteration = 0;; ++iteration) {
    auto log = logging::FromContext(ctx).WithFields({{"iteration", iteration}, {"component", "validator"}});
    if (!ticker.Wait(ctx)) return;
    if (!ShouldSyncCycle(ctx, *Repoman, log)) continue;
    Cycle(ctx, log);
  }
}

void Validator::Cycle(const Context& ctx, const logging::Logger& log) {
  log.Debug("Start iteration");
  // At least one worker must run, otherwise nothing would take records from the queue.
  StartWorkers(ctx, std::max<int64_t>(1, NumWorkers));
  // Needed on both ways out of the cycle. The workers take no stop token, so only closing the
  // queue ends them; clearing the vector first would block in the join.
  auto finish = [&] {
    workCh->Close();
    workers_.clear();  // joins: each worker ends once the closed queue is drained
  };
  auto scan = DB->Scan(ctx);
  if (!scan) {
    log.WithError(scan.error()).Error("Failed to scan DB");
    finish();
    return;
  }
  int64_t processed = 0;
  while ((*scan)->Next()) {
    // Each record goes to one worker; the worker may keep it and change its cooldown.
    if (!workCh->Send(Context{}, (*scan)->Entry()->Value)) break;
    // Counts records handed to the queue, whether or not they end up promoted.
    ++processed;
  }
  (*scan)->Close();
  finish();
  log.WithField("promotions_processed", processed).Debug("End iteration");
}

void Validator::StartWorkers(const Context& ctx, int64_t count) {
  // Two slots per worker, so 3 workers get a queue of 6. The queue has to exist before the first
  // thread starts, because worker reads it at once.
  workCh = std::make_unique<sync::Channel<std::shared_ptr<db::PromotionRecord>>>(static_cast<size_t>(2 * count));
  for (int64_t i = 0; i < count; ++i) {
    workers_.emplace_back([this, wctx = logging::AddFields(ctx, {{"worker", i}})] { worker(wctx); });
  }
}

void Validator::worker(const Context& ctx) {
  // Drains the queue even after ctx ended: the calls then fail fast and set error cooldowns.
  while (auto record = workCh->Recv(Context{})) Validate(ctx, **record);
}

void Validator::Validate(const Context& ctx, db::PromotionRecord& record) {
  // The clock is read once, so a new cooldown counts from the start of the validation and not from
  // the end of the server calls.
  const auto now = Clock->Now();
  const int64_t now_secs = UnixSeconds(now);
  // Stays empty after a successful promotion, which keeps the code below from writing a cooldown
  // to a request that was just removed.
  std::optional<clock::Duration> cooldown;
  auto log = logging::FromContext(ctx).WithFields({{"component", "validator"},
                                                   {"repository", record.Repository},
                                                   {"branch", record.Branch},
                                                   {"commit", record.Commit}});
  if (log.IsDebugging()) log.WithField("record", FormatRecord(record)).Debug("Promotion record");
  // The end of the cooldown is exclusive: with a stored value of 130 the request is skipped at
  // 129.9 s and checked at 130 s.
  if (record.CooldownSecs && now < clock::TimePoint(std::chrono::seconds(*record.CooldownSecs))) {
    log.Debug("Skip: cooling down");
    return;
  }
  log.WithField("age", now - clock::TimePoint(std::chrono::seconds(record.CreatedSecs))).Debug("Validate metadata");

  // Inside the lambda a failed step can return early, and the cooldown it chose is still stored
  // after the call.
  auto check = [&]() -> void {
    auto ns = Namespace->Get(ctx, record.Repository);
    // An empty namespace is handled like a failed lookup, since no object can be looked for
    // without one.
    if (!ns || ns->empty()) {
      (ns ? log : log.WithError(ns.error())).Error("No storage namespace");
      cooldown = CooldownOnError;
      return;
    }
    // Replaces the captured logger, so the later messages, including the one about a failed
    // cooldown update, carry the field too.
    log = log.WithField("storage_namespace", *ns);
    auto metarange = GetMetarangeIDForCommit(ctx, record.Repository, record.Commit);
    if (!metarange) {
      log.WithError(metarange.error()).Warn("Failed to get metarange ID from vexmor");
      cooldown = CooldownOnError;
      return;
    }
    log = log.WithField("metarange", *metarange);
    auto answer = Presence->Has(ctx, block::ObjectPointer{.StorageID = "",
                                                          .StorageNamespace = *ns,
                                                          .Identifier = *metarange,
                                                          .IdentifierType = block::IdentifierTypeUnknown});
    // Either an error or the error status is enough to count as a failure. A status that is
    // neither error nor missing leads to promotion.
    if (answer.err || answer.status == storage::StatusError) {
      (answer.err ? log.WithError(answer.err) : log).Warn("Failed to check presence");
      cooldown = CooldownOnError;
    } else if (answer.status == storage::StatusMissing) {
      log.Debug("Still missing");
      cooldown = CooldownOnMissing;
    } else {
      log.Info("Metadata for commit present: promote it!");
      if (Error err = Promote(ctx, record)) {
        log.WithError(err).Warn("Failed to promote commit on vexmor when metadata present");
        cooldown = CooldownOnError;
      }
    }
  };
  check();
  if (!cooldown) return;
  // With now at 1000.7 s and a cooldown of 30 s this gives 1030.
  const int64_t until = now_secs + std::chrono::duration_cast<std::chrono::seconds>(*cooldown).count();
  // An unset optional never equals a number, so a first cooldown is always written; only an
  // unchanged value saves the write.
  if (record.CooldownSecs == until) return;
  auto clog = log.WithFields({{"previous", formatSecsOr(record.CooldownSecs)}, {"new", formatSecsOr(until)}});
  if (Error err = DB->UpdateCooldown(ctx, record, until)) clog.WithError(err).Error("Failed to update cooldown period");
}

Result<std::string> Validator::GetMetarangeIDForCommit(const Context& ctx, std::string_view repository,
                                                       std::string_view commit_id) {
  auto commit = Client->GetCommit(ctx, repository, commit_id);
  if (!commit) return Fail(errors::Wrapf(commit.error(), "get repo {} commit {}", repository, commit_id));
  return commit->MetaRangeId;
}

// The branch moves before the request is removed. If the removal fails, the request gets an error
// cooldown and a later cycle resets the branch to the same commit again; in the opposite order a
// failed reset would lose the request.
Error Validator::Promote(const Context& ctx, const db::PromotionRecord& record) {
  auto log = logging::FromContext(ctx).WithFields({{"component", "validator"},
                                                   {"repository", record.Repository},
                                                   {"branch", record.Branch},
                                                   {"commit", record.Commit}});
  log.Info("Hard-reset branch");
  Error err = Client->HardResetBranch(ctx, record.Repository, record.Branch, record.Commit);
  // Only a not-found answer leads to creation; an error such as 403 goes to the caller. The result
  // of the creation replaces err, so the check below covers both calls.
  if (err && IsNotFound(err)) {
    log.Info("Not found, attempt to create");
    err = Client->CreateBranch(ctx, record.Repository, record.Branch, record.Commit, /*force=*/true,
                               /*hidden=*/false);
  }
  if (err) {
    return errors::Wrapf(err, "hard-reset branch {}/{} to {}", record.Repository, record.Branch, record.Commit);
  }
  if (Error removed = DB->Promote(ctx, record)) return removed;
  log.Debug("Promotion completed successfully");
  return {};
}

}  // namespace vexmor::mirroring::validator
