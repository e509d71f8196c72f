/*
 * Finds the checkpoint from which a table is rebuilt. LoadMetadataFromFile tries the pointer file
 * first and turns to FindLastCompleteCheckpoint when three attempts give no usable record. The
 * search steps back through the versions, turns file names into instances with FromPath, and lets
 * GetLatestCompleteCheckpointFromList accept a checkpoint only when its file count equals its part
 * count. Both routes end in the same metadata type, and no state is kept between calls.
 */
#include "deltorn/checkpoint_meta.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <thread>
#include <tuple>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "deltorn/errno/errno.h"
#include "deltorn/internal/util/filenames/filenames.h"
#include "deltorn/internal/util/util.h"

namespace deltorn {

namespace errors = vexmor::errors;
namespace filenames = internal::util::filenames;

// An absent part count counts as 1, so {5, 4} against {5, absent} gives 4 - 1 = 3, and {5, absent}
// against {5, 1} gives 0 although operator== tells them apart.
int64_t CheckpointInstance::Compare(const CheckpointInstance& other) const {
  if (Version != other.Version) return Version < other.Version ? -1 : 1;
  return Parts() - other.Parts();
}

bool CheckpointInstance::IsEarlierThan(const CheckpointInstance& other) const {
  // The maximum has version -1, so without this test the comparison below would place it before
  // every real version.
  if (other.IsMax()) return true;
  return Version < other.Version || (Version == other.Version && (!NumParts || *NumParts < other.Parts()));
}

// Part counts are ignored, so {20, 2} passes a bound of {20, absent}; comparing them would drop a
// multi-part checkpoint at the bound itself.
bool CheckpointInstance::IsNotLaterThan(const CheckpointInstance& other) const {
  if (other.IsMax()) return true;
  return Version <= other.Version;
}

Result<std::vector<std::string>> CheckpointInstance::GetCorrespondingFiles(const std::string& directory) const {
  if (NumParts) return filenames::CheckpointFileWithParts(directory, Version, *NumParts);
  return std::vector<std::string>{filenames::CheckpointFileSingular(directory, Version)};
}

CheckpointInstance FromPath(const std::string& name) {
  return {filenames::CheckpointVersion(name), filenames::NumCheckpointParts(name)};
}

std::string CheckpointMetaDataJSON::Json() const {
  std::string out = "{";
  const auto add = [&out](std::string_view key, int64_t v) {
    out += fmt::format("{}\"{}\":{}", out.size() > 1 ? "," : "", key, v);
  };
  if (Version != 0) add("version", Version);
  if (Size != 0) add("size", Size);
  // Tests presence, not value: a part count of 0 is still written, while a version or size of 0 is
  // left out and comes back from Parse as the default.
  if (Parts) add("parts", *Parts);
  return out + "}";
}

Result<CheckpointMetaDataJSON> CheckpointMetaDataJSON::Parse(std::string_view line) {
  // Runs before the parser, so a line that fails the depth check never has a tree built for it.
  if (Error e = internal::util::CheckJsonDepth(line, 64)) return vexmor::Fail(e);
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(line);
  } catch (const nlohmann::json::exception& e) {
    return vexmor::Fail(errors::New(e.what()));
  }
  if (!j.is_object()) return vexmor::Fail(errors::New("last checkpoint is not a JSON object"));
  CheckpointMetaDataJSON out;
  // Keys match regardless of case, an exact match first, as the log's writers read them.
  const auto field = [&j](const char* key) -> const nlohmann::json* {
    if (auto it = j.find(key); it != j.end()) return &*it;
    // Only the line's key is lowered, so the names passed to field must be lower case.
    for (const auto& [k, v] : j.items()) {
      if (std::equal(k.begin(), k.end(), key, key + std::strlen(key),
                     [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; })) {
        return &v;
      }
    }
    return nullptr;
  };
  const std::pair<const char*, std::function<void(int64_t)>> keys[] = {
      {"version", [&](int64_t v) { out.Version = v; }},
      {"size", [&](int64_t v) { out.Size = v; }},
      {"parts", [&](int64_t v) { out.Parts = v; }},
  };
  for (const auto& [key, set] : keys) {
    const nlohmann::json* v = field(key);
    // A missing or null key keeps the default: {"size":5} gives version 0 and no part count.
    if (v == nullptr || v->is_null()) continue;
    if (!v->is_number_integer()) {
      return vexmor::Fail(errors::Errorf("json: cannot unmarshal {} into field {} of type int", v->dump(), key));
    }
    set(v->get<int64_t>());
  }
  return out;
}

