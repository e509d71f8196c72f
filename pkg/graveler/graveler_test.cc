/*
 * Pins the texts and wrapping relations of the package's error values, the event names that count
 * as valid, and the commit fields that feed a commit's identity. The commit tests start from
 * Sample(), which builds an equal commit on each call, so a test can change one thing and compare
 * the new identity with the unchanged one. Identities of known inputs are also compared with fixed
 * hexadecimal digests, so a change in the encoding shows even where two fresh identities would
 * still agree.
 */
#include "pkg/graveler/graveler.h"

#include <gtest/gtest.h>

#include "pkg/block/digest.h"

namespace vexmor::graveler {
namespace {

using namespace std::chrono_literals;

TEST(GravelerErrorsTest, TextsAndIdentities) {
  struct Case {
    const Error* err;
    std::string text;
    const Error* wraps;  // the value it wraps directly; null when none
  };
  // Text and wrapping are listed apart because one does not follow from the other. "commit not
  // found" wraps ErrGravelerNotFound without repeating its text, while "branch already exists: not
  // unique" ends with the text of ErrNotUnique. ErrGravelerBase has an empty text, so wrapping it
  // adds nothing visible.
  const std::vector<Case> cases = {
      {&ErrGravelerBase, "", nullptr},
      {&ErrPreconditionFailed, "precondition failed", nullptr},
      {&ErrProtectedBranch, "protected branch", nullptr},
      {&ErrGravelerValidation, "validation error", nullptr},
      {&ErrGravelerNotFound, "not found", &ErrGravelerBase},
      {&ErrNotUnique, "not unique", &ErrGravelerBase},
      {&ErrCannotWriteProtectedBranch, "cannot write to protected branch", &ErrProtectedBranch},
      {&ErrCannotCommitProtectedBranch, "cannot commit to protected branch", &ErrProtectedBranch},
      {&ErrInvalidMergeStrategy, "invalid merge strategy", &ErrGravelerBase},
      {&ErrNoChanges, "no changes", &ErrGravelerBase},
      {&ErrConflictFound, "conflict found", &ErrGravelerBase},
      {&ErrUncommittedChanges, "uncommitted changes (dirty branch)", &ErrGravelerBase},
      {&ErrRevertParentNumberRequired, "must specify 1-based parent number for reverting merge commit",
       &ErrGravelerBase},
      {&ErrCherryPickParentNumberRequired, "must specify 1-based parent number for cherry-picking merge commit",
       &ErrGravelerBase},
      {&ErrStagingReferenceNotCommit, "reference to staging area with $ is not a commit", &ErrGravelerBase},
      {&ErrCannotDeleteDefaultBranch, "cannot delete repository default branch", &ErrGravelerBase},
      {&ErrSourceMetaRangeOnDirtyBranch, "cannot use source MetaRange on a branch with uncommitted changes",
       &ErrGravelerBase},
      {&ErrImportError, "import error", &ErrGravelerBase},
      {&ErrReadOnlyRepository, "read-only repository", &ErrGravelerBase},
      {&ErrInvalidValue, "invalid value: validation error", &ErrGravelerValidation},
      {&ErrTooManyMergeBaseCommits, "only 2 commits allowed in FindMergeBase: invalid value: validation error",
       &ErrInvalidValue},
      {&ErrInvalidRef, "ref: invalid value: validation error", &ErrInvalidValue},
      {&ErrInvalidCommitID, "commit id: invalid value: validation error", &ErrInvalidValue},
      {&ErrInvalidBranchID, "branch id: invalid value: validation error", &ErrInvalidValue},
      {&ErrInvalidTagID, "tag id: invalid value: validation error", &ErrInvalidValue},
      {&ErrInvalidType, "invalid type: validation error", &ErrGravelerValidation},
      {&ErrInvalidStorageID, "storage id: invalid value: validation error", &ErrInvalidValue},
      {&ErrInvalidRepositoryID, "repository id: invalid value: validation error", &ErrInvalidValue},
      {&ErrRequiredValue, "required value: validation error", &ErrGravelerValidation},
      {&ErrCommitNotFound, "commit not found", &ErrGravelerNotFound},
      {&ErrCreateBranchNoCommit, "can't create a branch without commit", nullptr},
      {&ErrRepositoryNotFound, "repository not found", &ErrGravelerNotFound},
      {&ErrBranchNotFound, "branch not found", &ErrGravelerNotFound},
      {&ErrSameBranch, "same branch validation error", &ErrGravelerValidation},
      {&ErrTagNotFound, "tag not found", &ErrGravelerNotFound},
      {&ErrBranchExists, "branch already exists: not unique", &ErrNotUnique},
      {&ErrTagExists, "tag already exists: not unique", &ErrNotUnique},
      {&ErrCommitExists, "commit already exists: not unique", &ErrNotUnique},
      {&ErrBranchModified, "branch modified: precondition failed", &ErrPreconditionFailed},
      {&ErrPullRequestNotFound, "pull request not found", &ErrGravelerNotFound},
      {&ErrPullRequestExists, "pull request already exists: not unique", &ErrNotUnique},
      {&ErrPullRequestCommentNotFound, "pull request comment not found", &ErrGravelerNotFound},
      {&ErrPullRequestCommentExists, "pull request comment already exists: not unique", &ErrNotUnique},
      {&ErrCommentReplyNotTopLevel,
       "pull request comment reply must target a top-level comment: invalid value: validation error", &ErrInvalidValue},
      {&ErrCommentDeleted, "pull request comment deleted: invalid value: validation error", &ErrInvalidValue},
      {&ErrResolveNonTopLevelComment,
       "only top-level pull request comments can be resolved: invalid value: validation error", &ErrInvalidValue},
      {&ErrCommentBodyTooLong, "pull request comment body too long: invalid value: validation error", &ErrInvalidValue},
      {&ErrInvalidPullRequestStatus, "invalid pull request status: validation error", &ErrGravelerValidation},
      {&ErrInvalidPullRequestID, "pull request id: invalid value: validation error", &ErrInvalidValue},
      {&ErrInvalidPullRequestCommentID, "pull request comment id: invalid value: validation error", &ErrInvalidValue},
      {&ErrCannotClone, "cannot clone: validation error", &ErrGravelerValidation},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err->Message(), c.text);
    // Is follows the wrapping chain from its first argument towards the root, so the child must
    // match its parent and the parent must not match the child. Rows without a parent have just
    // their text checked.
    if (c.wraps != nullptr) {
      EXPECT_TRUE(errors::Is(*c.err, *c.wraps)) << c.text;
      EXPECT_FALSE(errors::Is(*c.wraps, *c.err)) << c.text;
    }
  }
  // This match needs two links: ErrBranchNotFound reaches ErrGravelerBase through
  // ErrGravelerNotFound.
  EXPECT_TRUE(errors::Is(ErrBranchNotFound, ErrGravelerBase));
  EXPECT_TRUE(errors::Is(ErrInvalidRef, ErrGravelerValidation));
  EXPECT_TRUE(errors::Is(errors::Wrap(ErrCommentDeleted, "reply"), ErrGravelerValidation));
  // A shared parent does not make siblings match: both values wrap ErrGravelerNotFound, yet
  // neither is in the other's chain.
  EXPECT_FALSE(errors::Is(ErrBranchNotFound, ErrTagNotFound));
  EXPECT_FALSE(errors::Is(ErrInvalidValue, ErrRequiredValue));
  EXPECT_FALSE(errors::Is(ErrGravelerNotFound, ErrNotUnique));
}

TEST(GravelerEventTypeTest, IsValid) {
  for (const char* name :
       {"pre-commit", "post-commit", "pre-merge", "post-merge", "pre-revert", "post-revert", "pre-cherry-pick",
        "post-cherry-pick", "pre-create-branch", "post-create-branch", "pre-delete-branch", "post-delete-branch",
        "pre-create-tag", "post-create-tag", "pre-delete-tag", "post-delete-tag", "prepare-commit"}) {
    EXPECT_TRUE(EventType(name).IsValid()) << name;
  }
  // Near misses of valid names. Matching is exact, so a capital, an underscore or a trailing space
  // is enough to fail, and "prepare-commit" has no "post-" form.
  for (const char* name : {"Pre-Commit", "pre_commit", "", "post-prepare-commit", "pre-commit "}) {
    EXPECT_FALSE(EventType(name).IsValid()) << name;
  }
}

// Returns the same commit on each call, with two parents that a test can swap and metadata entered
// with "b" before "a".
Commit Sample() {
  Commit c;
  c.Committer = "alice";
  c.Message = "msg";
  c.MetaRangeID = "mr1";
  // The half second leaves room to add 400 ms and stay within second 1700000000, since 500 + 400
  // is below 1000.
  c.CreationDate = std::chrono::system_clock::time_point(1700000000s + 500ms);
  c.Metadata = {{"b", "2"}, {"a", "1"}};
  c.Parents = std::vector<CommitID>{"p1", "p2"};
  c.Version = 1;
  c.Generation = 7;
  return c;
}

TEST(GravelerCommitTest, IdentityOfKnownCommits) {
  EXPECT_EQ(block::HexEncode(Sample().Identity()), "ea91fbe8d0627c1a7503094309c63f14897766945f83f6810474e55a7218110f");
  Commit empty;
  // The time is -750 ms. Rounding towards zero would give second 0 and another digest, so the
  // expected value holds the rule that a time is rounded down.
  empty.CreationDate = std::chrono::system_clock::time_point(-1s + 250ms);  // before 1970: second -1
  EXPECT_EQ(block::HexEncode(empty.Identity()), "39870cfcd8b3911534e66ddddd5ac8774606d797c37d9de6564124c00afe4641");
  EXPECT_EQ(block::HexEncode(CommitParents().Identity()),
            "c05d0ae027f29a4a5776bafad29a3b776473f1da64ad40219803783b75286a6d");
}

TEST(GravelerCommitTest, WhatEntersTheIdentity) {
  const std::string id = Sample().Identity();
  Commit c = Sample();
  // Version, generation and the fraction of a second stay outside the identity, so changing all
  // three at once must leave the digest as it was.
  c.Version = 2;
  c.Generation = 1;
  c.CreationDate += 400ms;
  EXPECT_EQ(c.Identity(), id);
  c = Sample();
  // Parent order is part of the identity: p2, p1 makes another commit than p1, p2.
  std::swap(c.Parents.ids[0], c.Parents.ids[1]);
  EXPECT_NE(c.Identity(), id);
  c = Sample();
  // The same two entries go in with "a" first, the reverse of Sample(). The equal identity shows
  // that insertion order does not count, while the changed value further down must show.
  c.Metadata.clear();
  c.Metadata["a"] = "1";
  c.Metadata["b"] = "2";
  EXPECT_EQ(c.Identity(), id);
  c.Metadata["a"] = "x";
  EXPECT_NE(c.Identity(), id);
  c = Sample();
  // A whole second, unlike the 400 ms above, moves the time from second 1700000000 to 1700000001.
  c.CreationDate += 1s;
  EXPECT_NE(c.Identity(), id);
}

TEST(GravelerCommitTest, Parents) {
  const CommitParents p = std::vector<CommitID>{"a", "b"};
  EXPECT_TRUE(p.Contains("b"));
  EXPECT_FALSE(p.Contains("B"));
  EXPECT_EQ(p.AsStringSlice(), (std::vector<std::string>{"a", "b"}));
  // Turning an ID into a Ref keeps its text unchanged, with no prefix for the kind of ID.
  EXPECT_EQ(BranchID("main").Ref(), Ref("main"));
  EXPECT_EQ(CommitID("c1").Ref().String(), "c1");
}

}  // namespace
}  // namespace vexmor::graveler
