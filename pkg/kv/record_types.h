#pragma once
// The record-type registry: which protocol-buffers message type is stored under which pair of
// partition and key-path patterns. The packages that own record types fill it while the program
// starts; patterns are kept as given and nothing here interprets them.

#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace vexmor::kv {

struct MatchRecord {
  std::string partition_pattern;
  std::string path_pattern;
  // The message type's default instance; null for keys registered without a record type.
  const google::protobuf::Message* message_type = nullptr;
};

// Written only while the program starts, before other threads run; it takes no lock.
class RecordTypeRegistry {
 public:
  // Adds a row. A row with the same partition and path patterns (compared byte by byte) fails
  // with ErrPatternAlreadyRegistered, bare, and changes nothing; rows sharing one pattern only do
  // not conflict.
  Error RegisterType(std::string_view partition_pattern, std::string_view path_pattern,
                     const google::protobuf::Message* message_type);
  // RegisterType, stopping the program on error with
  // "pattern already registered: partition '<p>', path '<a>'".
  void MustRegisterType(std::string_view partition_pattern, std::string_view path_pattern,
                        const google::protobuf::Message* message_type);
  // Sorted by partition pattern, descending, then by path pattern, descending (bytewise).
  const std::vector<MatchRecord>& Records() const { return records_; }

 private:
  std::vector<MatchRecord> records_;
};

// The process's registry.
RecordTypeRegistry& DefaultRecordTypes();

Error RegisterType(std::string_view partition_pattern, std::string_view path_pattern,
                   const google::protobuf::Message* message_type);
void MustRegisterType(std::string_view partition_pattern, std::string_view path_pattern,
                      const google::protobuf::Message* message_type);

}  // namespace vexmor::kv
