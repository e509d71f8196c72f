/*
 * Checks the stored form of the package's protobuf records and what the package registers at
 * start-up. Wire bytes are compared literally and field numbers are read from the generated
 * descriptors, so a renumbered field is caught although the code would still compile. Registration
 * is tested on registries local to each test, which keeps the deliberate duplicates apart.
 */
#include "pkg/graveler/records.h"

#include <gtest/gtest.h>

#include "pkg/graveler/graveler.pb.h"
#include "pkg/kv/record_types.h"
#include "platform/metrics/metrics.h"

namespace vexmor::graveler {
namespace {

namespace pb = io::quintaris::vexmor::graveler;

// Explicit presence tells an empty string from an unset one. The tag byte 0x4a is 74 = 9 * 8 + 2,
// field 9 with wire type 2 for length-delimited data, and the zero length is still written. An
// unset field writes nothing at all.
TEST(GravelerRecordsTest, ExplicitPresenceSurvivesTheWire) {
  pb::PullRequestData set;
  set.set_commit_id("");
  const std::string bytes = set.SerializeAsString();
  EXPECT_EQ(bytes, std::string("\x4a\x00", 2));  // field 9, length 0
  pb::PullRequestData back;
  ASSERT_TRUE(back.ParseFromString(bytes));
  EXPECT_TRUE(back.has_commit_id());
  EXPECT_EQ(pb::PullRequestData().SerializeAsString(), "");
  EXPECT_FALSE(pb::PullRequestData().has_closed_at());
  EXPECT_FALSE(pb::PullRequestCommentData().has_parent_id());
}

// The tag byte 0x28 is 40 = 5 * 8 + 0, field 5 as a varint, and the value 7 after it has no name
// in the enumeration. Reading a record and writing it back must not lose such a value.
TEST(GravelerRecordsTest, UnknownEnumNumbersAreKept) {
  pb::RepositoryData r;
  ASSERT_TRUE(r.ParseFromString(std::string("\x28\x07", 2)));  // state = 7
  EXPECT_EQ(static_cast<int>(r.state()), 7);
  EXPECT_EQ(RepositoryStateText(r.state()), "7");
  EXPECT_EQ(r.SerializeAsString(), std::string("\x28\x07", 2));
  EXPECT_EQ(RepositoryStateText(1), "IN_DELETION");
  EXPECT_EQ(RepositoryTypeText(1), "DATASET");
  EXPECT_EQ(BranchProtectionBlockedActionText(1), "COMMIT");
  EXPECT_EQ(PullRequestStatusText(2), "MERGED");
  EXPECT_EQ(PullRequestStatusText(3), "3");
}

// The wire numbers of every field, read from the generated descriptors.
TEST(GravelerRecordsTest, FieldNumbers) {
  struct Case {
    const google::protobuf::Descriptor* d;
    std::vector<std::string> fields;  // field i+1, empty for a gap
  };
  const std::vector<Case> cases = {
      {pb::RepositoryData::descriptor(),
       {"id", "storage_namespace", "default_branch_id", "creation_date", "state", "instance_uid", "read_only",
        "storage_id", "type"}},
      {pb::BranchData::descriptor(),
       {"id", "commit_id", "staging_token", "sealed_tokens", "hidden", "creation_date", "update_date"}},
      {pb::TagData::descriptor(), {"id", "commit_id"}},
      {pb::CommitData::descriptor(),
       {"id", "committer", "message", "creation_date", "meta_range_id", "metadata", "parents", "version",
        "generation"}},
      {pb::GarbageCollectionRules::descriptor(), {"default_retention_days", "branch_retention_days"}},
      {pb::BranchProtectionBlockedActions::descriptor(), {"value"}},
      {pb::BranchProtectionRules::descriptor(), {"branch_pattern_to_blocked_actions"}},
      {pb::PullRequestSettings::descriptor(), {"delete_source_branch_on_merge"}},
      {pb::StagedEntryData::descriptor(), {"key", "identity", "data"}},
      {pb::LinkAddressData::descriptor(), {"address"}},
      {pb::ImportStatusData::descriptor(),
       {"id", "completed", "updated_at", "progress", "metarange_id", "commit", "error"}},
      {pb::RepoMetadata::descriptor(), {"metadata"}},
      {pb::PullRequestData::descriptor(),
       {"id", "status", "created_at", "title", "author", "description", "source_branch", "destination_branch",
        "commit_id", "closed_at"}},
      {pb::PullRequestCommentData::descriptor(),
       {"id", "author_id", "author", "parent_id", "body", "created_at", "updated_at", "deleted", "resolved_by_id",
        "resolved_by"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.d->file()->package(), "io.quintaris.vexmor.graveler");
    // The count must match before the names are compared. Together with a successful lookup of
    // each number from 1 to the list's size, it proves that the message has no further fields.
    ASSERT_EQ(c.d->field_count(), static_cast<int>(c.fields.size())) << c.d->name();
    for (size_t i = 0; i < c.fields.size(); ++i) {
      const auto* f = c.d->FindFieldByNumber(static_cast<int>(i + 1));
      ASSERT_NE(f, nullptr) << c.d->name() << " " << i + 1;
      EXPECT_EQ(f->name(), c.fields[i]) << c.d->name();
    }
  }
  // Packed values share one tag and length instead of carrying a tag each, so this setting decides
  // the stored bytes.
  EXPECT_TRUE(pb::BranchProtectionBlockedActions::descriptor()->field(0)->is_packed());
}

TEST(GravelerRecordsTest, RegistersItsPatternsOnce) {
  kv::RecordTypeRegistry registry;
  RegisterRecordTypes(registry);
  std::vector<std::string> got;
  for (const auto& r : registry.Records()) {
    got.push_back(r.partition_pattern + " " + r.path_pattern + " " +
                  (r.message_type ? r.message_type->GetDescriptor()->name() : ""));
  }
  // Records() does not list the patterns in the order they were registered: tags comes before
  // branches here, and the pattern with two wildcards comes last.
  const std::vector<std::string> want = {"graveler repos RepositoryData", "* tags TagData", "* commits CommitData",
                                         "* branches BranchData", "* * StagedEntryData"};
  EXPECT_EQ(got, want);
  // The second registration runs in a child process and stops at the first pattern
  // RegisterRecordTypes passes, which is why the message names 'repos'.
  EXPECT_DEATH(RegisterRecordTypes(registry), "pattern already registered: partition 'graveler', path 'repos'");
}

TEST(GravelerRecordsTest, RetriesCounter) {
  metrics::Registry registry;
  // An Error is true when it holds a failure, so the first registration must succeed.
  ASSERT_FALSE(RegisterMetrics(registry));
  EXPECT_TRUE(RegisterMetrics(registry));  // a second registration of the name is refused
}

}  // namespace
}  // namespace vexmor::graveler
