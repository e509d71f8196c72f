/*
 * Pins the lease message's full name, its field numbers and names, and what its default instance
 * reads as.
 */
#include <gtest/gtest.h>

#include "pkg/distributed/lease.pb.h"

namespace vexmor::distributed {
namespace {

namespace pb = io::quintaris::vexmor::kv;

TEST(LeaseRecordTest, SchemaAndAbsentRecord) {
  const auto* d = pb::LeaseRecord::descriptor();
  EXPECT_EQ(d->full_name(), "io.quintaris.vexmor.kv.LeaseRecord");
  EXPECT_EQ(d->FindFieldByNumber(1)->json_name(), "holderId");
  EXPECT_EQ(d->FindFieldByNumber(2)->message_type()->full_name(), "google.protobuf.Timestamp");
  EXPECT_EQ(d->FindFieldByNumber(3)->name(), "comment");
  // With nothing set, the string fields read as empty, while the message field reports its absence
  // through has_expires.
  const pb::LeaseRecord& absent = pb::LeaseRecord::default_instance();
  EXPECT_EQ(absent.holder_id(), "");
  EXPECT_FALSE(absent.has_expires());
  EXPECT_EQ(absent.comment(), "");
}

}  // namespace
}  // namespace vexmor::distributed
