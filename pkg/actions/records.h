#pragma once
// The stored records of hook runs: their key patterns in the key-value store's type registry.

namespace vexmor::kv {
class RecordTypeRegistry;
}  // namespace vexmor::kv

namespace vexmor::actions {

// "repos/*/tasks" (TaskResultData), "repos/*/runs" (RunResultData), "repos/*/branches" and
// "repos/*/commits" (SecondaryIndex), each in any partition. Stops the process on a duplicate.
void RegisterRecordTypes(kv::RecordTypeRegistry& registry);

}  // namespace vexmor::actions
