/*
 * Guards what stored hook records depend on: the protobuf field numbers and JSON names, the key
 * patterns in the type registry, and the agreement between the tables of constructors and
 * validators.
 */
#include "pkg/actions/records.h"

#include <gtest/gtest.h>

#include "pkg/actions/actions.pb.h"
#include "pkg/actions/hook.h"
#include "pkg/kv/record_types.h"

namespace vexmor::actions {
namespace {

namespace pb = io::quintaris::vexmor::actions;

TEST(HookRecordsTest, WireForms) {
  pb::TaskResultData task;
  task.set_passed(true);
  // The first byte is the field number shifted left by three plus the wire type: 9 * 8 + 0 = 72 =
  // 0x48, followed by the value 1.
  EXPECT_EQ(task.SerializeAsString(), std::string("\x48\x01", 2)) << "passed is field 9";
  pb::RunResultData run;
  run.set_run_id("r");
  EXPECT_EQ(run.SerializeAsString(), std::string("\x0a\x01r", 3)) << "defaults are not written";
  run.set_passed(true);
  // The run record has passed at field 8, not 9: 8 * 8 = 64 = 0x40.
  EXPECT_EQ(run.SerializeAsString(), std::string("\x0a\x01r\x40\x01", 5));

  // A reader of "passed" at 7 or 8 does not see it; a reader at 9 does.
  pb::TaskResultData back;
  // 0x38 and 0x40 are varint tags for fields 7 and 8. Parsing succeeds, yet passed keeps its
  // default.
  ASSERT_TRUE(back.ParseFromString(std::string("\x38\x01\x40\x01", 4)));
  EXPECT_FALSE(back.passed());
  EXPECT_EQ(pb::TaskResultData::descriptor()->FindFieldByName("passed")->number(), 9);
  EXPECT_EQ(pb::TaskResultData::descriptor()->FindFieldByName("passed")->json_name(), "passed");
  EXPECT_EQ(pb::TaskResultData::descriptor()->FindFieldByName("hook_run_id")->json_name(), "hookRunId");
  EXPECT_EQ(pb::RunResultData::descriptor()->file()->package(), "io.quintaris.vexmor.actions");
}

TEST(HookRecordsTest, Registration) {
  kv::RecordTypeRegistry registry;
  RegisterRecordTypes(registry);
  std::vector<std::string> rows;
  for (const auto& r : registry.Records()) {
    rows.push_back(r.partition_pattern + " " + r.path_pattern + " " + std::string(r.message_type->GetTypeName()));
  }
  // Records() does not follow registration order: branches is registered before commits but comes
  // last here.
  EXPECT_EQ(rows, (std::vector<std::string>{
                      "* repos/*/tasks io.quintaris.vexmor.actions.TaskResultData",
                      "* repos/*/runs io.quintaris.vexmor.actions.RunResultData",
                      "* repos/*/commits io.quintaris.vexmor.kv.SecondaryIndex",
                      "* repos/*/branches io.quintaris.vexmor.kv.SecondaryIndex",
                  }));
  // The death test runs the statement in a child process, and its pattern is a regular expression,
  // hence the escaped asterisks. Tasks is named because it is registered first.
  EXPECT_DEATH(RegisterRecordTypes(registry), "pattern already registered: partition '\\*', path 'repos/\\*/tasks'");
}

TEST(HookRecordsTest, EveryKindHasAValidatorAndAConstructor) {
  for (const auto kind : {kHookTypeWebhook, kHookTypeAirflow, kHookTypeLua}) {
    EXPECT_TRUE(HookConstructors().contains(kind)) << kind;
    EXPECT_TRUE(PropertyValidators().contains(kind)) << kind;
  }
  // Together with the three lookups above, this rules out a constructor for a further kind.
  EXPECT_EQ(HookConstructors().size(), 3u);
}

}  // namespace
}  // namespace vexmor::actions
