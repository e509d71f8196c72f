#pragma once
// The versioning engine's value types: ids, record keys and values, commits with their content
// identity, repositories, hook records and event names, and the package's error values.

#include <chrono>
#include <compare>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/ident/ident.h"
#include "platform/errors/errors.h"

namespace vexmor::graveler {

// A text naming one kind of thing; the tag keeps the kinds apart.
template <typename Tag>
struct Name {
  std::string value;

  Name() = default;
  Name(std::string v) : value(std::move(v)) {}  // NOLINT: ids are written as texts everywhere
  Name(const char* v) : value(v) {}             // NOLINT
  const std::string& String() const { return value; }
  friend auto operator<=>(const Name&, const Name&) = default;
  friend bool operator==(const Name&, const Name&) = default;
};

using RepositoryID = Name<struct RepositoryIDTag>;
using StorageID = Name<struct StorageIDTag>;
using StorageNamespace = Name<struct StorageNamespaceTag>;
using TagID = Name<struct TagIDTag>;
using MetaRangeID = Name<struct MetaRangeIDTag>;
// A reference to a commit: a branch id, a commit id, a tag and the like.
using Ref = Name<struct RefTag>;

struct BranchID : Name<struct BranchIDTag> {
  using Name::Name;
  graveler::Ref Ref() const { return graveler::Ref(value); }
};

struct CommitID : Name<struct CommitIDTag> {
  using Name::Name;
  graveler::Ref Ref() const { return graveler::Ref(value); }
};

// A hook event name; IsValid holds for the seventeen names hooks run on.
struct EventType : Name<struct EventTypeTag> {
  using Name::Name;
  bool IsValid() const;
};

inline constexpr std::string_view EventTypePreCommit = "pre-commit";
inline constexpr std::string_view EventTypePostCommit = "post-commit";
inline constexpr std::string_view EventTypePreMerge = "pre-merge";
inline constexpr std::string_view EventTypePostMerge = "post-merge";
inline constexpr std::string_view EventTypePreRevert = "pre-revert";
inline constexpr std::string_view EventTypePostRevert = "post-revert";
inline constexpr std::string_view EventTypePreCherryPick = "pre-cherry-pick";
inline constexpr std::string_view EventTypePostCherryPick = "post-cherry-pick";
inline constexpr std::string_view EventTypePreCreateBranch = "pre-create-branch";
inline constexpr std::string_view EventTypePostCreateBranch = "post-create-branch";
inline constexpr std::string_view EventTypePreDeleteBranch = "pre-delete-branch";
inline constexpr std::string_view EventTypePostDeleteBranch = "post-delete-branch";
inline constexpr std::string_view EventTypePreCreateTag = "pre-create-tag";
inline constexpr std::string_view EventTypePostCreateTag = "post-create-tag";
inline constexpr std::string_view EventTypePreDeleteTag = "pre-delete-tag";
inline constexpr std::string_view EventTypePostDeleteTag = "post-delete-tag";
inline constexpr std::string_view EventTypePrepareCommit = "prepare-commit";

// The user key of a record. It owns its bytes: a copy is independent of the original.
using Key = std::string;

// A decoded record value: the identity of what the record names and its data.
struct Value {
  std::string Identity;
  std::string Data;
  friend bool operator==(const Value&, const Value&) = default;
};

using Metadata = std::map<std::string, std::string>;

using CommitVersion = int32_t;
using CommitGeneration = int32_t;

// The parents of a commit, in order.
struct CommitParents final : ident::Identifiable {
  std::vector<CommitID> ids;

  CommitParents() = default;
  CommitParents(std::vector<CommitID> v) : ids(std::move(v)) {}  // NOLINT
  // SHA-256 of the ids as an encoded string list, in order.
  std::string Identity() const override;
  bool Contains(const CommitID& id) const;
  std::vector<std::string> AsStringSlice() const;
  friend bool operator==(const CommitParents& a, const CommitParents& b) { return a.ids == b.ids; }
};

struct Commit {
  CommitVersion Version = 0;
  std::string Committer;
  std::string Message;
  graveler::MetaRangeID MetaRangeID;
  std::chrono::system_clock::time_point CreationDate{};
  CommitParents Parents;
  graveler::Metadata Metadata;
  CommitGeneration Generation = 0;

