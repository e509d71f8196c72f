#pragma once
// Resumable listing of stored objects.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "pkg/block/url.h"
#include "platform/context/context.h"

namespace vexmor::block {

using Time = std::chrono::system_clock::time_point;

struct WalkerOptions {
  URL StorageURI;  // the place to list
  bool SkipOutOfOrder = false;
};

struct WalkOptions {
  std::string After;              // hand out only entries whose key sorts after this one
  std::string ContinuationToken;  // opaque, from a previous walk's Mark
};

struct Mark {
  std::string ContinuationToken;
  std::string LastKey;  // key of the last entry handed out
  bool HasMore = false;

  bool operator==(const Mark&) const = default;
};

struct ObjectStoreEntry {
  std::string FullKey;
  std::string RelativeKey;
  std::string Address;
  std::string ETag;
  Time Mtime{};
  int64_t Size = 0;
  std::map<std::string, std::string> Metadata;

  // "ObjectStoreEntry: {Address:..., RelativeKey:..., ETag:..., Size:..., Mtime:...}"
  std::string String() const;
  bool operator==(const ObjectStoreEntry&) const = default;
};

// JSON form: "full_key", "relative_key", "address", "etag" when not empty, "mtime" (RFC 3339 with
// up to nanoseconds) and "size" always (key order kept, hence the ordered form), "metadata" when not empty; in that
// order.
void to_json(nlohmann::ordered_json& j, const ObjectStoreEntry& e);
void from_json(const nlohmann::json& j, ObjectStoreEntry& e);

// RFC 3339 text of an instant in UTC with the fraction's trailing zeros dropped, and its parser
// (which accepts any zone offset).
std::string FormatRFC3339Nano(Time t);
Result<Time> ParseRFC3339(std::string_view text);

// Lists objects in ascending key order. One caller at a time.
class Walker {
 public:
  using Callback = std::function<Error(const ObjectStoreEntry&)>;
  virtual ~Walker() = default;

  // Entries the walk passed over.
  virtual std::vector<ObjectStoreEntry> GetSkippedEntries() const = 0;
  // The current mark. After an interrupted walk it holds what a later walk needs to continue:
  // pass its LastKey as After and its ContinuationToken as the token.
  virtual Mark Marker() const = 0;
  // Hands entries to fn in ascending key order. An fn error ends the walk and is returned.
  virtual Error Walk(const Context& ctx, const URL& storage_uri, const WalkOptions& options, const Callback& fn) = 0;
};

using WalkerPtr = std::unique_ptr<Walker>;

}  // namespace vexmor::block