void RealSleep(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

std::optional<CheckpointMetaDataJSON> manuallyLoadCheckpoint(const std::optional<CheckpointInstance>& instance) {
  if (!instance) return std::nullopt;
  return CheckpointMetaDataJSON{instance->Version, -1, instance->NumParts};
}

Result<std::optional<CheckpointMetaDataJSON>> LoadMetadataFromFile(store::Store& store, const Sleeper& sleep) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) sleep(std::chrono::seconds(1));
    auto lines = store.Read("_last_checkpoint");
    if (!lines) {
      // A missing pointer file is an answer, not a failure: empty metadata is returned and no
      // search runs. Other read errors are retried.
      if (errors::Is(lines.error(), err::ErrFileNotFound)) return std::optional<CheckpointMetaDataJSON>();
      continue;
    }
    auto first = (*lines)->Next();
    (void)(*lines)->Close();
    if (!first) {
      internal::util::Logf(iter::IsEOF(first.error())
                               ? "failed to read last checkpoint, end of iterator, try again"
                               : "failed to get line from iterator when reading last checkpoint, try again");
      continue;
    }
    auto parsed = CheckpointMetaDataJSON::Parse(*first);
    if (parsed) return std::optional<CheckpointMetaDataJSON>(*parsed);
    internal::util::Logf("failed to unmarshal json line when reading last checkpoint, try again");
  }
  auto found = FindLastCompleteCheckpoint(store, MaxCheckpointInstance);
  if (!found) return vexmor::Fail(errors::Wrap(found.error(), "FindLastCompleteCheckpoint"));
  return manuallyLoadCheckpoint(*found);
}

Result<std::optional<CheckpointInstance>> FindLastCompleteCheckpoint(store::Store& store,
                                                                     const CheckpointInstance& bound) {
  // A bound of 2500 lists from 1500, then 500, then 0. An unbounded search has version -1, raised
  // to 0 here, so it makes a single pass from version 0.
  for (int64_t cur = std::max<int64_t>(bound.Version, 0); cur >= 0; cur -= 1000) {
    auto listing = store.ListFrom(store.Root() + fmt::format("{:020d}.checkpoint", std::max<int64_t>(cur - 1000, 0)));
    if (!listing) return vexmor::Fail(err::Wrap(listing.error(), ""));
    std::vector<CheckpointInstance> collected;
    Error failure;
    for (;;) {
      auto next = (*listing)->Next();
      if (!next) {
        if (!iter::IsEOF(next.error())) failure = next.error();
        break;
      }
      if (!filenames::IsCheckpointFile(next->Path())) continue;
      CheckpointInstance instance = FromPath(next->Path());
      // With cur at 0 this never ends the listing, which the unbounded pass depends on. Otherwise
      // it relies on entries coming in version order: under bound {15, absent} version 20 stops
      // the loop, while {20, 2} under bound {20, absent} is collected because 20 is not above cur.
      if (cur != 0 && instance.Version > cur && !instance.IsEarlierThan(bound)) break;
      collected.push_back(instance);
    }
    (void)(*listing)->Close();
    if (failure) return vexmor::Fail(err::Wrap(failure, ""));
    if (auto latest = GetLatestCompleteCheckpointFromList(collected, bound)) return latest;
  }
  return std::optional<CheckpointInstance>();
}

std::optional<CheckpointInstance> GetLatestCompleteCheckpointFromList(const std::vector<CheckpointInstance>& instances,
                                                                      const CheckpointInstance& bound) {
  // (version, parts, has parts) -> files seen
  std::map<std::tuple<int64_t, int64_t, bool>, int64_t> groups;
  for (const auto& i : instances) {
    if (i.IsNotLaterThan(bound)) ++groups[{i.Version, i.Parts(), i.NumParts.has_value()}];
  }
  std::optional<CheckpointInstance> latest;
  for (const auto& [key, count] : groups) {
    const auto& [version, parts, has_parts] = key;
    if (count != parts) continue;
    CheckpointInstance complete{version, has_parts ? std::optional<int64_t>(parts) : std::nullopt};
    // The map runs in ascending key order and >= gives a tie to the later key: at equal versions
    // more parts win, and at one part an explicit count wins over an absent one.
    if (!latest || complete.Compare(*latest) >= 0) latest = complete;
  }
  return latest;
}

}  // namespace deltorn
