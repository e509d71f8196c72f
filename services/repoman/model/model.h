#pragma once
// The mirror registry as its callers see it.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

namespace vexmor::repoman::model {

// "Initial", "Created", "Failed" or "Deleted"; the registry stores whatever text it is given.
using MirrorStatus = std::string;

inline const MirrorStatus MirrorStatusInitial = "Initial";
inline const MirrorStatus MirrorStatusCreated = "Created";
inline const MirrorStatus MirrorStatusFailed = "Failed";
inline const MirrorStatus MirrorStatusDeleted = "Deleted";

struct MirrorCreation {
  std::string Name;
  std::string StorageNamespace;
  std::string DestinationRegion;
  std::string SourceRegion;
  std::string SourceRepository;
  std::chrono::system_clock::time_point CreationDate;
};

// Metadata keys that mark a repository as a mirror; "::vexmor::mirror::id" alone decides.
inline constexpr const char* kMirrorMarker = "::vexmor::mirror";
inline constexpr const char* kMirrorIDMarker = "::vexmor::mirror::id";
inline constexpr const char* kMirrorNameMarker = "::vexmor::mirror::name";
inline constexpr const char* kMirrorSourceRegionMarker = "::vexmor::mirror::source_region";
inline constexpr const char* kMirrorSourceRepositoryMarker = "::vexmor::mirror::source_repository";
inline constexpr const char* kMirrorStorageNamespaceMarker = "::vexmor::mirror::storage_namespace";

struct Mirror : MirrorCreation {
  std::string ID;
  MirrorStatus Status;

  // The six markers written into the metadata of the mirror repository.
  std::map<std::string, std::string> GetMetadata() const;
};

struct PaginationParams {
  std::string Prefix;
  std::string ContinuationToken;
  int64_t Amount = 0;
};

struct Paginator {
  int64_t Amount = 0;
  std::string NextPageToken;
};

}  // namespace vexmor::repoman::model
