/*
 * Checks that registration adds exactly one record type, and pins the serialized bytes of the
 * token message.
 */
#include "pkg/authentication/authentication.h"

#include <gtest/gtest.h>

#include "pkg/authentication/authentication.pb.h"
#include "pkg/kv/record_types.h"
#include "pkg/kv/store.h"

namespace vexmor::authentication {
namespace {

TEST(Authentication, RegistersTheMailboxTokenRecordOnce) {
  kv::RecordTypeRegistry registry;
  RegisterRecordTypes(registry);
  ASSERT_EQ(registry.Records().size(), 1u);
  // The pair is already taken, so a second registration must fail.
  EXPECT_TRUE(errors::Is(registry.RegisterType("mailbox", "login-token", nullptr), kv::ErrPatternAlreadyRegistered));
  io::quintaris::vexmor::authentication::TokenAndExpiryMessage m;
  m.set_token("t");
  m.mutable_expiry()->set_seconds(5);
  // 0a 01 introduces the one-byte token "t"; 12 02 introduces the two-byte expiry, where 08 05 is
  // seconds = 5.
  EXPECT_EQ(m.SerializeAsString(), std::string("\x0a\x01t\x12\x02\x08\x05", 7)) << "fields 1 and 2";
}

}  // namespace
}  // namespace vexmor::authentication
