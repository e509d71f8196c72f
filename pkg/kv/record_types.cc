/*
 * Holds the rows in one sorted vector without duplicate pattern pairs. The free functions forward
 * to a single process-wide registry, and the Must variants turn a registration error into the end
 * of the process.
 */
#include "pkg/kv/record_types.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <tuple>

#include "pkg/kv/store.h"

namespace vexmor::kv {

Error RecordTypeRegistry::RegisterType(std::string_view partition_pattern, std::string_view path_pattern,
                                       const google::protobuf::Message* message_type) {
  // Checked before the insert, so a refused row leaves the vector untouched.
  for (const auto& r : records_) {
    if (r.partition_pattern == partition_pattern && r.path_pattern == path_pattern) return ErrPatternAlreadyRegistered;
  }
  // The patterns are copied but the message is kept as a bare pointer, so it must outlive the
  // registry.
  records_.push_back({std::string(partition_pattern), std::string(path_pattern), message_type});
  // The swapped comparison (>) sorts descending: ("b","x"), ("a","z"), ("a","y"). Sorting may move
  // rows, so references to single records do not survive a registration.
  std::ranges::sort(records_, [](const MatchRecord& a, const MatchRecord& b) {
    return std::tie(a.partition_pattern, a.path_pattern) > std::tie(b.partition_pattern, b.path_pattern);
  });
  return {};
}

void RecordTypeRegistry::MustRegisterType(std::string_view partition_pattern, std::string_view path_pattern,
                                          const google::protobuf::Message* message_type) {
  if (Error err = RegisterType(partition_pattern, path_pattern, message_type)) {
    // A duplicate is a fault of the program's start-up, not a reaction to input.
    std::fprintf(stderr, "%s: partition '%.*s', path '%.*s'\n", err.Message().c_str(),
                 static_cast<int>(partition_pattern.size()), partition_pattern.data(),
                 static_cast<int>(path_pattern.size()), path_pattern.data());
    std::fflush(stderr);
    // Skips exit handlers and static destructors.
    std::_Exit(1);
  }
}

RecordTypeRegistry& DefaultRecordTypes() {
  // Built on first use, so initialisers of other files may register in any order; never deleted,
  // so it stays usable during exit.
  static auto* registry = new RecordTypeRegistry;
  return *registry;
}

Error RegisterType(std::string_view partition_pattern, std::string_view path_pattern,
                   const google::protobuf::Message* message_type) {
  return DefaultRecordTypes().RegisterType(partition_pattern, path_pattern, message_type);
}

void MustRegisterType(std::string_view partition_pattern, std::string_view path_pattern,
                      const google::protobuf::Message* message_type) {
  DefaultRecordTypes().MustRegisterType(partition_pattern, path_pattern, message_type);
}

}  // namespace vexmor::kv
