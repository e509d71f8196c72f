/*
 * Ties records of partition "mailbox" under key pattern "login-token" to their protobuf message,
 * passing its default instance as the prototype.
 */
#include "pkg/authentication/authentication.h"

#include "pkg/authentication/authentication.pb.h"
#include "pkg/kv/record_types.h"

namespace vexmor::authentication {

void RegisterRecordTypes(kv::RecordTypeRegistry& registry) {
  registry.MustRegisterType("mailbox", "login-token",
                            &io::quintaris::vexmor::authentication::TokenAndExpiryMessage::default_instance());
}

}  // namespace vexmor::authentication