  // SHA-256 of the committer, message, metarange, creation time in whole seconds, metadata and the
  // parents' identity; the version, the generation and the fraction of a second do not enter it.
  std::string Identity() const;
};

// Numbers as in the stored records' enumerations.
enum class RepositoryState : int32_t { kActive = 0, kInDeletion = 1 };
enum class RepositoryType : int32_t { kData = 0, kDataset = 1 };

struct Repository {
  graveler::StorageID StorageID;
  graveler::StorageNamespace StorageNamespace;
  std::chrono::system_clock::time_point CreationDate{};
  BranchID DefaultBranchID;
  RepositoryState State = RepositoryState::kActive;
  std::string InstanceUID;
  bool ReadOnly = false;
  RepositoryType Type = RepositoryType::kData;
};

struct RepositoryRecord {
  graveler::RepositoryID RepositoryID;
  const graveler::Repository* Repository = nullptr;
};

// What a hook run is given.
struct HookRecord {
  std::string RunID;
  graveler::EventType EventType;
  const graveler::RepositoryRecord* Repository = nullptr;
  Ref SourceRef;
  graveler::BranchID BranchID;
  graveler::Commit Commit;
  graveler::CommitID CommitID;
  std::string PreRunID;
  graveler::TagID TagID;
  Ref MergeSource;
};

// Error values, tested by identity with errors::Is through any wrapping. A message-carrying value
// shows its own text alone and wraps its parent; a formatted one shows "<prefix><parent's text>".
namespace detail {
// format holds one "%w", replaced by parent's text; parent is wrapped.
Error Formatted(std::string_view format, const Error& parent);
}  // namespace detail

// Roots.
inline const Error ErrGravelerBase = errors::New("");
inline const Error ErrPreconditionFailed = errors::New("precondition failed");
inline const Error ErrProtectedBranch = errors::New("protected branch");
inline const Error ErrGravelerValidation = errors::New("validation error");

// Message-carrying values.
inline const Error ErrGravelerNotFound = errors::WithCauses("not found", {ErrGravelerBase});
inline const Error ErrNotUnique = errors::WithCauses("not unique", {ErrGravelerBase});
inline const Error ErrCannotWriteProtectedBranch =
    errors::WithCauses("cannot write to protected branch", {ErrProtectedBranch});
inline const Error ErrCannotCommitProtectedBranch =
    errors::WithCauses("cannot commit to protected branch", {ErrProtectedBranch});
inline const Error ErrInvalidMergeStrategy = errors::WithCauses("invalid merge strategy", {ErrGravelerBase});
inline const Error ErrNoChanges = errors::WithCauses("no changes", {ErrGravelerBase});
inline const Error ErrConflictFound = errors::WithCauses("conflict found", {ErrGravelerBase});
inline const Error ErrUncommittedChanges = errors::WithCauses("uncommitted changes (dirty branch)", {ErrGravelerBase});
inline const Error ErrRevertParentNumberRequired =
    errors::WithCauses("must specify 1-based parent number for reverting merge commit", {ErrGravelerBase});
inline const Error ErrCherryPickParentNumberRequired =
    errors::WithCauses("must specify 1-based parent number for cherry-picking merge commit", {ErrGravelerBase});
inline const Error ErrStagingReferenceNotCommit =
    errors::WithCauses("reference to staging area with $ is not a commit", {ErrGravelerBase});
inline const Error ErrCannotDeleteDefaultBranch =
    errors::WithCauses("cannot delete repository default branch", {ErrGravelerBase});
inline const Error ErrSourceMetaRangeOnDirtyBranch =
    errors::WithCauses("cannot use source MetaRange on a branch with uncommitted changes", {ErrGravelerBase});
inline const Error ErrImportError = errors::WithCauses("import error", {ErrGravelerBase});
inline const Error ErrReadOnlyRepository = errors::WithCauses("read-only repository", {ErrGravelerBase});

// Formatted values.
inline const Error ErrInvalidValue = detail::Formatted("invalid value: %w", ErrGravelerValidation);
inline const Error ErrTooManyMergeBaseCommits =
    detail::Formatted("only 2 commits allowed in FindMergeBase: %w", ErrInvalidValue);
inline const Error ErrInvalidRef = detail::Formatted("ref: %w", ErrInvalidValue);
inline const Error ErrInvalidCommitID = detail::Formatted("commit id: %w", ErrInvalidValue);
inline const Error ErrInvalidBranchID = detail::Formatted("branch id: %w", ErrInvalidValue);
inline const Error ErrInvalidTagID = detail::Formatted("tag id: %w", ErrInvalidValue);
inline const Error ErrInvalidType = detail::Formatted("invalid type: %w", ErrGravelerValidation);
inline const Error ErrInvalidStorageID = detail::Formatted("storage id: %w", ErrInvalidValue);
inline const Error ErrInvalidRepositoryID = detail::Formatted("repository id: %w", ErrInvalidValue);
inline const Error ErrRequiredValue = detail::Formatted("required value: %w", ErrGravelerValidation);
inline const Error ErrCommitNotFound = detail::Formatted("commit %w", ErrGravelerNotFound);
inline const Error ErrCreateBranchNoCommit = errors::New("can't create a branch without commit");
inline const Error ErrRepositoryNotFound = detail::Formatted("repository %w", ErrGravelerNotFound);
inline const Error ErrBranchNotFound = detail::Formatted("branch %w", ErrGravelerNotFound);
inline const Error ErrSameBranch = detail::Formatted("same branch %w", ErrGravelerValidation);
inline const Error ErrTagNotFound = detail::Formatted("tag %w", ErrGravelerNotFound);
inline const Error ErrBranchExists = detail::Formatted("branch already exists: %w", ErrNotUnique);
inline const Error ErrTagExists = detail::Formatted("tag already exists: %w", ErrNotUnique);
inline const Error ErrCommitExists = detail::Formatted("commit already exists: %w", ErrNotUnique);
inline const Error ErrBranchModified = detail::Formatted("branch modified: %w", ErrPreconditionFailed);
inline const Error ErrPullRequestNotFound = detail::Formatted("pull request %w", ErrGravelerNotFound);
inline const Error ErrPullRequestExists = detail::Formatted("pull request already exists: %w", ErrNotUnique);
inline const Error ErrPullRequestCommentNotFound = detail::Formatted("pull request comment %w", ErrGravelerNotFound);
inline const Error ErrPullRequestCommentExists =
    detail::Formatted("pull request comment already exists: %w", ErrNotUnique);
inline const Error ErrCommentReplyNotTopLevel =
    detail::Formatted("pull request comment reply must target a top-level comment: %w", ErrInvalidValue);
inline const Error ErrCommentDeleted = detail::Formatted("pull request comment deleted: %w", ErrInvalidValue);
inline const Error ErrResolveNonTopLevelComment =
    detail::Formatted("only top-level pull request comments can be resolved: %w", ErrInvalidValue);
inline const Error ErrCommentBodyTooLong = detail::Formatted("pull request comment body too long: %w", ErrInvalidValue);
inline const Error ErrInvalidPullRequestStatus =
    detail::Formatted("invalid pull request status: %w", ErrGravelerValidation);
inline const Error ErrInvalidPullRequestID = detail::Formatted("pull request id: %w", ErrInvalidValue);
inline const Error ErrInvalidPullRequestCommentID = detail::Formatted("pull request comment id: %w", ErrInvalidValue);
inline const Error ErrCannotClone = detail::Formatted("cannot clone: %w", ErrGravelerValidation);

}  // namespace vexmor::graveler
