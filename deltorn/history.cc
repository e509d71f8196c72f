/*
 * Answers each question by listing or reading the log directory afresh; nothing is kept between
 * calls. The listing queries hand WalkListing a callback that gathers its findings in captured
 * locals and returns false once it has seen enough. Both checkVersionExists and
 * getActiveCommitAtTime take a lower bound from an earliest-version query first and then refresh
 * the reader for the upper bound. The second goes on to collect the commits between the two with
 * getCommits and picks one by its time.
 */
#include "deltorn/history.h"

#include <limits>
#include <map>

#include <fmt/format.h>

#include "deltorn/errno/errno.h"
#include "deltorn/internal/util/filenames/filenames.h"

namespace deltorn {

namespace errors = vexmor::errors;
namespace filenames = internal::util::filenames;

namespace {

// Calls fn with each listed name from the name on, until fn returns false or the listing ends. A
// failed read of the listing is returned: the commits past it would be missing from the history.
// The listing is closed on every way out.
template <typename Fn>
Error WalkListing(store::Store& store, const std::string& from, Fn&& fn) {
  auto listing = store.ListFrom(from);
  if (!listing) return listing.error();
  Error failure;
  for (;;) {
    auto next = (*listing)->Next();
    // The end of the listing arrives as an error too, so EOF has to be told apart from a real
    // failure.
    if (!next) {
      if (!iter::IsEOF(next.error())) failure = errors::Wrap(next.error(), "list the log directory");
      break;
    }
    if (!fn(*next)) break;
  }
  (void)(*listing)->Close();
  return failure;
}

int64_t Millis(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

Result<std::vector<commit>> getCommits(store::Store& store, const std::string& root, int64_t start, int64_t end) {
  std::vector<commit> out;
  Error e = WalkListing(store, filenames::DeltaFile(root, start), [&](const store::FileMeta& f) {
    if (!filenames::IsDeltaFile(f.Path())) return true;
    const int64_t version = filenames::DeltaVersion(f.Path());
    // Stopping here relies on commits being listed in ascending version order, which zero-padded
    // names give when sorted. With start 1 and end 2, version 1 is kept and version 2 ends the
    // walk.
    if (version >= end) return false;
    out.push_back({version, Millis(f.TimeModified())});
    return true;
  });
  if (e) return vexmor::Fail(e);
  return out;
}

Result<action::CommitInfo> historyManager::getCommitInfo(int64_t version) const {
  auto lines = logStore->Read(filenames::DeltaFile(logStore->Root(), version));
  if (!lines) return vexmor::Fail(lines.error());
  Result<action::CommitInfo> out = action::CommitInfo{};
  out->Version = version;
  for (;;) {
    auto line = (*lines)->Next();
    if (!line) {
      // A commit whose read failed is not a commit without commit information.
      if (!iter::IsEOF(line.error())) out = vexmor::Fail(line.error());
      break;
    }
    auto decoded = action::FromJson(*line);
    // A line that does not decode fails the call only if it comes before the commit information:
    // the first such record ends the reading.
    if (!decoded) {
      out = vexmor::Fail(decoded.error());
      break;
    }
    // Decoding can succeed and still yield no action, so this is checked before looking at the
    // action's type.
    if (*decoded) {
      if (const auto* ci = std::get_if<action::CommitInfo>(&**decoded)) {
        out = ci->Copy(version);
        break;
      }
    }
  }
  (void)(*lines)->Close();
  return out;
}

Error historyManager::checkVersionExists(int64_t version, LatestVersionSource& reader) const {
  auto earliest = getEarliestReproducibleCommitVersion();
  if (!earliest) return earliest.error();
  auto latest = reader.updateVersion();
  if (!latest) return latest.error();
  // Both ends belong to the range: with 5 to 9 rebuildable, 5 and 9 pass while 4 and 10 fail.
  if (version < *earliest || version > *latest) return err::VersionNotExist(version, *earliest, *latest);
  return {};
}

Result<int64_t> historyManager::getEarliestDeltaFile() const {
  std::optional<int64_t> found;
  Error e = WalkListing(*logStore, filenames::DeltaFile(logStore->Root(), 0), [&](const store::FileMeta& f) {
    if (!filenames::IsDeltaFile(f.Path())) return true;
    found = filenames::DeltaVersion(f.Path());
    return false;
  });
  if (e) return vexmor::Fail(e);
  if (!found) return vexmor::Fail(err::Wrap(err::ErrDeltaStandalone, "no commit found in " + logStore->Root()));
  return *found;
}

Result<int64_t> historyManager::getEarliestReproducibleCommitVersion() const {
  // Starting at the maximum keeps the checkpoint comparison after the walk from succeeding on a
  // log with checkpoints but no commits.
  int64_t smallest_commit = std::numeric_limits<int64_t>::max();
  bool seen_commit = false;
  std::optional<int64_t> last_complete;
  std::map<std::pair<int64_t, int64_t>, int64_t> parts_seen;  // (version, part count) -> parts
  std::optional<int64_t> result;
  Error e = WalkListing(*logStore, filenames::DeltaFile(logStore->Root(), 0), [&](const store::FileMeta& f) {
    const std::string& name = f.Path();
    if (filenames::IsCheckpointFile(name)) {
      const int64_t version = filenames::CheckpointVersion(name);
      if (auto parts = filenames::NumCheckpointParts(name)) {
        // Names are counted per version and part count, so parts of differently split checkpoints
        // of one version do not add up together. For a count of 3 the third name completes it; a
        // count that read as 0 never matches, as the tally starts at 1.
        if (++parts_seen[{version, *parts}] == *parts) last_complete = version;
      } else {
        last_complete = version;
      }
      return true;
    }
    if (!filenames::IsDeltaFile(name)) return true;
    const int64_t version = filenames::DeltaVersion(name);
    seen_commit = true;
    if (version == 0) {
      result = 0;
      return false;
    }
    smallest_commit = std::min(smallest_commit, version);
    // With commits from 3 on and a checkpoint at 5, the checkpoint is listed before commit 5,
    // whose turn then finds 5 >= 3 and settles the answer.
    if (last_complete && *last_complete >= smallest_commit) {
      result = *last_complete;
      return false;
    }
    return true;
  });
  if (e) return vexmor::Fail(e);
  if (result) return *result;
  // Catches a checkpoint listed after the last commit, since the walk compares only when it meets
  // a commit.
  if (last_complete && *last_complete >= smallest_commit) return *last_complete;
  if (!seen_commit) return vexmor::Fail(err::Wrap(err::ErrDeltaStandalone, "no commit found in " + logStore->Root()));
  return vexmor::Fail(err::Wrap(err::ErrDeltaStandalone, "no reproducible commit found in " + logStore->Root()));
}

Result<commit> historyManager::getActiveCommitAtTime(LatestVersionSource& reader, int64_t timestamp,
                                                     bool can_return_last_commit, bool must_be_recreatable,
                                                     bool can_return_earliest_commit) const {
  auto earliest = must_be_recreatable ? getEarliestReproducibleCommitVersion() : getEarliestDeltaFile();
  if (!earliest) return vexmor::Fail(earliest.error());
  auto latest = reader.updateVersion();
  if (!latest) return vexmor::Fail(latest.error());
  // getCommits excludes its end, so one is added to keep the latest version in the range.
  auto commits = getCommits(*logStore, logStore->Root(), *earliest, *latest + 1);
  if (!commits) return vexmor::Fail(commits.error());
  if (commits->empty()) {
    // A consistent log has a commit file for every version in the range.
    return vexmor::Fail(
        err::Wrap(err::ErrIllegalState, fmt::format("no commit files between versions {} and {}", *earliest, *latest)));
  }
  const commit* taken = &commits->front();
  // Going backwards finds the highest version not later than the asked time, even where times do
  // not ascend. For times 1000, 2000, 3000 and a request of 2500 it takes the second; if none
  // qualifies, the first commit stays taken.
  for (auto it = commits->rbegin(); it != commits->rend(); ++it) {
    if (it->timestamp <= timestamp) {
      taken = &*it;
      break;
    }
  }
  if (taken->timestamp > timestamp && !can_return_earliest_commit) {
    return vexmor::Fail(err::TimestampEarlierThanTableFirstCommit(timestamp, taken->timestamp));
  }
  // An exact hit on the latest commit passes; only a time strictly after it needs the caller's
  // permission.
  if (taken->timestamp < timestamp && taken->version == *latest && !can_return_last_commit) {
    return vexmor::Fail(err::TimestampLaterThanTableLastCommit(timestamp, taken->timestamp));
  }
  return *taken;
}

}  // namespace deltorn
