/*
 * Computes the content identities of commits and their parents, checks event names against the
 * known set, and builds error values whose text embeds their parent's. A commit feeds its fields
 * to an address writer in a fixed order, with the parents entering as one identifiable value.
 */
#include "pkg/graveler/graveler.h"

#include <algorithm>
#include <array>

namespace vexmor::graveler {

Error detail::Formatted(std::string_view format, const Error& parent) {
  std::string text(format);
  // The format must contain "%w", since replace throws when find returns npos. "commit %w" over
  // "not found" gives "commit not found".
  const size_t at = text.find("%w");
  text.replace(at, 2, parent.Message());
  return errors::WithCauses(std::move(text), {parent});
}

bool EventType::IsValid() const {
  // A new event name needs an entry and a larger size here. A size above the number of entries
  // would leave empty names, making an empty EventType valid.
  static constexpr std::array<std::string_view, 17> kNames = {
      EventTypePreCommit,       EventTypePostCommit,       EventTypePreMerge,        EventTypePostMerge,
      EventTypePreRevert,       EventTypePostRevert,       EventTypePreCherryPick,   EventTypePostCherryPick,
      EventTypePreCreateBranch, EventTypePostCreateBranch, EventTypePreDeleteBranch, EventTypePostDeleteBranch,
      EventTypePreCreateTag,    EventTypePostCreateTag,    EventTypePreDeleteTag,    EventTypePostDeleteTag,
      EventTypePrepareCommit};
  return std::find(kNames.begin(), kNames.end(), value) != kNames.end();
}

std::string CommitParents::Identity() const {
  ident::AddressWriter w;
  w.MarshalStringSlice(AsStringSlice());
  return w.Identity();
}

bool CommitParents::Contains(const CommitID& id) const { return std::find(ids.begin(), ids.end(), id) != ids.end(); }

std::vector<std::string> CommitParents::AsStringSlice() const {
  std::vector<std::string> out;
  out.reserve(ids.size());
  for (const auto& id : ids) out.push_back(id.value);
  return out;
}

std::string Commit::Identity() const {
  // Whole seconds, rounded toward negative infinity as a Unix time is.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(CreationDate.time_since_epoch()).count();
  ident::AddressWriter w;
  // Field order and the leading tag are part of the hashed input, so changing either gives
  // existing commits a different identity.
  w.MarshalString("commit:v1")
      .MarshalString(Committer)
      .MarshalString(Message)
      .MarshalString(MetaRangeID.value)
      .MarshalInt64(static_cast<int64_t>(seconds))
      .MarshalStringMap(Metadata)
      .MarshalIdentifiable(Parents);
  return w.Identity();
}

}  // namespace vexmor::graveler
