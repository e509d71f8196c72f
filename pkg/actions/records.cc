/*
 * Ties the key patterns of hook runs, tasks and their two indexes to the protobuf messages stored
 * under them.
 */
#include "pkg/actions/records.h"

#include "pkg/actions/actions.pb.h"
#include "pkg/kv/record_types.h"
#include "pkg/kv/secondary_index.pb.h"

namespace vexmor::actions {

void RegisterRecordTypes(kv::RecordTypeRegistry& registry) {
  namespace pb = io::quintaris::vexmor::actions;
  // The default instances live in the generated code for the whole process, so handing out their
  // addresses is fine.
  registry.MustRegisterType("*", "repos/*/tasks", &pb::TaskResultData::default_instance());
  registry.MustRegisterType("*", "repos/*/runs", &pb::RunResultData::default_instance());
  registry.MustRegisterType("*", "repos/*/branches", &io::quintaris::vexmor::kv::SecondaryIndex::default_instance());
  registry.MustRegisterType("*", "repos/*/commits", &io::quintaris::vexmor::kv::SecondaryIndex::default_instance());
}

}  // namespace vexmor::actions
