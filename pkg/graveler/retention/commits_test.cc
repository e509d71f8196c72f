/*
 * Checks that the commit node message keeps its capitalised field names, both as declared and in
 * JSON, at numbers 1 to 3.
 */
#include <gtest/gtest.h>

#include "pkg/graveler/retention/commits.pb.h"

namespace vexmor::graveler::retention {
namespace {

namespace pb = io::quintaris::vexmor::graveler::retention;

TEST(CommitNodeTest, CamelCaseFieldsAreTheirOwnJSONNames) {
  const auto* d = pb::CommitNode::descriptor();
  EXPECT_EQ(d->full_name(), "io.quintaris.vexmor.graveler.retention.CommitNode");
  const std::vector<std::string> names = {"CreationUsecs", "MainParent", "MetaRangeID"};
  for (int i = 0; i < 3; ++i) {
    const auto* f = d->FindFieldByNumber(i + 1);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->name(), names[static_cast<size_t>(i)]);
    EXPECT_EQ(f->json_name(), names[static_cast<size_t>(i)]);
  }
  pb::CommitNode n;
  // A negative value must survive writing and parsing, so the field has to stay a signed type.
  n.set_creationusecs(-5);
  pb::CommitNode back;
  ASSERT_TRUE(back.ParseFromString(n.SerializeAsString()));
  EXPECT_EQ(back.creationusecs(), -5);
}

}  // namespace
}  // namespace vexmor::graveler::retention
