/*
 * Checks that a lifecycle policy message carries data of a field number missing from its schema
 * through a parse and a serialization, and that the lifecycle metrics register and render as text.
 */
#include <gtest/gtest.h>

#include "pkg/graveler/branch/lifecycle/lifecycle.pb.h"
#include "pkg/graveler/branch/lifecycle/metrics.h"

namespace vexmor::graveler::branch::lifecycle {
namespace {

namespace pb = io::quintaris::vexmor::graveler::branch::lifecycle;

TEST(LifecycleTest, ReservedFieldStaysUnknown) {
  // A tag byte is the field number times eight plus the wire type: 0x2a is 5 * 8 + 2,
  // length-delimited, and 0x20 is 4 * 8 + 0, a varint.
  pb::LifecyclePolicy p;
  // id = "x" (field 5), then field 4 as a varint 1: the retired "enabled".
  ASSERT_TRUE(p.ParseFromString(std::string("\x2a\x01x\x20\x01", 5)));
  EXPECT_EQ(p.id(), "x");
  EXPECT_EQ(p.GetDescriptor()->FindFieldByNumber(4), nullptr);
  EXPECT_EQ(p.GetDescriptor()->FindFieldByName("enabled"), nullptr);
  EXPECT_EQ(p.GetReflection()->GetUnknownFields(p).field_count(), 1);
  EXPECT_EQ(p.SerializeAsString(), std::string("\x2a\x01x\x20\x01", 5));
  EXPECT_EQ(pb::LifecyclePolicies().SerializeAsString(), "");
  EXPECT_EQ(p.GetDescriptor()->FindFieldByNumber(6)->json_name(), "maxInactivityTimeSeconds");
}

TEST(LifecycleTest, MetricsRegisterAndOnlyTheGaugeShows) {
  metrics::Registry registry;
  ASSERT_FALSE(RegisterMetrics(registry));
  auto text = registry.Text();
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("vexmor_branch_lifecycle_last_pass_duration_seconds 0"), std::string::npos) << *text;
  // The counter has labels, so it has no series to print until some label pair is used.
  EXPECT_EQ(text->find("vexmor_branch_lifecycle_operations_total"), std::string::npos) << *text;
}

}  // namespace
}  // namespace vexmor::graveler::branch::lifecycle
