/*
 * Ties the package's key patterns to their protobuf messages, exposes one retries counter, and
 * turns stored enumeration numbers into text. The four text functions share EnumText and differ
 * only in the enumeration descriptor they pass.
 */
#include "pkg/graveler/records.h"

#include <google/protobuf/descriptor.h>

#include "pkg/graveler/graveler.pb.h"
#include "pkg/kv/record_types.h"
#include "platform/metrics/metrics.h"

namespace vexmor::graveler {
namespace {

namespace pb = io::quintaris::vexmor::graveler;

// A stored number may have no name in the enumeration, and the lookup then returns null; the
// digits keep such a value readable instead of failing.
std::string EnumText(const google::protobuf::EnumDescriptor* d, int value) {
  const auto* v = d->FindValueByNumber(value);
  return v != nullptr ? v->name() : std::to_string(value);
}

}  // namespace

void RegisterRecordTypes(kv::RecordTypeRegistry& registry) {
  registry.MustRegisterType("graveler", "repos", &pb::RepositoryData::default_instance());
  registry.MustRegisterType("*", "branches", &pb::BranchData::default_instance());
  registry.MustRegisterType("*", "commits", &pb::CommitData::default_instance());
  registry.MustRegisterType("*", "tags", &pb::TagData::default_instance());
  registry.MustRegisterType("*", "*", &pb::StagedEntryData::default_instance());
}

const std::shared_ptr<metrics::CounterVec>& KVRetries() {
  // The function-local static is built once, on first use, so RegisterMetrics and code that counts
  // retries get the same counter.
  static const auto v = metrics::NewCounterVec(
      {.name = "graveler_kv_retries", .help = "Number of retries performed by Graveler to update value."},
      {"operation"});
  return v;
}

Error RegisterMetrics(metrics::Registry& registry) { return registry.Register(KVRetries()); }

std::string RepositoryStateText(int value) { return EnumText(pb::RepositoryState_descriptor(), value); }
std::string RepositoryTypeText(int value) { return EnumText(pb::RepositoryType_descriptor(), value); }
std::string BranchProtectionBlockedActionText(int value) {
  return EnumText(pb::BranchProtectionBlockedAction_descriptor(), value);
}
std::string PullRequestStatusText(int value) { return EnumText(pb::PullRequestStatus_descriptor(), value); }

}  // namespace vexmor::graveler
