#pragma once
// The file levels of the presence chain: a metarange or range file is present when the file is in
// storage and every record it lists is present at the next level. The walk stops at the first
// element that is missing or fails, in the file's record order.

#include <functional>
#include <memory>
#include <string>

#include "pkg/graveler/graveler.h"
#include "pkg/graveler/sstable/range_manager.h"
#include "services/mirroring/storage/presence.h"

namespace vexmor::mirroring::storage {

// "range" or "metarange": the kind of file a level reads, for log lines.
using GravelerObjectType = std::string;

inline const Error ErrUnknownSerializedAddressType = errors::New("unknown serialized address type");

// What the next level is asked about for one record of a file, written into element: a walk reuses
// one element for all records, so that its strings keep their buffers.
using ToPathFn = std::function<Error(const std::string& storage_namespace, const graveler::Value& value,
                                     block::ObjectPointer& element)>;

class GravelerSSTablePresence final : public Presence {
 public:
  PresenceAnswer Has(const Context& ctx, const block::ObjectPointer& pointer) override;

  GravelerObjectType Type;
  std::shared_ptr<graveler::sstable::RangeManager> RangeManager;
  std::shared_ptr<storage::Presence> Presence;
  std::string RangePathPrefix;
  ToPathFn ToPath;
  bool EmptyIsPresent = false;
};

std::shared_ptr<GravelerSSTablePresence> NewGravelerRangePresence(std::shared_ptr<::vexmor::sstable::BlockCache> cache,
                                                                  std::shared_ptr<graveler::sstable::FS> fs,
                                                                  std::string prefix,
                                                                  std::shared_ptr<storage::Presence> next);
std::shared_ptr<GravelerSSTablePresence> NewGravelerMetaRangePresence(
    std::shared_ptr<::vexmor::sstable::BlockCache> cache, std::shared_ptr<graveler::sstable::FS> fs, std::string prefix,
    std::shared_ptr<storage::Presence> next);

// An object entry's address type as the identifier type of a storage pointer.
Result<block::IdentifierType> toIdentifierType(int address_type);

}  // namespace vexmor::mirroring::storage
